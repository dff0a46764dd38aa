// Something went wrong at the terminal or at the charger: act by where the
// machine came from, then go back to polling or retry the payment.
#include "events.h"
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdlconnfsm.h"
#include "taskqueue.h"
#include "uci_paymerd.h"

namespace paymerd::lconnfsm {

namespace {
bool one_of(const std::string &code, std::initializer_list<const char *> codes) {
  for (const char *c : codes)
    if (code == c) return true;
  return false;
}

void entry_error(hsm::Machine &m) {
  entry_log(__func__);
  auto &c = static_cast<PaymerdLconnFsm &>(m);
  c.error_from = c.state_index;
  std::string conn = pconn_name(c);
  std::string code = code_text(c);
  switch (c.state_index) {
    case IDX_PREAUTH_REQUEST:
      LOGINFO("STATE MACHINE ERROR\n");
      send_open_authorization(c, false, "host");
      op_num_log(OP_PED_TIMEOUT, h24::h24_int_6digits(0), h24::h24_pay_field(0), conn, code, 0);
      send_visa_error(daemon().a, conn, 2, "0003");
      arm_sol(c);
      break;
    case IDX_AUTHORIZING: {
      LOGINFO("{%s} AUTHORIZATION ERROR (%s)\n", conn.c_str(), code.c_str());
      int type = one_of(code, {"0202", "0204"}) ? OP_PREAUTH_CANCELLED : OP_PREAUTH_ERROR;
      op_num_log(type, h24::h24_int_6digits(c.opn), uid_text(c), conn, code, c.preauth_amount);
      const char *reason = "customer";
      if (one_of(code, {"0509", "0530"})) {
        LOGINFO("PED: HOST ERROR (%s)\n", code.c_str());
        reason = "host";
        daemon().com = 0;
      } else if (code == "0001") {
        LOGINFO("PED: READING PED TIMEOUT\n");
        reason = "ped";
      } else if (code == "0002") {
        LOGINFO("PED: PREAUTH PED TIMEOUT\n");
        reason = "ped";
      } else {
        LOGINFO("PED: CUSTOMER ERROR (%s)\n", code.c_str());
      }
      send_open_authorization(c, false, reason);
      arm_sol(c);
      break;
    }
    case IDX_WAITING_TO_CHARGE:
      LOGINFO("{%s} CHARGING INIT ERROR\n", conn.c_str());
      c.reversal = 1;
      cancel = 1;
      send_open_authorization(c, false, "charger");
      arm_sal(c);
      break;
    case IDX_PAYING:
      if (c.reversal)
        op_num_log(OP_REVERSAL_ERROR, h24::h24_int_6digits(c.opn), uid_text(c), conn, code, c.preauth_amount);
      else
        op_num_log(OP_SALE_ERROR, h24::h24_int_6digits(c.opn), uid_text(c), conn, code, c.final_cost);
      if (code == "0001") {
        LOGINFO("PED: SALE PAYMENT PED TIMEOUT\n");
        break;
      }
      LOGINFO("PED: SALE ERROR (%s)\n", code.c_str());
      if (c.retries < kSaleRetries) {
        c.retries++;
        if (one_of(code, {"0509", "0530", "0533", "0527"}))
          LOGINFO("Known sale error - Killing ingenico running task\n");
        else
          LOGINFO("Unknown sale error - Killing ingenico running task\n");
        kill_running_task();
        arm_sal(c);
      } else {
        c.retries = 0;
        send_visa_error(daemon().a, conn, 7, "0000");
        daemon().com = 0;
        arm_sol(c);
      }
      break;
    default:
      break;
  }
}

void exit_error(hsm::Machine &m) {
  entry_log(__func__);
  static_cast<PaymerdLconnFsm &>(m).state_index = IDX_AFTER_ERROR;
}

// A payment that ends in error is settled (it stands in the pending list, or
// the recovery replayed it): a later session must not be sold against it.
void forget_payment(hsm::Machine &m, const hsm::Event &) {
  auto &c = static_cast<PaymerdLconnFsm &>(m);
  if (c.error_from == IDX_SALE_REQUEST || c.error_from == IDX_PAYING)
    uci_paymerd_connector_last_bank_operation_id_set(c.lconn_index, 0);
}

constexpr hsm::Row rows[] = {
    {SOLVED, hsm::always, forget_payment, &polling},
    {TRUE, hsm::always, hsm::no_action, &sale_request},
};
}  // namespace

constinit const hsm::State error = {.name = "error", .entry = entry_error, .exit = exit_error, .rows = rows};

}  // namespace paymerd::lconnfsm
