// The connectors' events into their logical connector's run-time slot, the
// energy into the day's counter, and a new object of the unit's own point
// ending the process so that it is discovered afresh.
#include <cstdlib>

#include "daemon.h"
#include "log.h"
#include "model.h"
#include "root.h"
#include "uci_plinthd.h"

namespace plinthd {

namespace {

// The payload fields a handler reads, each of its one type (another type
// counts as missing).
template <size_t N>
std::vector<std::optional<bus::Attr>> fields(const bus::Blob &msg, const bus::Policy (&policy)[N]) {
  return bus::parse(msg, policy);
}

struct Target {
  std::string sn, lc, pc;
  int idx = -1;
};

// Resolves the event's connector and its logical connector's slot.
bool resolve(const std::string &event, Target &t) {
  if (get_cp_lc_pc_from_event_name(event, t.sn, t.lc, t.pc) != 0) {
    LOGINFO("wrong cp.lc/pc %s", event.c_str());
    return false;
  }
  t.idx = get_logicalconnector_uci_index(t.lc);
  if (t.idx < 0) {
    LOGINFO("wrong uci index %d", t.idx);
    return false;
  }
  return true;
}

float as_float(double v) { return static_cast<float>(v); }

int16_t low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff)); }

struct Subscription {
  const char *word;
  bus::EventHandler cb;
};

const Subscription kLogicalEvents[] = {
    {"fsm", fsm_event_handler_cb},
    {"energy", energy_event_handler_cb},
    {"power", power_event_handler_cb},
    {"currents", currents_event_handler_cb},
    {"present_values", present_values_event_handler_cb},
    {"request_current", request_current_event_handler_cb},
};

const Subscription kPhysicalEvents[] = {
    {"energy", energy_event_handler_cb},
    {"power", power_event_handler_cb},
    {"currents", currents_event_handler_cb},
    {"pilot", pilot_event_handler_cb},
    {"plugged", plugged_event_handler_cb},
    {"soc", soc_event_handler_cb},
    {"request_current", request_current_event_handler_cb},
    {"offered", offered_event_handler_cb},
};

void subscribe(const std::string &event, const char *word, const bus::EventHandler &cb) {
  bus::Context *ctx = g_plinthd.ubus;
  if (!ctx || ctx->register_event_handler(event, cb) <= 0) LOGINFO("Couldn't register to %s events\n", word);
}

}  // namespace

void register_event_handlers() {
  const std::string &host = g_cp.name;
  subscribe("ubus.object.add", "ubusobjectadd", ubusobjectadd_event_handler_cb);
  subscribe(host + ".uid", "uid", uid_event_handler_cb);
  for (const LogicalConnector &lc : g_cp.lcs) {
    std::string object = host + "." + lc.name;
    for (const Subscription &s : kLogicalEvents) subscribe(object + "." + s.word, s.word, s.cb);
    for (const PhysicalConnector &pc : lc.pcs) {
      std::string pobject = host + "." + pc.name;
      for (const Subscription &s : kPhysicalEvents) subscribe(pobject + "." + s.word, s.word, s.cb);
    }
  }
}

void ubusobjectadd_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"path", bus::STRING}};
  auto f = fields(msg, policy);
  if (!f[0]) return;
  std::string path(f[0]->str());
  if (path.size() < 12 || path.find('.') == std::string::npos) return;
  if (g_cp.name.size() < 12 || path.compare(0, 12, g_cp.name, 0, 12) != 0) return;
  LOGWARN("new %s -> discover chargingpoint again, be simple", path.c_str());
  std::exit(0);
}

void uid_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {{"uid", bus::STRING}};
  if (auto f = fields(msg, policy); f[0]) LOGINFO("uid %s", std::string(f[0]->str()).c_str());
}

void fsm_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {{"fsm", bus::STRING}};
  auto f = fields(msg, policy);
  if (!f[0]) return;
  std::string fsm(f[0]->str());
  LOGINFO("fsm %s", fsm.c_str());
  uci_plinthd_rt_connector_fsm_set(t.idx, fsm.c_str());
}

void energy_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {{"energy", bus::INT32}, {"computed_energy", bus::INT32}};
  auto f = fields(msg, policy);
  if (!f[0] && !f[1]) return;
  int32_t value = f[0] ? f[0]->i32() : f[1]->i32();
  if (f[1] && f[1]->i32() > value) value = f[1]->i32();
  int32_t stored = uci_plinthd_rt_connector_energy_get(t.idx);
  int64_t delta = static_cast<int64_t>(value) - stored;
  if (delta > 1000) {
    // Nothing stored yet (a start): the first reading is no jump of the meter.
    int level = stored == 0 ? LOG_LEVEL_INFO : LOG_LEVEL_WARN;
    LOG_AT(level, "wrong delta energy? %lld = %d - %d", static_cast<long long>(delta), value, stored);
    LOG_AT(level, "cp %s lc %s uciindex %d", t.sn.c_str(), t.lc.c_str(), t.idx);
    delta = 0;
  }
  uci_plinthd_rt_connector_energy_set(t.idx, value);
  if (std::string(uci_plinthd_rt_connector_fsm_get(t.idx)) != "charging") return;
  if (delta >= 0) {
    stats_add_energy(static_cast<int32_t>(delta));
  } else if (value <= 99) {
    LOGINFO("new session, reset energy");
  } else {
    LOGWARN("wrong delta energy %lld, %s energy %d uci energy %d", static_cast<long long>(delta), t.lc.c_str(),
            value, stored);
  }
}

void power_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {{"power", bus::INT32}};
  if (auto f = fields(msg, policy); f[0]) uci_plinthd_rt_connector_power_set(t.idx, f[0]->i32());
}

void currents_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {
      {"c_r", bus::DOUBLE}, {"c_s", bus::DOUBLE}, {"c_t", bus::DOUBLE}, {"c_dc", bus::DOUBLE}};
  auto f = fields(msg, policy);
  if (f[0]) uci_plinthd_rt_connector_c_r_set(t.idx, as_float(f[0]->dbl()));
  if (f[1]) uci_plinthd_rt_connector_c_s_set(t.idx, as_float(f[1]->dbl()));
  if (f[2]) uci_plinthd_rt_connector_c_t_set(t.idx, as_float(f[2]->dbl()));
  if (f[3]) {
    uci_plinthd_rt_connector_c_dc_set(t.idx, as_float(f[3]->dbl()));
    uci_plinthd_rt_connector_c_r_set(t.idx, 0.0f);
    uci_plinthd_rt_connector_c_s_set(t.idx, 0.0f);
    uci_plinthd_rt_connector_c_t_set(t.idx, 0.0f);
  }
}

void present_values_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {{"amps", bus::INT32}};
  auto f = fields(msg, policy);
  if (!f[0]) return;
  uci_plinthd_rt_connector_c_dc_set(t.idx, static_cast<float>(f[0]->i32()));
  uci_plinthd_rt_connector_c_r_set(t.idx, 0.0f);
  uci_plinthd_rt_connector_c_s_set(t.idx, 0.0f);
  uci_plinthd_rt_connector_c_t_set(t.idx, 0.0f);
}

void request_current_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {{"amps", bus::INT32}};
  if (auto f = fields(msg, policy); f[0]) uci_plinthd_rt_connector_request_current_set(t.idx, f[0]->i32());
}

void pilot_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {{"mennekes_pilot", bus::INT32}};
  auto f = fields(msg, policy);
  if (!f[0]) return;
  int32_t pilot = f[0]->i32();
  LOGINFO("pilot %d", pilot);
  uci_plinthd_rt_connector_mennekes_pilot_set(t.idx, low16(pilot));
  if (pilot < 3 || pilot > 7) uci_plinthd_rt_connector_request_current_set(t.idx, 0);
}

void plugged_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {{"connector", bus::BOOL}};
  auto f = fields(msg, policy);
  if (!f[0]) return;
  bool plugged = f[0]->boolean();
  LOGINFO("plugged %d", plugged ? 1 : 0);
  uci_plinthd_rt_connector_plugged_set(t.idx, plugged);
  // Recorded for an unplug as well as for a plug.
  uci_plinthd_rt_connector_connector_set(t.idx, t.pc.c_str());
}

void soc_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {{"percent", bus::INT32}};
  if (auto f = fields(msg, policy); f[0]) uci_plinthd_rt_connector_soc_set(t.idx, low16(f[0]->i32()));
}

void offered_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  static constexpr bus::Policy policy[] = {{"c_ac", bus::INT32}, {"c_dc", bus::INT32}, {"power", bus::INT32}};
  auto f = fields(msg, policy);
  if (f[0]) uci_plinthd_rt_connector_offered_current_set(t.idx, f[0]->i32());
  // The charge controller sends c_dc -1 with an AC offer: only a DC value
  // replaces the offered current.
  if (f[1] && f[1]->i32() >= 0) uci_plinthd_rt_connector_offered_current_set(t.idx, f[1]->i32());
  if (f[2]) uci_plinthd_rt_connector_offered_power_set(t.idx, f[2]->i32());
}

}  // namespace plinthd
