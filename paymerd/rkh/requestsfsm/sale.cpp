// A sale or reversal is at the bank.
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "requestsfsm.h"

namespace paymerd::reqfsm {

namespace {
void sale_eot_cb(const std::string &frame) {
  if (h24::h24_byte(frame, h24::OFF_CONTROL) == h24::EOT) {
    LOGINFO("H24: %s", h24::h24_printable(frame).c_str());
    post(event_SOLD);
  }
}

void sale_cb(const std::string &frame) {
  LOGINFO("H24: %s", h24::h24_printable(frame).c_str());
  char cls = h24::h24_byte(frame, h24::OFF_CLASS);
  if (cls == 'A') {
    LOGINFO("PED: SALE/REVERSAL DONE\n");
    h24::set_nsm_from_field(frame);
    // One receipt per sale: the answer without its ETX.
    set_recipe(frame.substr(0, frame.empty() ? 0 : frame.size() - 1));
    terminal_send_ack();
    daemon().com = 1;
    terminal_route(sale_eot_cb);
    return;
  }
  if (cls != 'D') return;
  std::string mark = h24::h24_get_field(frame, h24::OFF_SALE_MARK, 2);
  std::string code = "0000";
  if (mark == "K#")
    code = h24::h24_get_field(frame, h24::OFF_CODE, 4);
  else if (mark == "AP")
    code = h24::h24_get_field(frame, h24::OFF_REVERSAL_CODE, 4);
  LOGINFO("Ref: %s\n", code.c_str());
  if (code == "0104") {
    LOGINFO("PED: INCORRECT NSM\n");
    h24::set_nsm_from_field(frame);
    terminal_send_ack();
    sale_nsm_timer().set(kNsmRetryMs);
    return;
  }
  if (code == "0527" || code == "0509" || code == "0530")
    LOGINFO("PED: SALE ERROR\n");
  else
    LOGINFO("PED: UNEXPECTED ERROR\n");
  terminal_send_ack();
  requestsfsm.answer_code = h24::h24_to_int(code);
  post(event_SALE_ERROR);
}

void entry_sale(hsm::Machine &m) {
  entry_log(__func__);
  auto &r = static_cast<RequestsFsm &>(m);
  r.answer_code = 0;
  r.state_index = IDX_SALE;
  r.answer_code = 1;
  rkh_tmr_start(&r.timer, &r, kSaleMs);
  terminal_route(sale_cb);
}

void exit_sale(hsm::Machine &m) {
  entry_log(__func__);
  rkh_tmr_stop(&static_cast<RequestsFsm &>(m).timer);
  sale_nsm_timer().cancel();
}

constexpr hsm::Row rows[] = {
    {SOLD, hsm::always, hsm::no_action, &queue},
    {NSM_ERROR, hsm::always, hsm::no_action, &request},
    {REQUEST_TIMEOUT, hsm::always, hsm::no_action, &request_error},
    {SALE_ERROR, hsm::always, hsm::no_action, &request_error},
};
}  // namespace

constinit const hsm::State sale = {.name = "sale", .entry = entry_sale, .exit = exit_sale, .rows = rows};

}  // namespace paymerd::reqfsm
