// The terminal pre-authorises the card.
#include "paymerdlconnfsm.h"

namespace paymerd::lconnfsm {

namespace {
void entry_authorizing(hsm::Machine &m) {
  entry_log(__func__);
  static_cast<PaymerdLconnFsm &>(m).state_index = IDX_AUTHORIZING;
}
void exit_authorizing(hsm::Machine &) { entry_log(__func__); }

constexpr hsm::Row rows[] = {
    {AUTHORIZATION_ERROR, hsm::always, hsm::no_action, &error},
    {CANCEL, hsm::always, hsm::no_action, &polling},
    {AUTHORIZED, hsm::always, hsm::no_action, &waiting_to_charge},
};
}  // namespace

constinit const hsm::State authorizing = {
    .name = "authorizing", .entry = entry_authorizing, .exit = exit_authorizing, .rows = rows};

}  // namespace paymerd::lconnfsm
