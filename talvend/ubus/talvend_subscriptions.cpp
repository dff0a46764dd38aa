#include "talvend_subscriptions.h"

#include <cstdio>
#include <vector>

#include "chargingpoint.h"
#include "log.h"

namespace {

constexpr size_t kPatternMax = 127;

std::vector<std::string> subscribed;

void log_event(talvend_subscription op, const std::string &event) {
  LOGINFO("%s: %s", talvend_subscriptions[op].callback, event.c_str());
}

}  // namespace

talvend_subscription_def talvend_subscriptions[SUB_COUNT] = {
    {"hmi.selected_connector", "selected_connector_event_handler_cb", nullptr, "selected_connector"},
    {"network.interface", "interface_event_handler_cb", nullptr, "interface"},
    {"mountd.mount", "mount_event_handler_cb", nullptr, "mount"},
    {"mountd.remove", "remove_event_handler_cb", nullptr, "remove"},
    {"ubus.object.add", "ubusobjectadd_event_handler_cb", nullptr, "ubusobjectadd"},
    {"mainsguard.blackout", "blackout_event_handler_cb", nullptr, "blackout"},
    {"%s.tag", "tag_event_handler_cb", nullptr, "tag"},
    {"%s.connection_state", "connection_state_event_handler_cb", nullptr, "connection_state"},
    {"%s.downloading", "opkg_downloading_event_handler_cb", nullptr, "opkg_downloading"},
    {"%s.download", "opkg_download_event_handler_cb", nullptr, "opkg_download"},
    {"%s.installing", "opkg_installing_event_handler_cb", nullptr, "opkg_installing"},
    {"%s.installation", "opkg_installation_event_handler_cb", nullptr, "opkg_installation"},
    {"%s.installed", "opkg_installed_event_handler_cb", nullptr, "opkg_installed"},
    {"%s.sysupgrade_downloading", "sysupgrade_downloading_event_handler_cb", nullptr,
     "sysupgrade_downloading"},
    {"%s.sysupgrade_download", "sysupgrade_download_event_handler_cb", nullptr, "sysupgrade_download"},
    {"%s.sysupgrade_installing", "sysupgrade_installing_event_handler_cb", nullptr,
     "sysupgrade_installing"},
    {"%s.sysupgrade_installation", "sysupgrade_installation_event_handler_cb", nullptr,
     "sysupgrade_installation"},
    {"%s.sysupgrade_installed", "sysupgrade_installed_event_handler_cb", nullptr,
     "sysupgrade_installed"},
    {"%s.verified", "verified_event_handler_cb", nullptr, "verified"},
    {"%s.warning", "warning_event_handler_cb", nullptr, "warning"},
    {"%s.uid", "uid_event_handler_cb", nullptr, "uid"},
    {"%s.fsm", "fsm_event_handler_cb", nullptr, "fsm"},
    {"%s.energy", "energy_event_handler_cb", nullptr, "energy"},
    {"%s.power", "power_event_handler_cb", nullptr, "power"},
    {"%s.currents", "currents_event_handler_cb", nullptr, "currents"},
    {"%s.voltages", "voltages_event_handler_cb", nullptr, "voltages"},
    {"%s.present_values", "present_values_event_handler_cb", nullptr, "present_values"},
    {"%s.grid_metervalues", "grid_metervalues_event_handler_cb", nullptr, "grid_metervalues"},
    {"%s.digital_signature", "digital_signature_event_handler_cb", nullptr, "digital_signature"},
    {"%s.powermeter_info", "powermeter_info_event_handler_cb", nullptr, "powermeter_info"},
    {"%s.vehicle_detection_sensor", "vehicle_detection_sensor_event_handler_cb", nullptr,
     "vehicle_detection_sensor"},
    {"%s.recipe", "recipe_event_handler_cb", nullptr, "recipe"},
    {"%s.pilot", "pilot_event_handler_cb", nullptr, "pilot"},
    {"%s.credit", "credit_event_handler_cb", nullptr, "credit"},
    {"%s.plugged", "plugged_event_handler_cb", nullptr, "plugged"},
    {"%s.soc", "soc_event_handler_cb", nullptr, "soc"},
    {"%s.request_current", "request_current_event_handler_cb", nullptr, "request_current"},
    {"%s.offered", "offered_event_handler_cb", nullptr, "offered"},
    {"%s.authorization_in_progress", "authorization_in_progress_event_handler_cb", nullptr,
     "authorization_in_progress"},
    {"%s.open_authorization", "open_authorization_event_handler_cb", nullptr, "open_authorization"},
    {"%s.close_authorization", "close_authorization_event_handler_cb", nullptr, "close_authorization"},
    {"%s.install_update_ev_contract_cert_req", "install_update_ev_contract_cert_req_event_handler_cb",
     nullptr, "install_update_ev_contract_cert_req"},
};

int talvend_subscribe(bus::Context &ctx, talvend_subscription op, const std::string &name) {
  const talvend_subscription_def &def = talvend_subscriptions[op];
  std::string pattern = def.pattern;
  size_t at = pattern.find("%s");
  if (at != std::string::npos) pattern.replace(at, 2, name);
  if (pattern.size() > kPatternMax) {
    LOGERR("Couldn't register to %s events\n", def.word);
    return bus::STATUS_INVALID_ARGUMENT;
  }
  for (const std::string &p : subscribed)
    if (p == pattern) return bus::STATUS_OK;
  int id = ctx.register_event_handler(pattern, [op](bus::Context &c, const std::string &event,
                                                    const bus::Blob &msg) {
    log_event(op, event);
    if (talvend_subscriptions[op].cb) talvend_subscriptions[op].cb(c, event, msg);
  });
  if (id <= 0) {
    LOGERR("Couldn't register to %s events\n", def.word);
    return id < 0 ? -id : bus::STATUS_UNKNOWN_ERROR;
  }
  subscribed.push_back(pattern);
  return bus::STATUS_OK;
}

namespace {

constexpr talvend_subscription kUpdates[] = {
    SUB_OPKG_DOWNLOADING,       SUB_OPKG_DOWNLOAD,           SUB_OPKG_INSTALLING,
    SUB_OPKG_INSTALLATION,      SUB_OPKG_INSTALLED,          SUB_SYSUPGRADE_DOWNLOADING,
    SUB_SYSUPGRADE_DOWNLOAD,    SUB_SYSUPGRADE_INSTALLING,   SUB_SYSUPGRADE_INSTALLATION,
    SUB_SYSUPGRADE_INSTALLED,   SUB_VERIFIED};

constexpr talvend_subscription kLogical[] = {
    SUB_FSM,      SUB_UID,         SUB_WARNING,          SUB_ENERGY,
    SUB_POWER,    SUB_CURRENTS,    SUB_VOLTAGES,         SUB_GRID_METERVALUES,
    SUB_DIGITAL_SIGNATURE, SUB_POWERMETER_INFO, SUB_VEHICLE_DETECTION_SENSOR};

constexpr talvend_subscription kPhysical[] = {
    SUB_ENERGY,          SUB_POWER,           SUB_CURRENTS, SUB_VOLTAGES,
    SUB_GRID_METERVALUES, SUB_DIGITAL_SIGNATURE, SUB_POWERMETER_INFO, SUB_RECIPE,
    SUB_PILOT,           SUB_CREDIT,          SUB_PLUGGED,  SUB_WARNING};

constexpr talvend_subscription kPhysicalAsLogical[] = {SUB_RECIPE, SUB_PILOT, SUB_CREDIT, SUB_PLUGGED};

constexpr talvend_subscription kEveryPhysical[] = {
    SUB_SOC, SUB_REQUEST_CURRENT, SUB_OFFERED, SUB_AUTHORIZATION_IN_PROGRESS,
    SUB_OPEN_AUTHORIZATION, SUB_CLOSE_AUTHORIZATION, SUB_INSTALL_UPDATE_EV_CONTRACT_CERT_REQ};

template <size_t N>
void subscribe_all(bus::Context &ctx, const talvend_subscription (&ops)[N], const std::string &name) {
  for (talvend_subscription op : ops) talvend_subscribe(ctx, op, name);
}

}  // namespace

void talvend_subscribe_unit(bus::Context &ctx, const std::string &serial) {
  talvend_subscribe(ctx, SUB_MOUNT, "");
  talvend_subscribe(ctx, SUB_REMOVE, "");
  talvend_subscribe(ctx, SUB_INTERFACE, "");
  talvend_subscribe(ctx, SUB_SELECTED_CONNECTOR, "");
  if (serial.find("0T4") != std::string::npos) subscribe_all(ctx, kUpdates, serial);
  if (serial.rfind("7J", 0) == 0 || serial.rfind("7H", 0) == 0) talvend_subscribe(ctx, SUB_TAG, "rfid");
  talvend_subscribe(ctx, SUB_UBUSOBJECTADD, "");
  talvend_subscribe(ctx, SUB_BLACKOUT, "");
}

void talvend_subscribe_connector(bus::Context &ctx, int i, int j) {
  const std::string serial = cp_serial(i);
  const std::string lc = cp_lc_name(i, j);
  if (serial.empty() || lc.empty()) {
    LOGERR("no logical connector %d-%d to subscribe", i, j);
    return;
  }
  LOGINFO("register cp [%s] events: uid, warning", serial.c_str());
  talvend_subscribe(ctx, SUB_UID, serial);
  talvend_subscribe(ctx, SUB_TAG, serial);
  talvend_subscribe(ctx, SUB_CONNECTION_STATE, serial);
  if (j == 0) {
    subscribe_all(ctx, kUpdates, serial);
    talvend_subscribe(ctx, SUB_WARNING, serial);
  }
  LOGINFO("register lc [%s] events: uid, warning, fsm", lc.c_str());
  subscribe_all(ctx, kLogical, lc);
  std::string word = lc.size() > serial.size() + 1 ? lc.substr(serial.size() + 1) : "";
  if (word.rfind("chademo", 0) == 0 || word.rfind("ccs", 0) == 0)
    talvend_subscribe(ctx, SUB_PRESENT_VALUES, lc);
  for (int k = 0; k < cp_lc_physical_connector_count(i, j); ++k) {
    const std::string pc = cp_lc_physical_connector_name(i, j, k);
    LOGINFO("register pc [%s] events?", pc.c_str());
    if (pc != lc) {
      LOGINFO("register pc [%s] events: energy, currents, pilot, credit, plugged, warning", pc.c_str());
      subscribe_all(ctx, kPhysical, pc);
    } else {
      LOGINFO("register pc [%s] events: energy, currents, pilot, credit, plugged", pc.c_str());
      subscribe_all(ctx, kPhysicalAsLogical, pc);
    }
    subscribe_all(ctx, kEveryPhysical, pc);
  }
}

const std::string &talvend_subscribed_pattern(size_t n) {
  static const std::string none;
  return n < subscribed.size() ? subscribed[n] : none;
}

size_t talvend_subscribed_count() { return subscribed.size(); }

void talvend_subscriptions_reset() { subscribed.clear(); }
