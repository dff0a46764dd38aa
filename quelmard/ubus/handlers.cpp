// Handlers of the events of the connectors, the meters, the backend link
// and the bus, and the subscriptions to them.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "daemon.h"
#include "hwutil.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"
#include "root.h"
#include "uci_quelmard.h"

namespace quelmard {

std::function<int64_t()> clock_ms = [] {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return timespec_to_ms(&ts);
};

namespace {

time_t last_external_publication = 0;
int64_t last_own_setpoint_rerun_ms = 0;

bool is_int(bus::Type t) {
  return t == bus::INT8 || t == bus::INT16 || t == bus::INT32 || t == bus::INT64 || t == bus::BOOL;
}

std::optional<int64_t> int_field(const bus::Blob &m, const char *name) {
  auto a = m.find(name);
  if (!a || !is_int(a->type)) return std::nullopt;
  return a->integer();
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

int32_t clamp32(int64_t v) { return sat32(v); }

// Resolves the event name and the logical connector's slot; logs failures.
struct Target {
  std::string sn, lc, pc;
  LogicalConnector *l = nullptr;
  int idx = -1;
};

bool resolve(const std::string &event, Target &t, bool need_index = true, int index_level = LOG_LEVEL_INFO) {
  if (get_cp_lc_pc_from_event_name(event, t.sn, t.lc, t.pc) != 0) {
    LOGINFO("wrong cp.lc/pc %s", event.c_str());
    return false;
  }
  t.l = find_logicalconnector(t.sn, t.lc);
  t.idx = t.l ? t.l->uci_index : -1;
  if (need_index && t.idx < 0) {
    LOG_AT(index_level, "wrong uci index %d", t.idx);
    return false;
  }
  return true;
}

void open_session(PhysicalConnector &pc) {
  session_add_new_session(pc);
  session_dump();
  post(event_NEW_SESSION);
}

void publish_plant_power() {
  if (uci_quelmard_plant_max_plant_current_get() == 0) return;
  const Currents &i = local.currents;
  int32_t w[3];
  for (size_t k = 0; k < 3; ++k) w[k] = trunc32(static_cast<double>(i[k]) * 230);
  send_plant_power_consumption_event(w[0], w[1], w[2], clamp32(static_cast<int64_t>(w[0]) + w[1] + w[2]));
  const Currents &e = local.external;
  bool no_meter = e[0] < 0 || e[1] < 0 || e[2] < 0;
  bool loads_only = uci_quelmard_plant_just_external_loads_get();
  for (size_t k = 0; k < 3; ++k) {
    double total = no_meter ? i[k] : loads_only ? static_cast<double>(e[k]) + i[k] : e[k];
    w[k] = trunc32(total * 230);
  }
  send_plant_total_power_consumption_event(w[0], w[1], w[2], clamp32(static_cast<int64_t>(w[0]) + w[1] + w[2]));
}

Currents shift_currents_by_rst(const char *rst, float l1, float l2, float l3) {
  std::string r = rst ? rst : "";
  if (r == "rts") return {l1, l3, l2};
  if (r == "tsr") return {l3, l2, l1};
  if (r == "trs") return {l2, l3, l1};
  if (r == "srt") return {l2, l1, l3};
  if (r == "str") return {l3, l1, l2};
  if (r == "r--") return {l1, 0, 0};
  if (r == "s--") return {0, l1, 0};
  if (r == "t--") return {0, 0, l1};
  return {l1, l2, l3};
}

std::string section_of(const Target &t) { return t.sn + t.lc; }

void clean_credit_and_external_cost_calculation(const std::string &word, int idx, const std::string &sn,
                                                  const std::string &lc) {
  if (word == "available" || word == "waiting unplug" || word.empty()) {
    LogicalConnector *l = find_logicalconnector(sn, lc);
    idx = l ? l->uci_index : -1;
    if (idx < 0) {
      LOGWARN("wrong uci index %d", idx);
      return;
    }
  }
  uci_quelmard_connector_credit_set(idx, -1.0f);
  uci_quelmard_rt_connector_external_cost_calculation_set(idx, false);
  if (LogicalConnector *l = find_logicalconnector(sn, lc)) l->final_cost_sent = 0;
}

float round_cents(double v) { return static_cast<float>(std::round(v * 100) / 100); }

PhysicalConnector *first_plugged(LogicalConnector &lc) {
  for (auto &p : lc.pcs)
    if (p->plugged) return p.get();
  return nullptr;
}

}  // namespace

int get_cp_lc_pc_from_event_name(const std::string &event, std::string &sn, std::string &lc, std::string &pc) {
  size_t dot = event.find('.');
  if (event.size() < 13 || dot != 12) return -1;
  sn = event.substr(0, 12);
  ChargingPoint *cp = find_chargingpoint(sn);
  if (!cp) return -1;
  size_t end = event.find('.', 13);
  std::string word = event.substr(13, end == std::string::npos ? std::string::npos : end - 13);
  for (auto &l : cp->lcs)
    if (l->name == word) {
      lc = word;
      pc = find_logicalconnector_of_physicalconnector(sn, word) ? word : "unknown";
      return 0;
    }
  if (PhysicalConnector *p = find_logicalconnector_of_physicalconnector(sn, word)) {
    pc = word;
    lc = p->lc->name;
    return 0;
  }
  return -1;
}

// ---- measurements ----

void power_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  auto power = int_field(msg, "power");
  if (!power) return;
  int32_t p = clamp32(*power);
  LOGINFO("power %d", p);
  t.l->power = p;
  if (t.pc == "unknown") {
    if (PhysicalConnector *pp = get_plugged_physicalconnector(t.sn, t.lc))
      t.pc = pp->name;
    else
      LOGINFO("power at unplugged?? %s.%s", t.sn.c_str(), t.lc.c_str());
  }
  PhysicalConnector *pc = t.pc == "unknown" ? nullptr : find_physicalconnector(t.sn, t.lc, t.pc);
  if (pc) pc->power = p;
  update_chargingpoint_power(*t.l->cp);
  update_plant_power();
  bool dc_name = t.lc.find("chademo") != std::string::npos || t.lc.find("ccs") != std::string::npos;
  bool dc_model = t.sn.compare(0, 2, "7A") == 0 || t.sn.compare(0, 2, "7B") == 0;
  if (dc_name && dc_model && p > 1000) {
    float c = static_cast<float>(p / 690.0);
    LOGINFO("ac currents %f coming from dc power %d", c, p);
    t.l->currents = {c, c, c};
    if (pc) {
      pc->enabled = {1, 1, 1};
      pc->currents = {c, c, c};
    }
    update_chargingpoint_currents(*t.l->cp);
    update_plant_currents();
  }
  uci_quelmard_rt_connector_power_set(t.idx, p);
  if (hsm::in_state(quelmardfsm, new_session) || t.pc == "unknown") return;
  if (!pc) {
    LOGINFO("physical connector not found %s", t.pc.c_str());
    return;
  }
  int32_t threshold = is_dc_priority_connector(pc->name) ? 1000 : 100;
  if (p > threshold && !session_find(t.sn, t.lc, pc->name.c_str())) open_session(*pc);
}

void currents_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  if (event.compare(0, 10, "7feedwatch") == 0) {
    auto r = num_field(msg, "c_r"), s = num_field(msg, "c_s"), tt = num_field(msg, "c_t");
    if (!r || !s || !tt) return;
    if (uci_quelmard_plant_max_plant_current_get() == 0) return;
    Currents e = {static_cast<float>(*r), static_cast<float>(*s), static_cast<float>(*tt)};
    LOGINFO("ext rst %f %f %f", e[0], e[1], e[2]);
    local.external = e;
    update_plant_margins();
    const Triple &m = local.margins;
    if (m[0] < -1 || m[1] < -1 || m[2] < -1) {
      LOGWARN("no margin -> go to negative margin state!!");
      post(event_NEGATIVE_MARGIN);
      return;
    }
    time_t now = clock_now();
    if (now - last_external_publication <= 30) return;
    last_external_publication = now;
    LOGINFO("publish total plant power due to external powermeter");
    publish_plant_power();
    return;
  }
  Target t;
  if (!resolve(event, t, false)) return;
  if (t.pc == "unknown") {
    if (PhysicalConnector *pp = get_plugged_physicalconnector(t.sn, t.lc))
      t.pc = pp->name;
    else
      LOGINFO("currents at unplugged?? %s.%s", t.sn.c_str(), t.lc.c_str());
  }
  if (msg.find("c_dc")) {
    LOGINFO("dont updated ac currents from dc current, do it from dc power");
    publish_plant_power();
    return;
  }
  float l1 = static_cast<float>(num_field(msg, "c_r").value_or(0));
  float l2 = static_cast<float>(num_field(msg, "c_s").value_or(0));
  float l3 = static_cast<float>(num_field(msg, "c_t").value_or(0));
  int32_t m = trunc32(std::max({l1, l2, l3}));
  LOGINFO("%s.%s rst %f %f %f", t.sn.c_str(), t.pc.c_str(), l1, l2, l3);
  if (t.idx < 0) {
    LOGINFO("wrong uci index %d", t.idx);
    return;
  }
  Currents c = shift_currents_by_rst(uci_quelmard_connector_rst_get(t.idx), l1, l2, l3);
  LOGINFO("shift rst %f %f %f", c[0], c[1], c[2]);
  PhysicalConnector *pc = t.pc == "unknown" ? nullptr : find_physicalconnector(t.sn, t.lc, t.pc);
  if (pc) {
    if (c[0] > 0.1f || c[1] > 0.1f || c[2] > 0.1f)
      pc->enabled = {static_cast<uint8_t>(c[0] > 0.1f), static_cast<uint8_t>(c[1] > 0.1f),
                     static_cast<uint8_t>(c[2] > 0.1f)};
    pc->currents = c;
  }
  t.l->currents = c;
  update_chargingpoint_currents(*t.l->cp);
  update_plant_currents();
  if (m > 4 && !session_find(t.sn, t.lc, pc ? pc->name.c_str() : nullptr)) {
    if (PhysicalConnector *pp = get_plugged_physicalconnector(t.sn, t.lc)) {
      if (!session_find(t.sn, t.lc, pp->name.c_str())) open_session(*pp);
    } else {
      LOGINFO("new session with null pc?");
    }
  }
  publish_plant_power();
}

void plugged_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t, false)) return;
  auto plugged = bool_field(msg, "connector");
  if (!plugged) return;
  PhysicalConnector *pc = find_physicalconnector(t.sn, t.lc, t.pc);
  if (pc) pc->plugged = *plugged ? 1 : 0;
  if (t.pc != "chademo" || !*plugged) return;
  if (!pc) {
    LOGINFO("physical connector not found %s", t.pc.c_str());
    return;
  }
  if (session_find(t.sn, t.lc, pc->name.c_str())) {
    LOGINFO("dont add session, already at sessions list");
    session_dump();
    return;
  }
  open_session(*pc);
}

void soc_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  auto percent = int_field(msg, "percent");
  if (!percent) return;
  int32_t pct = clamp32(*percent);
  // A negative percent is no state of charge: it closes nothing.
  int32_t limit = uci_quelmard_connector_close_session_percent_get(t.idx);
  if (pct >= 0 && limit >= 0 && pct >= limit) {
    LOGINFO("percent %d -> close session\n", pct);
    send_close_authorization_event(t.sn + "." + (t.pc == "unknown" ? t.lc : t.pc), "none", true, "limit soc percent",
                                   "quelmard");
  }
  uci_quelmard_rt_connector_soc_set(t.idx, static_cast<int16_t>(pct));
}

void pilot_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t, false)) return;
  (void)int_field(msg, "mennekes_pilot");
}

void request_current_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t, false)) return;
  (void)int_field(msg, "amps");
}

void uid_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  Target t;
  if (!resolve(event, t, false)) return;
  if (auto uid = str_field(msg, "uid")) LOGINFO("uid %s\n", uid->c_str());
}

// ---- connector state, energy, money ----

// A reading this small after a larger one is a session counted from 0.
constexpr int32_t kSessionStartWh = 99;

void energy_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t, true, LOG_LEVEL_WARN)) return;
  auto energy = int_field(msg, "energy"), computed = int_field(msg, "computed_energy");
  if (!energy || !computed) return;
  uint32_t e1 = static_cast<uint32_t>(*energy), e2 = static_cast<uint32_t>(*computed);
  int32_t E = static_cast<int32_t>(std::max(e1, e2));
  std::string fsm = uci_quelmard_rt_connector_fsm_get(t.idx);
  // Outside a session the meter counts from the last session's start (or
  // from its own zero, before the first): no energy, cost or credit of the
  // session to come, whose readings start again from 0.
  if (fsm != "charging" && fsm != "suspendedev" && fsm != "suspendedevse") {
    LOGDEBUG("%s: %d Wh outside a session (%s)", __func__, E, fsm.c_str());
    return;
  }
  int32_t stored = uci_quelmard_rt_connector_energy_get(t.idx);
  int32_t delta = static_cast<int32_t>(static_cast<uint32_t>(E) - static_cast<uint32_t>(stored));
  if (static_cast<uint32_t>(delta) > 1000) {
    // Nothing stored yet (the session's first reading), or readings that
    // start again from 0 (the meter daemon began counting the session after
    // a first reading came): no jump of the meter.
    const bool restarted = delta < 0 && E <= kSessionStartWh;
    int level = stored == 0 || restarted ? LOG_LEVEL_INFO : LOG_LEVEL_WARN;
    LOG_AT(level, "wrong delta energy? %d = %d - %d", delta, E, stored);
    LOG_AT(level, "cp %s lc %s uciindex %d", t.sn.c_str(), t.lc.c_str(), t.idx);
    if (delta < 0) {
      uci_quelmard_rt_connector_energy_set(t.idx, E);
      return;
    }
    delta = 0;
  }
  float price = uci_quelmard_connector_energy_price_get(t.idx);
  std::string publisher = t.sn + "." + t.lc;
  if (price > 0 && !uci_quelmard_rt_connector_external_cost_calculation_get(t.idx)) {
    float credit = uci_quelmard_connector_credit_get(t.idx);
    LOGINFO("price and credit: %f %f", price, credit);
    float cost;
    if (uci_quelmard_internal_fuel_station_cost_algorithm_get()) {
      float kwh = roundf(static_cast<float>(E) / 1000.0f * 100.0f) / 100.0f;
      LOGINFO("rounded e kwh %f", kwh);
      cost = roundf(price * kwh * 100.0f) / 100.0f;
      LOGINFO("rounded cost to cents %f", cost);
    } else {
      cost = price * static_cast<float>(E) / 1000.0f;
    }
    LOGINFO("cost calculated: %f", cost);
    if (credit > 0 && cost >= credit) {
      float c = round_cents(credit);
      LOGINFO("cost %f credit %f -> close session", cost, c);
      // The credit is the final cost, announced once per session; a later
      // energy event repeats the close order with the cost alone.
      if (!t.l->final_cost_sent) {
        send_cost_event(publisher, c, c);
        t.l->final_cost_sent = 1;
      } else {
        send_cost_event(publisher, c, -1);
      }
      uci_quelmard_rt_connector_cost_set(t.idx, -0.1f);
      PhysicalConnector *pp = first_plugged(*t.l);
      send_close_authorization_event(t.sn + "." + (pp ? pp->name : t.lc), "none", true, "no credit", "quelmard");
    } else {
      if (fsm == "charging") send_cost_event(publisher, cost, -1);
      uci_quelmard_rt_connector_cost_set(t.idx, cost);
    }
  }
  uci_quelmard_rt_connector_energy_set(t.idx, E);
  if (fsm == "charging")
    stats_add_energy(delta);
  else
    LOGINFO("%s fsm %s?", __func__, fsm.c_str());
}

void fsm_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  Target t;
  if (!resolve(event, t)) return;
  auto word_opt = str_field(msg, "fsm");
  if (!word_opt) return;
  const std::string &word = *word_opt;
  uci_quelmard_rt_connector_fsm_set(t.idx, word.substr(0, 63).c_str());
  std::string publisher = t.sn + "." + t.lc;
  float price = uci_quelmard_connector_energy_price_get(t.idx);
  if (word == "waiting unplug") {
    float cost = uci_quelmard_rt_connector_cost_get(t.idx);
    LOGINFO("waiting unplug cost %f", cost);
    if (price > 0 && cost >= 0) {
      send_cost_event(publisher, -1, round_cents(cost));
      uci_quelmard_rt_connector_cost_set(t.idx, -0.1f);
    }
    clean_credit_and_external_cost_calculation(word, t.idx, t.sn, t.lc);
    uci_quelmard_rt_connector_energy_set(t.idx, 0);
  } else if (word == "waiting plug") {
    uci_quelmard_rt_connector_energy_set(t.idx, 0);
    t.l->final_cost_sent = 0;
    LOGINFO("waiting plug price %f credit %f", price, uci_quelmard_connector_credit_get(t.idx));
    if (price > 0) {
      send_cost_event(publisher, 0, -1);
      uci_quelmard_rt_connector_cost_set(t.idx, 0);
    }
  } else if (word == "available") {
    clean_credit_and_external_cost_calculation(word, t.idx, t.sn, t.lc);
    uci_quelmard_rt_connector_energy_set(t.idx, 0);
  }

  if (word == "charging" || word == "suspendedev" || word == "suspendedevse") {
    if (t.pc != "unknown") {
      if (PhysicalConnector *pc = find_physicalconnector(t.sn, t.lc, t.pc)) {
        if (session_find(t.sn, t.lc, pc->name.c_str())) {
          LOGINFO("dont add session, already at sessions list");
          session_dump();
        } else {
          open_session(*pc);
        }
        return;
      }
      LOGINFO("physical connector not found %s", t.pc.c_str());
    }
    PhysicalConnector *pc = first_plugged(*t.l);
    if (!pc) {
      LOGINFO("physical connector not found %s", t.pc.c_str());
      return;
    }
    if (!session_find(t.sn, t.lc, pc->name.c_str())) {
      open_session(*pc);
      return;
    }
    LOGINFO("dont add session, already at sessions list");
    session_dump();
    if (!hsm::in_state(quelmardfsm, external_smartcharging)) {
      LOGINFO("publish one setpoint, role != none");
      publish_one_setpoint(*pc);
    } else {
      LOGINFO("filtered setpoint, role == none");
    }
    return;
  }

  if (word == "available" || word == "faulted" || word == "waiting unplug") {
    PhysicalConnector *pc = nullptr;
    bool by_plug = false;
    if (t.pc != "unknown") {
      pc = find_physicalconnector(t.sn, t.lc, t.pc);
      if (!pc) LOGINFO("physical connector not found %s", t.pc.c_str());
    }
    if (!pc) {
      pc = first_plugged(*t.l);
      by_plug = pc != nullptr;
      if (!pc) {
        LOGINFO("physical connector not found %s", t.pc.c_str());
        for (auto &p : t.l->pcs)
          if (p->in_session) {
            pc = p.get();
            break;
          }
      }
    }
    if (!pc || !pc->in_session) return;
    session_del_session(*pc);
    session_dump();
    ChargingPoint &cp = *t.l->cp;
    scheduler_del_all_once(cp, "");
    scheduler_del_all_once(cp, t.lc);
    // The limits of the rules that went are lifted now, not at the next
    // rule's time: the next session is offered what the schedule says.
    scheduler_launch_min_timer(cp);
    pc->setpoints = {};
    t.l->setpoints = {};
    update_chargingpoint_setpoints(cp);
    if (word != "faulted") {
      clean_credit_and_external_cost_calculation(word, t.idx, t.sn, t.lc);
      uci_quelmard_rt_connector_cost_set(t.idx, -0.1f);
    }
    if (by_plug && (t.lc == "chademoccs" || t.lc == "ccs")) {
      t.l->power = 0;
      t.l->currents = {};
      pc->currents = {};
      update_chargingpoint_currents(cp);
      update_plant_currents();
      if (uci_quelmard_plant_max_plant_current_get() != 0) {
        const Currents &i = local.currents;
        int32_t w[3];
        for (size_t k = 0; k < 3; ++k) w[k] = trunc32(static_cast<double>(i[k]) * 230);
        send_plant_power_consumption_event(w[0], w[1], w[2], clamp32(static_cast<int64_t>(w[0]) + w[1] + w[2]));
      }
    }
  }
}

void energy_price_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  auto price = num_field(msg, "energy_price");
  if (!price) return;
  LOGINFO("energy_price %f", *price);
  Target t;
  if (!resolve(event, t)) return;
  uci_quelmard_connector_energy_price_set(t.idx, static_cast<float>(*price));
  // A master may write prices many times a second: the file follows later.
  uci_quelmard_commit_later();
}

void credit_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  Target t;
  if (!resolve(event, t, false)) return;
  auto credit = num_field(msg, "credit");
  if (!credit) return;
  LOGINFO("credit %f", *credit);
  if (t.idx < 0) {
    LOGINFO("wrong uci index %d", t.idx);
    return;
  }
  uci_quelmard_connector_credit_set(t.idx, static_cast<float>(*credit));
  t.l->final_cost_sent = 0;
}

void enable_visa_reader_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  Target t;
  if (!resolve(event, t, false)) return;
  auto max_cost = num_field(msg, "max_cost");
  if (!max_cost) return;
  LOGINFO("max_cost %f", *max_cost);
  if (t.idx < 0) {
    LOGINFO("wrong uci index %d", t.idx);
    return;
  }
  LOGINFO("uciindex %d cp+lc %s", t.idx, section_of(t).c_str());
  uci_quelmard_connector_credit_set(t.idx, static_cast<float>(*max_cost));
  t.l->final_cost_sent = 0;
}

void disable_visa_reader_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  LOGINFO("%s", event.c_str());
  Target t;
  if (!resolve(event, t, false)) return;
  if (t.idx < 0) {
    LOGWARN("%s wrong uci index %d", __func__, t.idx);
    return;
  }
  clean_credit_and_external_cost_calculation("", t.idx, t.sn, t.lc);
}

void cost_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  LOGINFO("%s", event.c_str());
  Target t;
  if (!resolve(event, t)) return;
  uci_quelmard_rt_connector_external_cost_calculation_set(t.idx, true);
  uci_quelmard_rt_connector_cost_set(t.idx, -0.1f);
}

// ---- setpoints, rules, topology, buttons ----

void plant_smart_current_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  auto amps = int_field(msg, "amps");
  if (!amps) return;
  int32_t a = clamp32(*amps);
  if (a == local.max_current) return;
  if (a >= 0) {
    local.max_current = a;
    LOGINFO("set new plant current: %d", a);
    // The Modbus master's plant current is a live limit (it falls to 1 A
    // while the master is silent): it must not replace the configured
    // plant maximum, which the next start takes again.
    auto from = str_field(msg, "from");
    if (from && *from == "regfeed") {
      LOGINFO("plant current of %s applied, not stored", from->c_str());
    } else {
      uci_quelmard_plant_max_plant_current_set(a);
      uci_quelmard_commit();
    }
    send_plant_current_event(local.max_current);
  } else {
    LOGWARN("negative plant current %d not stored", a);
  }
  update_plant_margins();
  const Triple &m = local.margins;
  if (m[0] < -1 || m[1] < -1 || m[2] < -1) {
    LOGWARN("no margin -> go to negative margin state!!");
    post(event_NEGATIVE_MARGIN);
  }
}

void smart_current_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  std::string sn, lc, pc;
  if (get_cp_lc_pc_from_event_name(event, sn, lc, pc) != 0) {
    size_t dot = event.find('.');
    if (dot == std::string::npos || event.substr(dot + 1) != "smart_current") {
      LOGINFO("wrong cp.lc/pc %s", event.c_str());
      return;
    }
    sn = event.substr(0, dot);
    lc.clear();
    pc.clear();
  }
  ChargingPoint *cp = find_chargingpoint(sn);
  if (!cp) return;
  auto amps_opt = int_field(msg, "amps");
  if (!amps_opt) return;
  int32_t amps = clamp32(*amps_opt);
  LOGINFO("amps %d", amps);
  auto from = str_field(msg, "from");
  if (from) LOGINFO("from %s", from->c_str());
  if (lc.empty() && pc.empty()) {
    if (amps < 0) {
      LOGWARN("negative smart current %d of %s not stored", amps, sn.c_str());
      return;
    }
    uci_quelmard_connector_max_current_set(cp->uci_index, amps);
    if (uci_quelmard_plant_max_plant_current_get() == 0) {
      local.max_current = uci_quelmard_connector_max_current_get(cp->uci_index);
      LOGINFO("fake max plant current %d", local.max_current);
    }
    cp->setpoints = {amps, amps, amps};
    update_chargingpoint_margins(*cp);
    const Triple &m = cp->margins;
    if (m[0] < -1 || m[1] < -1 || m[2] < -1) {
      LOGWARN("no margin -> go to negative margin state!!");
      post(event_NEGATIVE_MARGIN);
    }
    return;
  }
  if (uci_quelmard_plant_max_plant_current_get() != 0 && from && *from == "quelmard") {
    LOGINFO("skip %s %d %s", event.c_str(), amps, from->c_str());
    int64_t now = clock_ms();
    if (now - last_own_setpoint_rerun_ms >= 201) {
      last_own_setpoint_rerun_ms = now;
      restart_maximize_timer(10);
    }
    return;
  }
  if (amps < 0) {
    LOGWARN("negative smart current %d of %s not stored", amps, event.c_str());
    return;
  }
  LogicalConnector *l = find_logicalconnector(sn, lc);
  if (!l || l->uci_index < 0) return;
  uci_quelmard_connector_max_current_set(l->uci_index, amps);
  if (sn == station::hostname().substr(0, 32)) post(event_RX_LC_PC_SETPOINT);
}

void ubusobjectadd_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  auto id = int_field(msg, "id");
  auto path = str_field(msg, "path");
  if (!id || !path) return;
  LOGINFO("id %d", static_cast<int>(*id));
  LOGINFO("path %s", path->c_str());
  const std::string &p = *path;
  if (p.empty() || p[0] != '7') return;
  if (p.size() > 12 && p[12] == '/') {
    LOGVERBOSE("local cp method %s, it's not under quelmard", p.c_str());
    return;
  }
  std::string sn = p.substr(0, 12);
  LOGINFO("sn %s", sn.c_str());
  ChargingPoint *cp = find_chargingpoint(sn);
  if (!cp) {
    LOGWARN("new chargingpoint [%s]: discover whole plant again, be simple", p.c_str());
    uci_quelmard_commit_pending();
    std::exit(0);
  }
  size_t dot = p.find('.');
  if (dot == std::string::npos) return;
  std::string word = p.substr(dot + 1, 32);
  for (auto &l : cp->lcs) {
    if (l->name == word) return;
    for (auto &x : l->pcs)
      if (x->name == word) return;
  }
  LOGWARN("new logical/physical/connector[%s]: discover whole plant again, be simple", p.c_str());
  uci_quelmard_commit_pending();
  std::exit(0);
}

void add_charging_profile_rule_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  add_charging_profile_rule(msg);
}

void del_charging_profile_rule_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  del_charging_profile_rule(msg);
}

void get_composite_schedule_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  bus::Blob unused;
  get_composite_schedule(msg, unused);
}

namespace {

void start_button(const char *lc_name, const char *pc_name) {
  std::string sn = station::hostname().substr(0, 16).substr(0, 12);
  PhysicalConnector *pc = find_physicalconnector(sn, lc_name, pc_name);
  if (!pc) {
    LOGINFO("physical connector not found %s", pc_name);
    return;
  }
  if (session_find(sn, lc_name, pc_name)) {
    LOGINFO("dont add session, already at sessions list");
    session_dump();
    return;
  }
  open_session(*pc);
}

}  // namespace

void start_chademo_button_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &) {
  start_button("chademoccs", "chademo");
}

void start_v2g_button_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &) {
  std::string sn = station::hostname().substr(0, 12);
  if (find_physicalconnector(sn, "chademoccs", "ccs"))
    start_button("chademoccs", "ccs");
  else
    start_button("ccs", "ccs");
}

void stop_button_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  if (auto type = str_field(msg, "type")) LOGINFO("type %s\n", type->c_str());
}

// ---- subscriptions ----

namespace {

void subscribe(const std::string &name, void (*cb)(bus::Context &, const std::string &, const bus::Blob &),
               const char *what, int level = LOG_LEVEL_INFO) {
  bus::Context *ctx = g_quelmard.ubus;
  if (!ctx || !ctx->connected()) return;
  std::string n = name.substr(0, 127);
  if (ctx->register_event_handler(n, cb) < 0) LOG_AT(level, "Couldn't register to %s events", what);
}

}  // namespace

void register_global_event_handlers() {
  subscribe("ubus.object.add", ubusobjectadd_event_handler_cb, "ubusobjectadd");
  subscribe("start_chademo_button", start_chademo_button_event_handler_cb, "start_chademo_button");
  subscribe("stop_chademo_button", stop_button_event_handler_cb, "stop_chademo_button");
  subscribe("start_v2g_button", start_v2g_button_event_handler_cb, "start_v2g_button");
  subscribe("stop_v2g_button", stop_button_event_handler_cb, "stop_v2g_button");
  subscribe("plant.smart_current", plant_smart_current_event_handler_cb, "current");
  subscribe("7smartcharging.add_charging_profile_rule", add_charging_profile_rule_event_handler_cb,
            "add_charging_profile_rule", LOG_LEVEL_WARN);
  subscribe("7smartcharging.del_charging_profile_rule", del_charging_profile_rule_event_handler_cb,
            "del_charging_profile_rule", LOG_LEVEL_WARN);
  subscribe("7smartcharging.get_composite_schedule", get_composite_schedule_event_handler_cb,
            "get_composite_schedule", LOG_LEVEL_WARN);
}

void register_charging_point_events() {
  subscribe("7feedwatch.currents", currents_event_handler_cb, "currents");
  for (auto &cp : local.cps) {
    LOGINFO("register cp [%s] events: uid, smart_current", cp->serial.c_str());
    subscribe(cp->serial + ".uid", uid_event_handler_cb, "uid");
    subscribe(cp->serial + ".smart_current", smart_current_event_handler_cb, "smart_current");
    for (auto &lc : cp->lcs) {
      std::string o = cp->serial + "." + lc->name;
      subscribe(o + ".fsm", fsm_event_handler_cb, "fsm");
      subscribe(o + ".energy", energy_event_handler_cb, "energy");
      subscribe(o + ".power", power_event_handler_cb, "power");
      subscribe(o + ".currents", currents_event_handler_cb, "currents");
      subscribe(o + ".energy_price", energy_price_event_handler_cb, "energy_price");
      subscribe(o + ".credit", credit_event_handler_cb, "credit");
      subscribe(o + ".enable_visa_reader", enable_visa_reader_event_handler_cb, "enable_visa_reader");
      subscribe(o + ".disable_visa_reader", disable_visa_reader_event_handler_cb, "disable_visa_reader");
      subscribe(o + ".smart_current", smart_current_event_handler_cb, "smart_current");
      subscribe(o + ".cost", cost_event_handler_cb, "cost");
      for (auto &pc : lc->pcs) {
        std::string q = cp->serial + "." + pc->name;
        subscribe(q + ".power", power_event_handler_cb, "power");
        subscribe(q + ".currents", currents_event_handler_cb, "currents");
        subscribe(q + ".pilot", pilot_event_handler_cb, "pilot");
        subscribe(q + ".plugged", plugged_event_handler_cb, "plugged");
        subscribe(q + ".soc", soc_event_handler_cb, "soc");
        subscribe(q + ".request_current", request_current_event_handler_cb, "request_current");
        if (pc->name != lc->name) {
          subscribe(q + ".energy_price", energy_price_event_handler_cb, "energy_price");
          subscribe(q + ".credit", credit_event_handler_cb, "credit");
          subscribe(q + ".enable_visa_reader", enable_visa_reader_event_handler_cb, "enable_visa_reader");
          subscribe(q + ".disable_visa_reader", disable_visa_reader_event_handler_cb, "disable_visa_reader");
          subscribe(q + ".smart_current", smart_current_event_handler_cb, "smart_current");
        }
        subscribe(q + ".cost", cost_event_handler_cb, "cost");
      }
    }
  }
}

}  // namespace quelmard
