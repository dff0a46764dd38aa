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

bool is_int(bus::Type t) {
  return t == bus::INT8 || t == bus::INT16 || t == bus::INT32 || t == bus::INT64 || t == bus::BOOL;
}

std::optional<int32_t> int_field(const bus::Blob &m, const char *name) {
  auto a = m.find(name);
  if (!a || !is_int(a->type)) return std::nullopt;
  int64_t v = a->integer();
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<int32_t>(v);
}

std::optional<double> num_field(const bus::Blob &m, const char *name) {
  auto a = m.find(name);
  if (!a) return std::nullopt;
  if (a->type == bus::DOUBLE) return a->dbl();
  if (is_int(a->type)) return static_cast<double>(a->integer());
  return std::nullopt;
}

std::optional<std::string> str_field(const bus::Blob &m, const char *name) {
  auto a = m.find(name);
  if (!a || a->type != bus::STRING) return std::nullopt;
  return std::string(a->str());
}

std::optional<bool> bool_field(const bus::Blob &m, const char *name) {
  auto a = m.find(name);
  if (!a || !is_int(a->type)) return std::nullopt;
  return a->integer() != 0;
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
  auto path = str_field(msg, "path");
  if (!path || path->size() < 12 || path->find('.') == std::string::npos) return;
  if (g_cp.name.size() < 12 || path->compare(0, 12, g_cp.name, 0, 12) != 0) return;
  LOGWARN("new %s -> discover chargingpoint again, be simple", path->c_str());
  std::exit(0);
}

void uid_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  if (auto uid = str_field(msg, "uid")) LOGINFO("uid %s", uid->c_str());
}

void fsm_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  auto fsm = str_field(msg, "fsm");
  if (!fsm) return;
  LOGINFO("fsm %s", fsm->c_str());
  uci_plinthd_rt_connector_fsm_set(t.idx, fsm->c_str());
}

void energy_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  auto energy = int_field(msg, "energy");
  auto computed = int_field(msg, "computed_energy");
  if (!energy && !computed) return;
  int32_t value = energy ? *energy : *computed;
  if (computed && *computed > value) value = *computed;
  int32_t stored = uci_plinthd_rt_connector_energy_get(t.idx);
  int64_t delta = static_cast<int64_t>(value) - stored;
  if (delta > 1000) {
    LOGWARN("wrong delta energy? %lld = %d - %d", static_cast<long long>(delta), value, stored);
    LOGWARN("cp %s lc %s uciindex %d", t.sn.c_str(), t.lc.c_str(), t.idx);
    delta = 0;
  }
  uci_plinthd_rt_connector_energy_set(t.idx, value);
  if (std::string(uci_plinthd_rt_connector_fsm_get(t.idx)) != "charging") return;
  if (delta >= 0) {
    stats_add_energy(static_cast<int32_t>(delta));
  } else if (value <= 99) {
    LOGWARN("new session, reset energy");
  } else {
    LOGWARN("wrong delta energy %lld, %s energy %d uci energy %d", static_cast<long long>(delta), t.lc.c_str(),
            value, stored);
  }
}

void power_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  if (auto p = int_field(msg, "power")) uci_plinthd_rt_connector_power_set(t.idx, *p);
}

void currents_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  if (auto v = num_field(msg, "c_r")) uci_plinthd_rt_connector_c_r_set(t.idx, as_float(*v));
  if (auto v = num_field(msg, "c_s")) uci_plinthd_rt_connector_c_s_set(t.idx, as_float(*v));
  if (auto v = num_field(msg, "c_t")) uci_plinthd_rt_connector_c_t_set(t.idx, as_float(*v));
  if (auto v = num_field(msg, "c_dc")) {
    uci_plinthd_rt_connector_c_dc_set(t.idx, as_float(*v));
    uci_plinthd_rt_connector_c_r_set(t.idx, 0.0f);
    uci_plinthd_rt_connector_c_s_set(t.idx, 0.0f);
    uci_plinthd_rt_connector_c_t_set(t.idx, 0.0f);
  }
}

void present_values_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  auto amps = int_field(msg, "amps");
  if (!amps) return;
  uci_plinthd_rt_connector_c_dc_set(t.idx, static_cast<float>(*amps));
  uci_plinthd_rt_connector_c_r_set(t.idx, 0.0f);
  uci_plinthd_rt_connector_c_s_set(t.idx, 0.0f);
  uci_plinthd_rt_connector_c_t_set(t.idx, 0.0f);
}

void request_current_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  if (auto amps = int_field(msg, "amps")) uci_plinthd_rt_connector_request_current_set(t.idx, *amps);
}

void pilot_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  auto pilot = int_field(msg, "mennekes_pilot");
  if (!pilot) return;
  LOGINFO("pilot %d", *pilot);
  uci_plinthd_rt_connector_mennekes_pilot_set(t.idx, low16(*pilot));
  if (*pilot < 3 || *pilot > 7) uci_plinthd_rt_connector_request_current_set(t.idx, 0);
}

void plugged_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  auto plugged = bool_field(msg, "connector");
  if (!plugged) return;
  LOGINFO("plugged %d", *plugged ? 1 : 0);
  uci_plinthd_rt_connector_plugged_set(t.idx, *plugged);
  // Recorded for an unplug as well as for a plug.
  uci_plinthd_rt_connector_connector_set(t.idx, t.pc.c_str());
}

void soc_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  if (auto p = int_field(msg, "percent")) uci_plinthd_rt_connector_soc_set(t.idx, low16(*p));
}

void offered_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  if (auto ac = int_field(msg, "c_ac")) uci_plinthd_rt_connector_offered_current_set(t.idx, *ac);
  // The charge controller sends c_dc -1 with an AC offer: only a DC value
  // replaces the offered current.
  if (auto dc = int_field(msg, "c_dc"); dc && *dc >= 0) uci_plinthd_rt_connector_offered_current_set(t.idx, *dc);
  if (auto p = int_field(msg, "power")) uci_plinthd_rt_connector_offered_power_set(t.idx, *p);
}

}  // namespace plinthd
