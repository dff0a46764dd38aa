// Start state: registers the connector's events, then polls.
#include "paymerdlconnfsm.h"

namespace paymerd::lconnfsm {

namespace {
void entry_init_lconn(hsm::Machine &m) {
  entry_log(__func__);
  auto &c = static_cast<PaymerdLconnFsm &>(m);
  c.state_index = IDX_START;
  register_events(c);
  rkh_tmr_init(&c.timer, &event_TRUE);
  rkh_tmr_start(&c.timer, &c, kInitLconnMs);
}
void exit_init_lconn(hsm::Machine &) { entry_log(__func__); }

constexpr hsm::Row rows[] = {{TRUE, hsm::always, hsm::no_action, &polling}};
}  // namespace

constinit const hsm::State init_lconn = {
    .name = "init_lconn", .entry = entry_init_lconn, .exit = exit_init_lconn, .rows = rows};

}  // namespace paymerd::lconnfsm
