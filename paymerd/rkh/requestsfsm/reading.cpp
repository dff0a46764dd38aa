// The terminal reads the card.
#include "events.h"
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "requestsfsm.h"
#include "taskqueue.h"

namespace paymerd::reqfsm {

namespace {
void reading_cb(const std::string &frame) {
  LOGINFO("H24:%s", h24::h24_printable(frame).c_str());
  char ctl = h24::h24_byte(frame, h24::OFF_CONTROL);
  if (ctl == h24::SYN) {
    std::string kind = h24::h24_get_field(frame, h24::OFF_SYN_KIND, 2);
    if (!kind.empty() && kind[0] == 'H') {
      post(event_START_PREAUTH);
    } else if (kind == "CD") {
      if (IngenicoTask *t = get_running_task()) send_visa_detected(t->conn);
    }
    return;
  }
  if (ctl == h24::EOT || ctl == h24::NACK || ctl == h24::ACK) return;
  if (h24::h24_byte(frame, h24::OFF_CLASS) != 'D') return;
  std::string code = h24::h24_get_field(frame, h24::OFF_CODE, 4);
  if (code == "0104") {
    h24::set_nsm_from_field(frame);
    terminal_send_ack();
    reading_nsm_timer().set(kNsmRetryMs);
  } else if (code == "0200" || code == "0300" || code == "0204" || code == "0202" || code == "0203") {
    terminal_send_ack();
    requestsfsm.answer_code = h24::h24_to_int(code);
    ccl_t().set(kNsmRetryMs);
  }
}

void entry_reading(hsm::Machine &m) {
  entry_log(__func__);
  auto &r = static_cast<RequestsFsm &>(m);
  r.state_index = IDX_READING;
  r.answer_code = 1;
  rkh_tmr_start(&r.timer, &r, kReadingMs);
  terminal_route(reading_cb);
}

void exit_reading(hsm::Machine &m) {
  entry_log(__func__);
  rkh_tmr_stop(&static_cast<RequestsFsm &>(m).timer);
  // Neither may reach the state that comes next.
  ccl_t().cancel();
  reading_nsm_timer().cancel();
}

constexpr hsm::Row rows[] = {
    {CANCEL_REQUEST, hsm::always, hsm::no_action, &queue},
    {NSM_ERROR, hsm::always, hsm::no_action, &request},
    {REQUEST_TIMEOUT, hsm::always, hsm::no_action, &request_error},
    {START_PREAUTH, hsm::always, hsm::no_action, &preauth},
};
}  // namespace

constinit const hsm::State reading = {
    .name = "reading", .entry = entry_reading, .exit = exit_reading, .rows = rows};

}  // namespace paymerd::reqfsm
