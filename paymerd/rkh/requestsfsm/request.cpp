// A request is at the terminal, waiting to be taken; also resends after a
// wrong sequence number.
#include "log.h"
#include "paymerd.h"
#include "requestsfsm.h"
#include "taskqueue.h"

namespace paymerd::reqfsm {

namespace {
loop::Timeout &resend_timer() {
  static loop::Timeout t([](loop::Timeout &) { post(event_REQUEST_TIMEOUT); });
  return t;
}

void entry_request(hsm::Machine &m) {
  entry_log(__func__);
  auto &r = static_cast<RequestsFsm &>(m);
  IngenicoTask *t = get_running_task();
  LOGINFO("ENTRY REQUEST: TASK CONN IS: %s\n", t ? t->conn.c_str() : "");
  if (t && (r.state_index == IDX_READING || r.state_index == IDX_SALE)) {
    bool resend = r.state_index == IDX_READING ? t->kind == TASK_PREAUTH
                                               : (t->kind == TASK_SALE || t->kind == TASK_REVERSAL);
    if (resend) {
      resend_timer().set(kResendMs);
      send_task_request(*t);
    }
  }
  r.state_index = IDX_REQUEST;
}

void exit_request(hsm::Machine &) {
  entry_log(__func__);
  resend_timer().cancel();
}

constexpr hsm::Row rows[] = {
    {CANCEL_REQUEST, hsm::always, hsm::no_action, &queue},
    {PREAUTH_REQUEST, hsm::always, hsm::no_action, &reading},
    {SALE_REQUEST, hsm::always, hsm::no_action, &sale},
    {REQUEST_TIMEOUT, hsm::always, hsm::no_action, &request_error},
};
}  // namespace

constinit const hsm::State request = {
    .name = "request", .entry = entry_request, .exit = exit_request, .rows = rows};

}  // namespace paymerd::reqfsm
