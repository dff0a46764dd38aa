// Charging ended: a sale of the final cost, or a reversal of the
// pre-authorised amount, is asked of the terminal.
#include "bus.h"
#include "events.h"
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdlconnfsm.h"
#include "uci_paymerd.h"

namespace paymerd::lconnfsm {

namespace {
// A final cost the sale request cannot carry is never sent: it is recorded
// as a sale that failed its retries.
void refuse_unpayable(PaymerdLconnFsm &c, int32_t opn) {
  LOGERR("final cost %f of %s does not fit a sale: recorded as a failed sale\n", c.final_cost, pconn_name(c).c_str());
  op_num_log(OP_SALE_ERROR, h24::h24_int_6digits(opn), uid_text(c), pconn_name(c), "0000", c.final_cost);
  add_errored_sale_to_uci_pending_transactions_list(h24::h24_int_6digits(opn), h24::h24_format_amount9(c.final_cost),
                                                    uid_text(c), "0000");
  send_visa_error(daemon().a, pconn_name(c), 7, "0000");
  uci_paymerd_connector_last_bank_operation_id_set(c.lconn_index, 0);
  post(c, event_FINISH);
}

void entry_sale_request(hsm::Machine &m) {
  entry_log(__func__);
  auto &c = static_cast<PaymerdLconnFsm &>(m);
  c.result_code = 0;
  int32_t opn = c.opn;
  if (c.state_index == IDX_POLLING) {
    LOGINFO("Doing a SALE not in the usual charging flow\n");
    opn = uci_paymerd_connector_last_bank_operation_id_get(c.lconn_index);
  } else if (c.reversal) {
    LOGINFO("Reversal is TRUE --> Doing a reversal\n");
    uci_paymerd_internal_last_reversal_done_set(false);
  } else {
    LOGINFO("Reversal is FALSE --> Doing a sale\n");
  }
  c.state_index = IDX_SALE_REQUEST;
  if (c.reversal) {
    send_new_task_request(c, "reversal", opn, c.preauth_amount);
    return;
  }
  if (!h24::h24_amount_fits(c.final_cost, h24::kMaxAmount6)) {
    refuse_unpayable(c, opn);
    return;
  }
  send_new_task_request(c, "sale", opn, c.final_cost);
}
void exit_sale_request(hsm::Machine &) { entry_log(__func__); }

constexpr hsm::Row rows[] = {
    {START_PAYMENT, hsm::always, hsm::no_action, &paying},
    {PAYMENT_ERROR, hsm::always, hsm::no_action, &error},
    {FINISH, hsm::always, hsm::no_action, &polling},
};
}  // namespace

constinit const hsm::State sale_request = {
    .name = "sale_request", .entry = entry_sale_request, .exit = exit_sale_request, .rows = rows};

}  // namespace paymerd::lconnfsm
