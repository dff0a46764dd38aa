// The terminal refused, failed or went silent: report it. A pre-authorisation
// it left unanswered ends there and the next request goes to the terminal;
// after an unanswered sale or reversal the daemon asks the terminal until it
// answers, so that the recovery can learn how the payment ended.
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
// Waiting for the terminal after an unanswered sale or reversal.
bool g_waiting = false;
// A terminal-information request is out and its answer has not ended (its
// class C frame, then EOT): the link counts as back only once it has, so that
// none of its frames can reach the recovery's own exchange.
bool g_probe_out = false;
bool g_probe_answered = false;  // its class C frame came
// The terminal sent SYN while that answer was still due.
bool g_syn_seen = false;

// The connector's recovery now asks the terminal for its last operation; the
// next request waits until that exchange has ended (FIXED from the recovery),
// at most for the time the terminal has to take a request.
void link_restored() {
  g_waiting = false;
  g_probe_out = false;
  g_probe_answered = false;
  g_syn_seen = false;
  LOGINFO("terminal answers again");
  error_loop().cancel();
  restart_paymerd().cancel();
  requestsfsm.state_index = IDX_LINK_RESTORED;
  fix_timer().set(kTaskTakeMs);
  send_visa_error(daemon().b, error_loop_conn(), IDX_LINK_RESTORED, "0000");
}

// Asks the terminal for its information; its answer shows the link works.
void probe() {
  g_probe_out = true;
  g_probe_answered = false;
  terminal_send(h24::h24_build_terminal_information());
}

void request_error_msg_cb(const std::string &frame) {
  LOGINFO("H24: %s", h24::h24_printable(frame).c_str());
  char ctl = h24::h24_byte(frame, h24::OFF_CONTROL);
  if (h24::h24_byte(frame, h24::OFF_CLASS) == 'C') {
    terminal_send_ack();
    if (g_probe_out) g_probe_answered = true;
  }
  if (!g_waiting) return;
  if (ctl == h24::SYN) {
    if (g_probe_out)
      g_syn_seen = true;
    else
      link_restored();
  } else if (ctl == h24::EOT && g_probe_answered) {
    link_restored();
  }
}

void error_loop_cb(loop::Timeout &t) {
  terminal_route(request_error_msg_cb);
  if (g_syn_seen) {
    link_restored();
    return;
  }
  LOGWARN("MS:NO CONNECTION WITH TERMINAL. Waiting... (no answer since the lost request; asking again)");
  probe();
  t.set(kErrorLoopMs);
}

// The terminal did not answer a sale or reversal: ask it until it does,
// give up after five minutes.
void wait_for_link(const IngenicoTask *t) {
  error_loop_conn() = t ? t->conn : std::string();
  g_waiting = true;
  g_probe_out = false;
  g_probe_answered = false;
  g_syn_seen = false;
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
  g_waiting = false;
  std::string code = answer_code_text();
  const char *code_c = code.c_str();
  std::string conn = t ? t->conn : std::string();
  switch (r.state_index) {
    case IDX_REQUEST:
      // A pre-authorisation not taken ends here like any refused one; the
      // fate of a sale or reversal not taken is asked of the terminal.
      if (t && (t->kind == TASK_SALE || t->kind == TASK_REVERSAL)) {
        LOGWARN("MS: PED TIMEOUT: the terminal did not take the request of %s; waiting for it", conn.c_str());
        wait_for_link(t);
      } else {
        LOGWARN("MS: PED TIMEOUT: the terminal did not take the request of %s; request ended", conn.c_str());
        fix_timer().set(kFixMs);
      }
      send_visa_error(daemon().b, conn, IDX_REQUEST, "0001");
      break;
    case IDX_READING:
      if (code == "0200" || code == "0300")
        LOGINFO("H24: CARD ERROR (%s)", code_c);
      else if (code == "0204")
        LOGINFO("H24: READING TIMEOUT (%s)", code_c);
      else if (code == "0202")
        LOGINFO("H24: READING CANCEL (%s)", code_c);
      else if (code == "0100")
        LOGWARN("H24: PROCESSING ERROR (%s)", code_c);
      else if (code == "0001")
        LOGWARN("MS: READING PED TIMEOUT (%s): no answer from the terminal; request ended", code_c);
      else
        LOGWARN("H24: UNKNOWN READING ERROR. (%s)", code_c);
      fix_timer().set(kFixMs);
      if (t) t->opn = 0;
      send_visa_error(daemon().b, conn, IDX_READING, code);
      kill_running_task();
      break;
    case IDX_PREAUTH:
      if (code == "0503" || code == "0500" || code == "0533" || code == "0548")
        LOGINFO("H24: CARD ERROR (%s)", code_c);
      else if (code == "0509" || code == "0530")
        LOGWARN("H24: HOST ERROR (%s)", code_c);
      else if (code == "0002")
        LOGWARN("MS: PREAUTH PED TIMEOUT (%s): no answer from the terminal; request ended", code_c);
      else
        LOGINFO("H24: PREAUTH ERROR (%s)", code_c);
      fix_timer().set(kFixMs);
      if (t) t->opn = 0;
      send_visa_error(daemon().b, conn, IDX_PREAUTH, code);
      kill_running_task();
      break;
    case IDX_SALE:
      if (code == "0509" || code == "0530" || code == "0533")
        LOGWARN("H24: HOST ERROR (%s)", code_c);
      else if (code == "0527")
        LOGWARN("H24: CARD ERROR (%s)", code_c);
      else if (code == "0001")
        LOGWARN("MS: SALE PED TIMEOUT (%s): no answer from the terminal; waiting for it", code_c);
      else
        LOGWARN("MS: SALE PED ERROR (%s)", code_c);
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
  g_waiting = false;
  error_loop().cancel();
  restart_paymerd().cancel();
  fix_timer().cancel();
}

constexpr hsm::Row rows[] = {{FIXED, hsm::always, hsm::no_action, &queue}};
}  // namespace

constinit const hsm::State request_error = {
    .name = "request_error", .entry = entry_request_error, .exit = exit_request_error, .rows = rows};

void terminal_reconnected() {
  if (!requestsfsm.registered) return;
  const hsm::State *s = hsm::current(requestsfsm);
  if (s == &request || s == &reading || s == &preauth || s == &sale) {
    // The request went out on the link that is gone: its answer cannot come.
    LOGWARN("terminal reconnected while a request ran: the request ends unanswered");
    rkh_tmr_stop(&requestsfsm.timer);
    post(event_REQUEST_TIMEOUT);
  }
  if (g_waiting)
    probe();
  else
    terminal_send(h24::h24_build_terminal_information());
}

}  // namespace paymerd::reqfsm
