// The sale or reversal is at the terminal.
#include "paymerdlconnfsm.h"

namespace paymerd::lconnfsm {

namespace {
void entry_paying(hsm::Machine &m) {
  entry_log(__func__);
  static_cast<PaymerdLconnFsm &>(m).state_index = IDX_PAYING;
}
void exit_paying(hsm::Machine &) { entry_log(__func__); }

constexpr hsm::Row rows[] = {
    {FINISH, hsm::always, hsm::no_action, &polling},
    {PAYMENT_ERROR, hsm::always, hsm::no_action, &error},
};
}  // namespace

constinit const hsm::State paying = {.name = "paying", .entry = entry_paying, .exit = exit_paying, .rows = rows};

}  // namespace paymerd::lconnfsm
