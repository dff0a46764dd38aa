#include "handlers.h"

#include <cmath>

#include "bus.h"
#include "cptable.h"
#include "events.h"
#include "h24.h"
#include "invokes.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdlconnfsm.h"
#include "requestsfsm.h"
#include "taskqueue.h"
#include "uci_paymerd.h"

namespace paymerd {

using namespace lconnfsm;

namespace {
// The machine the cancel answer and the last-operation answer are for.
int g_cancel_slot = 0;
int g_rkh_index = 0;
bool g_a2c_flag = false;
bool g_retry = false;

PaymerdLconnFsm &slot(int s) { return paymerdlconnfsms[static_cast<size_t>(s)]; }

void enable_visa_reader_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"max_cost", bus::DOUBLE}};
  auto tb = bus::parse(msg, policy);
  double max_cost = tb[0] ? tb[0]->dbl() : NAN;
  float amount = 0;  // the configured pre_amount
  if (tb[0] && std::isfinite(max_cost) && max_cost > 0 && h24::h24_amount_fits(max_cost, h24::kMaxAmount6))
    amount = static_cast<float>(max_cost);
  else if (tb[0])
    LOGERR("max_cost %f of %s cannot be pre-authorised: pre_amount used\n", max_cost, event.c_str());
  request_payment_on(event, amount);
}

void disable_visa_reader_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  if (withdraw_payment_on(event)) return;
  int pc = 0;
  PaymerdLconnFsm *m = find_lconnfsm_by_event_name(event, pc);
  if (!m || withdraw_kept_payment(*m, pc)) return;
  m->pconn_index = pc;
  const hsm::State *s = hsm::current(*m);
  // The start state's timer takes the machine to polling: it runs on.
  if (s != &init_lconn) rkh_tmr_stop(&m->timer);
  if (s == &waiting_to_charge) {
    post(*m, event_CANCEL);
    return;
  }
  if (s == &sale_request || s == &paying) return;
  IngenicoTask *t = get_running_task();
  if (t && t->conn == pconn_name(*m)) {
    g_cancel_slot = m->slot;
    terminal_send(h24::h24_build_msg(h24::KIND_CANCEL));
    terminal_route(cancel_answer_cb);
    return;
  }
  post(*m, event_CANCEL);
}

void fsm_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"fsm", bus::STRING}};
  auto tb = bus::parse(msg, policy);
  PaymerdLconnFsm *m = get_lconnfsm_by_event_name(event);
  if (!m || !tb[0]) return;
  m->fsm = std::string(tb[0]->str()).substr(0, 31);
  const hsm::State *s = hsm::current(*m);
  if (m->fsm == "charging") {
    LOGINFO("state_index %d", m->state_index);
    LOGINFO("insert event start_charging");
    post(*m, event_START_CHARGING);
  } else if (m->fsm == "waiting unplug") {
    if (s == &waiting_to_charge) {
      post(*m, event_TIMEOUT_STATE);
    } else if (s == &charging) {
      LOGINFO("Setting stop charging timeout in case final cost is not received\n");
      charging_point_info.lconns[static_cast<size_t>(m->lconn_index)].stop_charging.set(kStopChargingMs);
    }
  }
}

void cost_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"cost", bus::DOUBLE}, {"final_cost", bus::DOUBLE}};
  auto tb = bus::parse(msg, policy);
  PaymerdLconnFsm *m = get_lconnfsm_by_event_name(event);
  if (!m) return;
  if (tb[0]) m->final_cost = static_cast<float>(tb[0]->dbl());
  // Only a final cost ends the session: cost alone comes while charging.
  if (!tb[1]) return;
  double final_cost = tb[1]->dbl();
  LOGINFO("Received final cost: %f\n", final_cost);
  m->final_cost = static_cast<float>(final_cost);
  uci_paymerd_internal_last_op_amount_set(m->final_cost);
  LOGINFO("Cancelling stop charging timeout for lconn index: %d\n", m->lconn_index);
  charging_point_info.lconns[static_cast<size_t>(m->lconn_index)].stop_charging.cancel();
  if (final_cost == 0) {
    LOGINFO("Final cost is 0, so doing a reversal\n");
    m->reversal = 1;
  }
  post(*m, event_STOP_CHARGING);
  if (uci_paymerd_connector_last_bank_operation_id_get(m->lconn_index) != 0) post(*m, event_REQUEST_PENDING_SALE);
}

void task_request_run_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"type", bus::STRING}};
  auto tb = bus::parse(msg, policy);
  PaymerdLconnFsm *m = get_lconnfsm_by_event_name(event);
  if (!m || !tb[0]) return;
  std::string type(tb[0]->str());
  if (type == "preauth")
    post(*m, event_START_AUTHORIZATION);
  else if (type == "sale" || type == "reversal" || type == "cancel")
    post(*m, event_START_PAYMENT);
}

void task_request_complete_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"type", bus::STRING}, {"opn", bus::INT32}};
  auto tb = bus::parse(msg, policy);
  PaymerdLconnFsm *m = get_lconnfsm_by_event_name(event);
  if (!m) return;
  if (tb[1]) {
    m->opn = tb[1]->i32();
    uci_paymerd_internal_last_opn_set(m->opn);
  }
  std::string type = tb[0] ? std::string(tb[0]->str()) : std::string();
  if (type == "preauth") {
    post(*m, event_AUTHORIZED);
  } else if (type == "sale" || type == "cancel" || type == "reversal") {
    m->op_type = type == "reversal" ? OP_REVERSAL : OP_SALE;
    uci_paymerd_internal_last_charge_done_set(false);
    post(*m, event_FINISH);
  }
}

void visa_error_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"state", bus::INT32}, {"ref", bus::STRING}};
  auto tb = bus::parse(msg, policy);
  PaymerdLconnFsm *m = get_lconnfsm_by_event_name(event);
  if (!m) return;
  LOGINFO("visa_error_event_handler: paymerdlconn_state is %d\n", m->state_index);
  if (tb[1]) m->result_code = h24::h24_to_int(tb[1]->str());
  if (!tb[0]) return;
  int state = tb[0]->i32();
  LOGINFO("visa_error_event_handler: requests_error_state is %d\n", state);
  switch (state) {
    case 2:
      if (m->state_index == IDX_PREAUTH_REQUEST)
        post(*m, event_PREAUTH_REQUEST_ERROR);
      else if (m->state_index == IDX_AUTHORIZING)
        post(*m, event_AUTHORIZATION_ERROR);
      else if (m->state_index == IDX_SALE_REQUEST)
        post(*m, event_PAYMENT_ERROR);
      break;
    case 3:
    case 4:
      post(*m, event_AUTHORIZATION_ERROR);
      break;
    case 5:
      LOGINFO("event_PAYMENT_ERROR\n");
      post(*m, event_PAYMENT_ERROR);
      break;
    case 6:
      LOGINFO("MS: VISA CONNECTION RESTORE");
      send_card_holder_detected(true);
      m->reversal = 0;
      g_a2c_flag = false;
      terminal_send(h24::h24_build_msg(h24::KIND_LAST_OPERATION));
      g_rkh_index = m->slot;
      terminal_route(last_operation_cb);
      break;
    default:
      break;
  }
}

void plugged_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"connector", bus::BOOL}};
  auto tb = bus::parse(msg, policy);
  std::string pconn = event.substr(0, event.rfind('.'));
  int lc = -1, pc = -1;
  if (!tb[0] || !find_physical_connector(0, pconn, lc, pc)) return;
  set_physical_connector_flag(0, lc, pc, tb[0]->boolean() ? 1 : 0);
}

// 60 s after "waiting unplug" while charging, no final cost came.
void stop_charging_timeout_cb(int lc) {
  int s = get_logical_connector_rkh_index(0, lc);
  if (s < 0 || s >= kMachines) return;
  PaymerdLconnFsm &m = slot(s);
  std::string name = get_logical_connector_name(0, lc);
  LOGINFO("Stop charging event received but final cost not received so doing a reversal...\n");
  LOGINFO("LCONN NAME: %s\n", name.c_str());
  std::string fsm = invoke_get_fsm(name);
  if (!fsm.empty()) m.fsm = fsm;
  LOGINFO("Checking FSM state for %s: %s\n", name.c_str(), fsm.c_str());
  if (fsm == "charging") {
    LOGINFO("FSM state is charging\n");
    return;
  }
  LOGINFO("FSM state is not charging so exit charging state in paymerd and do a reversal\n");
  m.reversal = 1;
  post(m, event_STOP_CHARGING);
}

// The one handler of the payment requests: "<pconn>.enable_visa_reader" and
// "<pconn>.disable_visa_reader" of every connector of the unit, heard from
// the start on (-1 when it could not be registered).
int g_requests_handler = -1;

bool ends_with(const std::string &s, const std::string &end) {
  return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

void payment_request_cb(bus::Context &ctx, const std::string &event, const bus::Blob &msg) {
  if (ends_with(event, ".enable_visa_reader"))
    enable_visa_reader_cb(ctx, event, msg);
  else if (ends_with(event, ".disable_visa_reader"))
    disable_visa_reader_cb(ctx, event, msg);
}

void on(const std::string &name, bus::EventHandler cb, const char *failure, bool log = true) {
  if (daemon().a.register_event_handler(name, std::move(cb)) < 0) {
    LOGERR("%s", failure);
    return;
  }
  if (log) LOGINFO("event register: %s\n", name.c_str());
}
// A payment request's exact name, on the requests' handler when there is one.
void request_on(const std::string &name, const char *failure) {
  if (g_requests_handler < 0) {
    on(name, payment_request_cb, failure);
    return;
  }
  if (daemon().a.add_event_pattern(g_requests_handler, name) != bus::STATUS_OK) {
    LOGERR("%s", failure);
    return;
  }
  LOGINFO("event register: %s\n", name.c_str());
}
}  // namespace

void register_payment_requests() {
  std::string pattern = daemon().hostname + ".*";
  g_requests_handler = daemon().a.register_event_handler(pattern, payment_request_cb);
  if (g_requests_handler < 0) {
    LOGERR("Couldn't register to payment requests (%s): they are heard once the connectors are known", pattern.c_str());
    return;
  }
  LOGINFO("event register: %s\n", pattern.c_str());
}

void register_connector_handlers(int lc) {
  std::string lname = get_logical_connector_name(0, lc);
  if (lname.empty()) return;
  charging_point_info.lconns[static_cast<size_t>(lc)].stop_charging.cb = [lc](loop::Timeout &) {
    stop_charging_timeout_cb(lc);
  };
  on(lname + ".fsm", fsm_cb, "Couldn't register to fsm events\n", false);
  on(lname + ".cost", cost_cb, "Couldn't register to cost events");
  for (int j = 0; j < get_physical_connector_count(0, lc); j++) {
    std::string p = get_physical_connector_name(0, lc, j);
    // The requests' handler hears them already; the exact names are added
    // to it (an event reaches a handler once).
    request_on(p + ".enable_visa_reader", "Couldn't register to enable_visa_reader events");
    request_on(p + ".disable_visa_reader", "Couldn't register to disable_visa_reader events");
    on(p + ".plugged", plugged_cb, "Couldn't register to plugged events");
    on(p + ".visa_error", visa_error_event_handler_cb, "Couldn't register to fsm events\n", false);
    on(p + ".task_request_run", task_request_run_cb, "Couldn't register to task_request_run_event events");
    on(p + ".task_request_complete", task_request_complete_cb,
       "Couldn't register to task_request_complete_event events");
  }
}

void cancel_answer_cb(const std::string &frame) {
  h24::set_nsm_from_field(frame);
  if (h24::h24_byte(frame, h24::OFF_CLASS) != 'D') return;
  terminal_send_ack();
  reqfsm::post(reqfsm::event_CANCEL_REQUEST);
  post(slot(g_cancel_slot), event_CANCEL);
}

void last_operation_cb(const std::string &frame) {
  PaymerdLconnFsm &m = slot(g_rkh_index);
  std::string conn = pconn_name(m);
  LOGINFO("H24 - Last operation before loosing connection: %s", h24::h24_printable(frame).c_str());
  LOGINFO("Ticket sent: %d\n", uci_paymerd_internal_last_ticket_sent_get() ? 1 : 0);
  LOGINFO("Reversal done: %d\n", uci_paymerd_internal_last_reversal_done_get() ? 1 : 0);
  if (h24::h24_byte(frame, h24::OFF_CLASS) == 'C') {
    std::string answer = frame.substr(0, frame.size() - 1);
    std::string kind = h24::h24_get_field(frame, h24::OFF_LAST_KIND, 2);
    if (kind.size() == 2 && kind != "AP") kind.resize(1);
    terminal_send_ack();
    g_a2c_flag = true;
    int32_t last_opn = uci_paymerd_internal_last_opn_get();
    std::string uid = h24::h24_pay_field(uci_paymerd_internal_last_op_uid_get());
    if (kind == "P") {
      g_retry = true;
      LOGINFO("Last operation was a preauth. Retry operation: %d\n", 1);
      bool done = uci_paymerd_internal_last_charge_done_get();
      LOGINFO("Charge done: %d\n", done ? 1 : 0);
      if (!done) m.reversal = 1;
    } else if (kind == "K") {
      if (uci_paymerd_internal_last_ticket_sent_get()) {
        LOGINFO("Last operation was a sale and ticket was already sent\n");
      } else {
        LOGINFO("Last operation was a sale and ticket was not sent\n");
        remove_opn_from_pending_transactions_list(last_opn);
        get_pending_transactions_list();
        double amount = uci_paymerd_internal_last_op_amount_get();
        send_recipe(conn, answer, h24::get_trade_number(), last_opn, amount);
        uci_paymerd_internal_last_ticket_sent_set(true);
        if (op_num_log(OP_SALE, h24::h24_int_6digits(last_opn), uid, conn, code_text(m), amount) != 0)
          LOGERR("OPN LOG ERROR");
      }
    } else if (kind == "AP") {
      if (uci_paymerd_internal_last_reversal_done_get()) {
        LOGINFO("Last operation was a reversal and ticket was already sent\n");
      } else {
        LOGINFO("Last operation was a reversal and ticket was not sent\n");
        send_recipe(conn, answer, h24::get_trade_number(), last_opn, 0);
        uci_paymerd_internal_last_reversal_done_set(true);
        op_num_log(OP_REVERSAL, h24::h24_int_6digits(last_opn), uid, conn, code_text(m),
                   uci_paymerd_internal_pre_amount_get());
      }
    }
    return;
  }
  if (h24::h24_byte(frame, h24::OFF_CONTROL) == h24::EOT && g_a2c_flag) {
    if (g_retry) {
      g_retry = false;
      post(m, event_TRUE);
    } else {
      post(m, event_SOLVED);
    }
    // The exchange has ended: the request side may send the next request.
    reqfsm::post(reqfsm::event_FIXED);
  }
}

}  // namespace paymerd
