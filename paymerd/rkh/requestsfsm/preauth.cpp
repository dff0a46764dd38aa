// The card was read: the terminal asks the bank for the pre-authorisation.
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "requestsfsm.h"
#include "taskqueue.h"

namespace paymerd::reqfsm {

namespace {
void preauth_refused(int32_t code) {
  requestsfsm.answer_code = code;
  terminal_send(h24::h24_build_msg(h24::KIND_REFUSAL_CLOSE));
  post(event_PREAUTH_ERROR);
}

void preauth_eot_cb(const std::string &frame) {
  LOGINFO("H24: %s", h24::h24_printable(frame).c_str());
  if (h24::h24_byte(frame, h24::OFF_CONTROL) == h24::EOT) post(event_PREAUTH);
}

void preauth_cb(const std::string &frame) {
  LOGINFO("H24: %s", h24::h24_printable(frame).c_str());
  char cls = h24::h24_byte(frame, h24::OFF_CLASS);
  if (cls == 'A') {
    terminal_send_ack();
    daemon().com = 1;
    h24::set_nsm_from_field(frame);
    int32_t opnt = h24::h24_to_int(h24::h24_get_field(frame, h24::OFF_OPN, 6));
    if (IngenicoTask *t = get_running_task()) t->opn = opnt;
    h24::set_preauth_answer_code(frame);
    terminal_route(preauth_eot_cb);
    return;
  }
  if (cls == 'D') {
    std::string code = h24::h24_get_field(frame, h24::OFF_CODE, 4);
    terminal_send_ack();
    if (code == "0503" || code == "0500" || code == "0509" || code == "0530" || code == "0533")
      preauth_refused(h24::h24_to_int(code));
    return;
  }
  char ctl = h24::h24_byte(frame, h24::OFF_CONTROL);
  if (ctl == h24::EOT || ctl == h24::NACK || ctl == h24::ACK || ctl == h24::SYN) return;
  // An answer without a class of its own carries no code: a processing error.
  terminal_send_ack();
  preauth_refused(100);
}

void entry_preauth(hsm::Machine &m) {
  entry_log(__func__);
  auto &r = static_cast<RequestsFsm &>(m);
  r.state_index = IDX_PREAUTH;
  r.answer_code = 2;
  rkh_tmr_start(&r.timer, &r, kPreauthMs);
  terminal_route(preauth_cb);
}

void exit_preauth(hsm::Machine &m) {
  entry_log(__func__);
  rkh_tmr_stop(&static_cast<RequestsFsm &>(m).timer);
}

constexpr hsm::Row rows[] = {
    {PREAUTH, hsm::always, hsm::no_action, &queue},
    {REQUEST_TIMEOUT, hsm::always, hsm::no_action, &request_error},
    {PREAUTH_ERROR, hsm::always, hsm::no_action, &request_error},
};
}  // namespace

constinit const hsm::State preauth = {
    .name = "preauth", .entry = entry_preauth, .exit = exit_preauth, .rows = rows};

}  // namespace paymerd::reqfsm
