// The reader is enabled: a pre-authorisation is asked of the terminal.
#include "log.h"
#include "paymerdlconnfsm.h"

namespace paymerd::lconnfsm {

namespace {
void entry_preauth_request(hsm::Machine &m) {
  entry_log(__func__);
  auto &c = static_cast<PaymerdLconnFsm &>(m);
  c.state_index = IDX_PREAUTH_REQUEST;
  c.reversal = 0;
  LOGINFO("SEND NEW TASK REQUEST FOR: %s\n", pconn_name(c).c_str());
  send_new_task_request(c, "preauth", 0, c.preauth_amount);
}
void exit_preauth_request(hsm::Machine &) { entry_log(__func__); }

constexpr hsm::Row rows[] = {
    {CANCEL, hsm::always, hsm::no_action, &polling},
    {START_AUTHORIZATION, hsm::always, hsm::no_action, &authorizing},
    {PREAUTH_REQUEST_ERROR, hsm::always, hsm::no_action, &error},
};
}  // namespace

constinit const hsm::State preauth_request = {
    .name = "preauth_request", .entry = entry_preauth_request, .exit = exit_preauth_request, .rows = rows};

}  // namespace paymerd::lconnfsm
