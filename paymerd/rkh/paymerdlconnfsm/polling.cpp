// The connector is idle; a payment that just finished is logged and its
// receipt published here.
#include "h24.h"
#include "log.h"
#include "paymerdlconnfsm.h"
#include "requestsfsm.h"
#include "uci_paymerd.h"

namespace paymerd::lconnfsm {

namespace {
void entry_polling(hsm::Machine &m) {
  entry_log(__func__);
  auto &c = static_cast<PaymerdLconnFsm &>(m);
  if (c.state_index == IDX_PAYING) {
    LOGINFO("Registered preamount before printing to ops log: %f\n", c.preauth_amount);
    LOGINFO("Registered final_cost before printing to ops log: %f\n", c.final_cost);
    bool pre = c.op_type == OP_PREAUTH || c.op_type == OP_PREAUTH_ERROR || c.op_type == OP_REVERSAL ||
               c.op_type == OP_REVERSAL_ERROR;
    double amount = pre ? c.preauth_amount : c.final_cost;
    if (op_num_log(c.op_type, h24::h24_int_6digits(c.opn), uid_text(c), pconn_name(c), code_text(c), amount) != 0)
      LOGERR("OPN LOG ERROR");
    send_recipe(pconn_name(c), reqfsm::recipe(), h24::get_trade_number(), c.opn, c.reversal ? 0.0 : amount);
    reqfsm::set_recipe("");
    uci_paymerd_internal_last_ticket_sent_set(true);
    uci_paymerd_internal_last_reversal_done_set(true);
    uci_paymerd_connector_last_bank_operation_id_set(c.lconn_index, 0);
    remove_opn_from_pending_transactions_list(c.opn);
  }
  c.reversal = 0;
  c.state_index = IDX_POLLING;
  c.uid = 0;
  c.retries = 0;
  // A payment asked for before the connector was ready runs now.
  run_kept_payment(c);
}
void exit_polling(hsm::Machine &) { entry_log(__func__); }

constexpr hsm::Row rows[] = {
    {READY, hsm::always, hsm::no_action, &preauth_request},
    {REQUEST_PENDING_SALE, hsm::always, hsm::no_action, &sale_request},
};
}  // namespace

constinit const hsm::State polling = {.name = "polling", .entry = entry_polling, .exit = exit_polling, .rows = rows};

}  // namespace paymerd::lconnfsm
