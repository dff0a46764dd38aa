// Charging: the operation number is kept until the session is paid.
#include "log.h"
#include "paymerdlconnfsm.h"
#include "uci_paymerd.h"

namespace paymerd::lconnfsm {

namespace {
void entry_charging(hsm::Machine &m) {
  entry_log(__func__);
  auto &c = static_cast<PaymerdLconnFsm &>(m);
  c.state_index = IDX_CHARGING;
  LOGINFO("RKH_CAST(PAYMERDLCONNFSM_T, sma)->opn: %d\n", c.opn);
  uci_paymerd_connector_last_bank_operation_id_set(c.lconn_index, c.opn);
}
void exit_charging(hsm::Machine &) {
  entry_log(__func__);
  uci_paymerd_internal_last_charge_done_set(true);
  uci_paymerd_internal_last_ticket_sent_set(false);
}

constexpr hsm::Row rows[] = {{STOP_CHARGING, hsm::always, hsm::no_action, &sale_request}};
}  // namespace

constinit const hsm::State charging = {
    .name = "charging", .entry = entry_charging, .exit = exit_charging, .rows = rows};

}  // namespace paymerd::lconnfsm
