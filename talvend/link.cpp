// The daemon's side of the OCPP-J link: the timers and hooks the link calls
// back into, then one connection per charging point of the table.
#include "check_date.h"
#include "chargingpoint.h"
#include "heartbeat_interval.h"
#include "log.h"
#include "ocppchargingpointfsm.h"
#include "onliner.h"
#include "restore.h"
#include "services.h"
#include "talvend.h"
#include "talvend_events.h"
#include "talvendfsm.h"
#include "uci_talvend_rt.h"
#include "wsjson.h"

namespace {

// The daemon's bus connection (none in tests that run without one).
bus::Context *daemon_bus() { return talvend_fsm::talvendfsm.ctx ? talvend_fsm::talvendfsm.ctx->ubus : nullptr; }

void exi_event(const char *physical_connector, bool accepted, const std::string &exi) {
  if (bus::Context *b = daemon_bus()) send_install_update_ev_contract_cert_res_event(*b, physical_connector, accepted, exi.c_str());
}

void display_message(const char *content, const char *type, const char *connector) {
  if (bus::Context *b = daemon_bus()) send_display_message_event(*b, content, type, connector);
}

void certificate_installed(const char *path) {
  if (bus::Context *b = daemon_bus()) send_certificate_installed_event(*b, path);
}

void certificate_deleted(const char *path) {
  if (bus::Context *b = daemon_bus()) send_certificate_deleted_event(*b, path);
}

}  // namespace

void talvend_link_hooks_install() {
  ws_set_clock_hook(check_date_and_update);
  onliner_set_empty_queue_check(check_empty_queue_and_update);
  ws_set_restore_hook(set_all_rkh_states_of_chargingpoint);
  ws_set_exi_hook(exi_event);
  ws_set_display_hook(display_message);
  ws_set_firmware_check_hook(cp_fsm::check_update_firmware);
  ws_set_certificate_hooks(certificate_installed, certificate_deleted, cp_fsm::throw_cert_expiration_check_timer);
  // The machines' signals and states, and the connectors' states for the
  // statuses, are installed by the charge-point machine.
  for (int i = 0; i < kChargingPoints; ++i) {
    cp_heartbeat_timer(i).cb = heartbeat_interval_cb;
    cp_boot_timer(i).cb = cp_fsm::bootnotification_interval_cb;
    cp_deferred_status_timer(i).cb = deferred_status_on_boot_cb;
  }
}

void talvend_transport_start() {
  talvend_link_hooks_install();
  if (!ws_io_is_json_backend()) return;
  ws_io_init();
  int n = uci_talvend_rt_internal_chargingpoints_get();
  for (int i = 0; i < n && i < kChargingPoints; ++i)
    if (!cp_serial(i).empty()) ws_io_open(i);
}

void talvend_transport_teardown() { ws_io_teardown(); }
