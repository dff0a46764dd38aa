#include "paymerdfsm.h"

#include <cstdlib>

#include "events.h"
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdlconnfsm.h"

namespace paymerd::mainfsm {

namespace {
void paymerdfsm_init(hsm::Machine &m) {
  LOGINFO("%s\n", "paymerdfsm_init");
  rkh_tmr_init(&static_cast<PaymerdFsm &>(m).timer, &event_CHECK_ERROR);
}

loop::Timeout g_a2c;

void info_request_timeout_cb(const std::string &frame) {
  char ctl = h24::h24_byte(frame, h24::OFF_CONTROL);
  switch (ctl) {
    case h24::ACK:
      LOGINFO("PED: ACK\n");
      post(event_CHECK_REQUEST);
      return;
    case h24::NACK:
      LOGINFO("PED: NACK\n");
      return;
    case h24::SYN:
      LOGINFO("PED: SYN\n");
      return;
    case h24::EOT:
      LOGINFO("PED: EOT\n");
      return;
    default:
      break;
  }
  if (h24::h24_byte(frame, h24::OFF_CLASS) == 'C') {
    LOGINFO("PED: %s\n", h24::h24_printable(frame).c_str());
    terminal_send_ack();
    daemon().cc = 1;
  } else {
    LOGINFO("PED: Unknown\n");
    LOGINFO("PED: %s\n", h24::h24_printable(frame).c_str());
  }
  arm_poll(kAnswerPollMs);
}

void a2c_request_cb(loop::Timeout &) {
  terminal_send(h24::h24_build_msg(h24::KIND_LAST_OPERATION));
  terminal_route(info_request_timeout_cb);
}

void init_poll_cb(loop::Timeout &) {
  Daemon &d = daemon();
  if (d.clts) {
    if (d.cc) {
      post(event_CHECKED);
    } else {
      g_a2c.cb = a2c_request_cb;
      g_a2c.set(kA2cMs);
    }
    return;
  }
  LOGINFO("NO CARD PAYMENT DEVICE. Waiting Terminal...\n");
  send_card_holder_detected(false);
  arm_poll(kNoTerminalPollMs);
}
}  // namespace

PaymerdFsm paymerdfsm("paymerdfsm", 0, init, paymerdfsm_init);

void post(const hsm::Event &e) { rkh_sma_post_fifo(&paymerdfsm, &e); }

bool in_init() { return paymerdfsm.registered && hsm::current(paymerdfsm) == &init; }

void arm_poll(uint32_t ms) {
  loop::Timeout &p = daemon().poll;
  p.cb = init_poll_cb;
  p.set(ms);
}

void initialization_timeout_cb(loop::Timeout &) {
  LOGWARN("Terminating paymerd service because initialization was not completed..");
  lconnfsm::refuse_waiting_payments("charger");
  exit(0);
}

}  // namespace paymerd::mainfsm
