// The terminal describes its last operation; it is recorded and confirmed.
#include <cstdio>

#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdfsm.h"
#include "uci_paymerd.h"

namespace paymerd::mainfsm {

namespace {
loop::Timeout g_check_limit(initialization_timeout_cb);

void confirm_timeout_cb(const std::string &frame) {
  if (h24::h24_byte(frame, h24::OFF_CONTROL) == h24::EOT) {
    printf("PED: EOT\n");
    post(event_CHECK_CONFIRMATION);
    return;
  }
  printf("PED: Unknown\n");
  terminal_send_ack();
}

void check_timeout_cb(const std::string &frame) {
  if (h24::h24_byte(frame, h24::OFF_CLASS) == 'C') {
    printf("PED: CC\n");
    printf("Last OPN: %s\n", h24::h24_get_field(frame, h24::OFF_LAST_OPN, 6).c_str());
    if (a2c_info_log(frame) != 0) printf("A2C LOG ERROR\n");
    terminal_send_ack();
    daemon().cc = 1;
    terminal_route(confirm_timeout_cb);
    return;
  }
  arm_poll(kPollMs);
  switch (h24::h24_byte(frame, h24::OFF_CONTROL)) {
    case h24::SYN:
      printf("PED: SYN\n");
      break;
    case h24::ACK:
      printf("PED: ACK\n");
      break;
    case h24::NACK:
      printf("PED: NACK\n");
      break;
    default:
      printf("PED: Unknown\n");
      break;
  }
}

void entry_check(hsm::Machine &m) {
  LOGINFO("%s\n", __func__);
  g_check_limit.set(kInitLimitMs);
  auto &p = static_cast<PaymerdFsm &>(m);
  rkh_tmr_start(&p.timer, &p, kCheckMs);
  terminal_route(check_timeout_cb);
}

void exit_check(hsm::Machine &m) {
  LOGINFO("%s\n", __func__);
  g_check_limit.cancel();
  rkh_tmr_stop(&static_cast<PaymerdFsm &>(m).timer);
}

constexpr hsm::Row rows[] = {
    {CHECK_CONFIRMATION, hsm::always, hsm::no_action, &init},
    {CHECK_ERROR, hsm::always, hsm::no_action, &init},
};
}  // namespace

constinit const hsm::State check = {.name = "check", .entry = entry_check, .exit = exit_check, .rows = rows};

}  // namespace paymerd::mainfsm
