// The terminal refused, failed or went silent: report it, and wait for the
// link to come back when it was lost.
#include "events.h"
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdlconnfsm.h"
#include "requestsfsm.h"
#include "taskqueue.h"
#include "uci_paymerd.h"

namespace paymerd::reqfsm {

namespace {
void request_error_msg_cb(const std::string &frame) {
  LOGINFO("\nH24: %s", h24::h24_printable(frame).c_str());
  if (h24::h24_byte(frame, h24::OFF_CONTROL) != h24::SYN) return;
  requestsfsm.state_index = IDX_LINK_RESTORED;
  send_visa_error(daemon().b, error_loop_conn(), IDX_LINK_RESTORED, "0000");
  post(event_FIXED);
}

void error_loop_cb(loop::Timeout &t) {
  LOGINFO("\nMS:NO CONNECTION WITH TERMINAL. Waiting...\n");
  terminal_route(request_error_msg_cb);
  t.set(kErrorLoopMs);
}

// The terminal is gone: wait for its SYN, give up after five minutes.
void wait_for_link(const IngenicoTask *t) {
  error_loop_conn() = t ? t->conn : std::string();
  error_loop().cb = error_loop_cb;
  error_loop().set(kErrorLoopMs);
  restart_paymerd().set(kRestartMs);
}

void entry_request_error(hsm::Machine &m) {
  entry_log(__func__);
  auto &r = static_cast<RequestsFsm &>(m);
  IngenicoTask *t = get_running_task();
  lconnfsm::PaymerdLconnFsm *c = t ? lconnfsm::get_lconnfsm_by_physical_connector(t->conn) : nullptr;
  terminal_route(request_error_msg_cb);
  error_loop_conn().clear();
  std::string code = answer_code_text();
  const char *code_c = code.c_str();
  std::string conn = t ? t->conn : std::string();
  switch (r.state_index) {
    case IDX_REQUEST:
      LOGINFO("\nMS: PED TIMEOUT");
      wait_for_link(t);
      send_visa_error(daemon().b, conn, IDX_REQUEST, "0001");
      break;
    case IDX_READING:
      if (code == "0200" || code == "0300")
        LOGINFO("\nH24: CARD ERROR (%s)\n", code_c);
      else if (code == "0204")
        LOGINFO("\nH24: READING TIMEOUT (%s)\n", code_c);
      else if (code == "0202")
        LOGINFO("\nH24: READING CANCEL (%s)\n", code_c);
      else if (code == "0100")
        LOGINFO("\nH24: PROCESSING ERROR (%s)\n", code_c);
      else if (code == "0001")
        LOGINFO("\nMS: READING PED TIMEOUT (%s)", code_c);
      else
        LOGINFO("\nH24: UNKNOWN READING ERROR. (%s)", code_c);
      if (code == "0001") {
        send_card_holder_detected(false);
        wait_for_link(t);
      } else {
        fix_timer().set(kFixMs);
      }
      if (t) t->opn = 0;
      send_visa_error(daemon().b, conn, IDX_READING, code);
      kill_running_task();
      break;
    case IDX_PREAUTH:
      if (code == "0503" || code == "0500" || code == "0533" || code == "0548")
        LOGINFO("\nH24: CARD ERROR (%s)", code_c);
      else if (code == "0509" || code == "0530")
        LOGINFO("\nH24: HOST ERROR (%s)\n", code_c);
      else if (code == "0002")
        LOGINFO("\nMS: PREAUTH PED TIMEOUT (%s)", code_c);
      else
        LOGINFO("\nH24: PREAUTH ERROR (%s)\n", code_c);
      if (code == "0002") {
        send_card_holder_detected(false);
        wait_for_link(t);
      } else {
        fix_timer().set(kFixMs);
      }
      if (t) t->opn = 0;
      send_visa_error(daemon().b, conn, IDX_PREAUTH, code);
      kill_running_task();
      break;
    case IDX_SALE:
      if (code == "0509" || code == "0530" || code == "0533")
        LOGINFO("\nH24: HOST ERROR (%s)", code_c);
      else if (code == "0527")
        LOGINFO("\nH24: CARD ERROR (%s)", code_c);
      else if (code == "0001")
        LOGINFO("\nMS: SALE PED TIMEOUT (%s)", code_c);
      else
        LOGINFO("\nMS: SALE PED ERROR (%s)", code_c);
      if (code == "0001") {
        send_card_holder_detected(false);
        wait_for_link(t);
      } else {
        fix_timer().set(kFixMs);
      }
      if (t && !(c && c->reversal)) {
        add_errored_sale_to_uci_pending_transactions_list(h24::h24_int_6digits(t->opn),
                                                          h24::h24_format_amount9(t->amount),
                                                          h24::h24_pay_field(c ? c->uid : 0), code);
      }
      send_visa_error(daemon().b, conn, IDX_SALE, code);
      break;
    default:
      break;
  }
}

void exit_request_error(hsm::Machine &) {
  entry_log(__func__);
  error_loop().cancel();
  restart_paymerd().cancel();
}

constexpr hsm::Row rows[] = {{FIXED, hsm::always, hsm::no_action, &queue}};
}  // namespace

constinit const hsm::State request_error = {
    .name = "request_error", .entry = entry_request_error, .exit = exit_request_error, .rows = rows};

}  // namespace paymerd::reqfsm
