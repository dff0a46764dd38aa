// The daemon's side of the OCPP-J link: the timers and hooks the link calls
// back into, then one connection per charging point of the table.
#include "check_date.h"
#include "chargingpoint.h"
#include "heartbeat_interval.h"
#include "log.h"
#include "ocppchargingpointfsm.h"
#include "onliner.h"
#include "restore.h"
#if TALVEND_OCPP != 15
#include "services.h"
#include "smart_charging.h"
#endif
#include "talvend.h"
#include "talvend_events.h"
#include "talvend_invokes.h"
#include "talvendfsm.h"
#include "uci_talvend_rt.h"
#include "wsjson.h"

#if TALVEND_OCPP != 15
namespace {

// The daemon's bus connection (none in tests that run without one).
bus::Context *daemon_bus() { return talvend_fsm::talvendfsm.ctx ? talvend_fsm::talvendfsm.ctx->ubus : nullptr; }

void exi_event(const char *physical_connector, bool accepted, const std::string &exi) {
  if (bus::Context *b = daemon_bus()) send_install_update_ev_contract_cert_res_event(*b, physical_connector, accepted, exi.c_str());
}

void display_message(const char *content, const char *type, const char *connector) {
  if (bus::Context *b = daemon_bus()) send_display_message_event(*b, content, type, connector);
}

// The load manager's calls of the smart-charging requests.
int add_rule(int timeout_ms, const charging_profile_rule &rule) {
  bus::Context *b = daemon_bus();
  return b ? ubus_add_charging_profile_rule_invoke(*b, timeout_ms, rule) : kLookupFailed;
}

int del_rule(int timeout_ms, const char *sn, const char *id) {
  bus::Context *b = daemon_bus();
  return b ? ubus_del_charging_profile_rule_invoke(*b, timeout_ms, sn, "", 0, id) : kLookupFailed;
}

int composite(int timeout_ms, ubox_io &io, const composite_request &req, const char *sn, const char *lc) {
  bus::Context *b = daemon_bus();
  return b ? ubus_get_composite_schedule_invoke(*b, timeout_ms, &io, req, sn, lc) : kLookupFailed;
}

void composite_callresult(ubox_io *io, const std::string &frame) {
  if (io) ws_queue_frame(*io, frame);
}

void certificate_installed(const char *path) {
  if (bus::Context *b = daemon_bus()) send_certificate_installed_event(*b, path);
}

void certificate_deleted(const char *path) {
  if (bus::Context *b = daemon_bus()) send_certificate_deleted_event(*b, path);
}

}  // namespace
#endif

void talvend_link_hooks_install() {
  ws_set_clock_hook(check_date_and_update);
  onliner_set_empty_queue_check(check_empty_queue_and_update);
  ws_set_restore_hook(set_all_rkh_states_of_chargingpoint);
#if TALVEND_OCPP != 15
  // Plug and Charge, display messages, certificates and the OCPP-J firmware
  // requests, smart charging through the load manager: OCPP 1.6 only.
  ws_set_load_manager({add_rule, del_rule, composite});
  talvend_invokes_set_callresult_sink(composite_callresult);
  ws_set_exi_hook(exi_event);
  ws_set_display_hook(display_message);
  ws_set_firmware_check_hook(cp_fsm::check_update_firmware);
  ws_set_certificate_hooks(certificate_installed, certificate_deleted, cp_fsm::throw_cert_expiration_check_timer);
#endif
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
