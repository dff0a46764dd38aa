// Pre-authorised: the session is opened and charging awaited (300 s).
#include <cstdio>

#include "bus.h"
#include "h24.h"
#include "paymerd.h"
#include "paymerdlconnfsm.h"
#include "uci_paymerd.h"

namespace paymerd::lconnfsm {

namespace {
void entry_waiting_to_charge(hsm::Machine &m) {
  entry_log(__func__);
  auto &c = static_cast<PaymerdLconnFsm &>(m);
  c.result_code = 0;
  c.state_index = IDX_WAITING_TO_CHARGE;
  uci_paymerd_internal_last_charge_done_set(false);
  c.reversal = 0;
  cancel = 0;
  rkh_tmr_init(&c.timer, &event_TIMEOUT_STATE);
  rkh_tmr_start(&c.timer, &c, kWaitingToChargeMs);
  c.uid = h24::get_preauth_answer_code();
  uci_paymerd_internal_last_op_uid_set(c.uid);
  op_num_log(OP_PREAUTH, h24::h24_int_6digits(c.opn), uid_text(c), pconn_name(c), code_text(c), c.preauth_amount);
  std::string uid = uid_text(c);
  printf("UID %s\n", uid.c_str());
  bus::Blob b;
  b.add_string("uid", uid);
  b.add_string("from", "paymerd");
  daemon().a.send_event(pconn_name(c) + ".authorization_in_progress", b);
  send_open_authorization(c, true, "notneeded");
}
void exit_waiting_to_charge(hsm::Machine &m) {
  entry_log(__func__);
  rkh_tmr_stop(&static_cast<PaymerdLconnFsm &>(m).timer);
}

constexpr hsm::Row rows[] = {
    {TIMEOUT_STATE, hsm::always, hsm::no_action, &error},
    {START_CHARGING, hsm::always, hsm::no_action, &charging},
    {CANCEL, hsm::always, hsm::no_action, &error},
};
}  // namespace

constinit const hsm::State waiting_to_charge = {
    .name = "waiting_to_charge", .entry = entry_waiting_to_charge, .exit = exit_waiting_to_charge, .rows = rows};

}  // namespace paymerd::lconnfsm
