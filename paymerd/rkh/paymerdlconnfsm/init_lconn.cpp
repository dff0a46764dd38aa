// Start state of a connector machine: it waits here until the payment
// states take over.
#include "log.h"
#include "paymerdlconnfsm.h"

namespace paymerd::lconnfsm {

namespace {
void entry_init_lconn(hsm::Machine &m) {
  LOGINFO("%s\n", __func__);
  static_cast<PaymerdLconnFsm &>(m).state_index = 0;
}
void exit_init_lconn(hsm::Machine &) { LOGINFO("%s\n", __func__); }
}  // namespace

constinit const hsm::State init_lconn = {.name = "init_lconn", .entry = entry_init_lconn, .exit = exit_init_lconn};

}  // namespace paymerd::lconnfsm
