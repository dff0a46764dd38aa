// The object "quelmard": configuration, status and charging-profile rules.
// Every method replies once with status 0, also when it refuses a request
// (the refusal is logged).
#include <cstring>
#include <optional>

#include "daemon.h"
#include "hwutil.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"
#include "uci_quelmard.h"

namespace quelmard {

namespace {

// Lives in memory only: set_configuration changes it, get_configuration reports it, and no UCI
// option holds it, so a restart brings back the warning level.
int32_t debuglevel = LOG_LEVEL_WARN;

// Widths are inclusive: a purposes, id or connector text of 63 bytes passes storable() and one of
// 64 is refused. The long width does the same for from, to and cronexpr.
constexpr size_t kShortField = 63;
constexpr size_t kLongField = 127;

// Reads an integer of whichever width the sender packed and widens it to 64 bits; callers narrow
// it with sat32 where they store it. A missing field and one of another type both give nullopt, so
// callers can't tell them apart and treat both as not sent.
std::optional<int64_t> get_int(const bus::Blob &m, const char *name) {
  auto a = m.find(name);
  if (!a || (a->type != bus::INT32 && a->type != bus::INT64 && a->type != bus::INT16 && a->type != bus::INT8))
    return std::nullopt;
  return a->integer();
}
std::optional<std::string> get_str(const bus::Blob &m, const char *name) {
  auto a = m.find(name);
  if (!a || a->type != bus::STRING) return std::nullopt;
  return std::string(a->str());
}
// Accepts integers as well as booleans, and takes every nonzero value as true.
std::optional<bool> get_bool(const bus::Blob &m, const char *name) {
  auto a = m.find(name);
  if (!a || (a->type != bus::BOOL && a->type != bus::INT8 && a->type != bus::INT32)) return std::nullopt;
  return a->integer() != 0;
}

// A field that may go into a stored rule: no ';', within its width.
bool storable(const std::optional<std::string> &v, size_t width, const char *name) {
  // An absent field passes here. add_charging_profile_rule has already counted the required ones,
  // and stores absent optional ones as empty text.
  if (!v) return true;
  if (v->find(';') != std::string::npos || v->size() > width) {
    LOGWARN("refused %s: ';' or longer than %zu", name, width);
    return false;
  }
  return true;
}

// Cuts up to and including the first dot: "a.ccs" gives "ccs", "a.b.c" gives "b.c", and a name
// without a dot comes back whole. Rules and composite requests therefore take a connector with or
// without a prefix.
std::string after_dot(const std::string &lc) {
  size_t dot = lc.find('.');
  return dot == std::string::npos ? lc : lc.substr(dot + 1);
}

// Writes nine flat keys at the level that is open in the blob. get_status calls it for the plant,
// a charging point and a connector in turn, so each call belongs inside its own table or the keys
// would collide. Index 0, 1, 2 stands for r, s, t.
void add_triples(bus::Blob &b, const Triple &m, const Currents &c, const Triple &s) {
  b.add_int("margin_r", m[0]);
  b.add_int("margin_s", m[1]);
  b.add_int("margin_t", m[2]);
  b.add_double("c_r", c[0]);
  b.add_double("c_s", c[1]);
  b.add_double("c_t", c[2]);
  b.add_int("setpoint_r", s[0]);
  b.add_int("setpoint_s", s[1]);
  b.add_int("setpoint_t", s[2]);
}

// One plugged entry is enough; an empty list counts as not plugged.
bool lc_plugged(const LogicalConnector &lc) {
  for (auto &p : lc.pcs)
    if (p->plugged) return true;
  return false;
}

bool lc_in_session(const LogicalConnector &lc) {
  for (auto &p : lc.pcs)
    if (p->in_session) return true;
  return false;
}

// Gives each handler one way out: the answer is sent, then OK goes back to the bus as the
// handler's result.
int reply(bus::Context &c, bus::Request &req, const bus::Blob &b) {
  c.reply(req, b);
  return bus::STATUS_OK;
}

// Applies just the fields that are present and leaves the others as they are. Outside the
// blacklist branch nothing is committed here; set_configuration commits once after all tables.
void set_plant_table(const bus::Blob &t) {
  if (auto v = get_int(t, "max_current")) {
    int32_t a = sat32(*v);
    if (a < 0) {
      LOGWARN("negative max_current %d not stored", a);
    } else {
      // The stored value and the live copy in local change together, and the event goes out last
      // so that its receivers find both already updated. Zero is accepted: get_status then reports
      // the role "chargingpoint" instead of "plant".
      uci_quelmard_plant_max_plant_current_set(a);
      local.max_current = a;
      LOGINFO("set new plant current: %d", a);
      send_plant_current_event(local.max_current);
    }
  }
  if (auto v = get_int(t, "min_ac")) uci_quelmard_hw_min_current_ac_set(sat32(*v));
  if (auto v = get_bool(t, "just_external_loads")) uci_quelmard_plant_just_external_loads_set(*v);
  // The array replaces the whole list rather than adding to it, so an empty array clears it. The
  // old option is deleted and the cache re-read before the first add; otherwise the duplicate
  // check would compare against old entries.
  if (auto a = t.find("blacklist"); a && a->type == bus::ARRAY) {
    uci_quelmard_internal_blacklist_del();
    uci_quelmard_internal_blacklist_init();
    for (const bus::Attr &e : a->children()) {
      if (e.type != bus::STRING) continue;
      std::string v(e.str());
      // The list holds prefixes that become UCI values: no line breaks.
      if (v.find_first_of("\n\r'") != std::string::npos) continue;
      // The cache grows with each successful add, so a value sent twice in the same array is
      // stored once.
      if (!uci_quelmard_internal_blacklist_contains(v.c_str())) uci_quelmard_internal_blacklist_add(v.c_str());
    }
    // Commits first and then reads the list back, so the cache ends up holding what the store
    // returns.
    uci_quelmard_commit();
    uci_quelmard_internal_blacklist_init();
  }
}

// Handles one table nested in a charging point's table; its key is the connector name. The setters
// address the section by slot number, so a connector that is unknown or has no slot (negative
// index) is skipped without touching anything.
void set_connector_table(ChargingPoint &cp, const bus::Attr &a) {
  std::string name(a.name);
  LOGINFO("connector %s", name.c_str());
  LogicalConnector *lc = find_logicalconnector(cp.serial, name);
  if (!lc || lc->uci_index < 0) return;
  int idx = lc->uci_index;
  bus::Blob t = a.blob();
  // Serial number and connector name joined, the same form the section names have; used for the
  // log lines here.
  std::string sec = cp.serial + name;
  if (auto v = get_int(t, "max_current")) {
    LOGINFO("index %d [%s] max current %d", idx, sec.c_str(), static_cast<int>(*v));
    if (*v < 0)
      LOGWARN("negative max_current of %s not stored", sec.c_str());
    else
      uci_quelmard_connector_max_current_set(idx, sat32(*v));
  }
  if (auto v = get_str(t, "rst")) uci_quelmard_connector_rst_set(idx, v->c_str());
  if (auto v = get_int(t, "close_session_percent")) uci_quelmard_connector_close_session_percent_set(idx, sat32(*v));
  if (auto v = get_str(t, "start_deferred")) uci_quelmard_connector_start_deferred_set(idx, v->c_str());
  if (auto v = get_str(t, "finish_deferred")) uci_quelmard_connector_finish_deferred_set(idx, v->c_str());
  // Price and credit arrive as integers, though the options are floats. Sending a negative value
  // makes get_configuration leave the field out again.
  if (auto v = get_int(t, "energy_price")) uci_quelmard_connector_energy_price_set(idx, static_cast<float>(*v));
  if (auto v = get_int(t, "credit")) uci_quelmard_connector_credit_set(idx, static_cast<float>(*v));
}

// Sets the charging point's own options first, then goes through the nested tables, each of which
// is taken as a connector.
void set_chargingpoint_table(ChargingPoint &cp, const bus::Attr &a) {
  bus::Blob t = a.blob();
  if (auto v = get_int(t, "max_current")) {
    LOGINFO("index %d [%s] max current %d", cp.uci_index, cp.serial.c_str(), static_cast<int>(*v));
    if (*v < 0) {
      LOGWARN("negative max_current of %s not stored", cp.serial.c_str());
    } else {
      uci_quelmard_connector_max_current_set(cp.uci_index, sat32(*v));
      // Without a stored plant limit, the charging point's own limit also becomes the live plant
      // limit. Only local.max_current changes, so the stored plant value stays 0 and the role in
      // get_status remains "chargingpoint". Example: plant 0 and a charging point set to 32 give
      // local.max_current 32.
      if (uci_quelmard_plant_max_plant_current_get() == 0) {
        LOGINFO("fake max plant current %d", static_cast<int>(*v));
        local.max_current = sat32(*v);
      }
    }
  }
  if (auto v = get_str(t, "rst")) uci_quelmard_connector_rst_set(cp.uci_index, v->c_str());
  for (const bus::Attr &c : t)
    if (c.type == bus::TABLE) set_connector_table(cp, c);
}

// Walks the message itself, because the table names are serial numbers and can't be listed in the
// method's policy. The setters called on the way change single options; the commit at the end
// writes them out together.
int set_configuration(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
  // The level is applied before the tables are read, so it already governs the log lines they
  // produce.
  if (auto v = get_int(msg, "debuglevel")) {
    debuglevel = sat32(*v);
    LOGINFO("debuglevel %d", debuglevel);
    log_set_level(debuglevel);
  }
  for (const bus::Attr &a : msg) {
    if (a.type != bus::TABLE) continue;
    std::string name(a.name);
    LOGINFO("table %s", name.c_str());
    if (name == "plant") {
      set_plant_table(a.blob());
    } else if (!name.empty() && name[0] == '7') {
      // A table whose name starts with 7 is looked up as a serial number. One that is not known,
      // or has no configuration section, is passed over while the remaining tables are still
      // applied.
      ChargingPoint *cp = find_chargingpoint(name);
      if (cp && cp->uci_index >= 0) set_chargingpoint_table(*cp, a);
    }
  }
  uci_quelmard_commit();
  int r = reply(c, req, bus::Blob());
  // Running sessions were set up under the old limits; the event makes the state machine look at
  // them again. It is posted after the reply, so the caller's answer doesn't wait for it.
  if (session_count_active() > 0) post(event_NEW_SESSION);
  return r;
}

// Mirrors the layout set_configuration reads: a "plant" table, then one table per serial number
// with the connector tables inside. Limits come from the configuration package, not from the live
// values in local, so a limit borrowed from a charging point does not show up under "plant".
int get_configuration(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob b;
  b.add_int("debuglevel", debuglevel);
  size_t plant = b.open_table("plant");
  b.add_int("max_current", uci_quelmard_plant_max_plant_current_get());
  b.add_bool("just_external_loads", uci_quelmard_plant_just_external_loads_get());
  b.add_int("min_ac", uci_quelmard_hw_min_current_ac_get());
  size_t bl = b.open_array("blacklist");
  // Array elements carry no name, hence the empty key.
  for (const std::string &e : uci_quelmard_internal_blacklist_get()) b.add_string("", e);
  b.close(bl);
  b.close(plant);
  for (auto &cp : local.cps) {
    size_t t = b.open_table(cp->serial);
    b.add_int("max_current", uci_quelmard_connector_max_current_get(cp->uci_index));
    for (auto &lc : cp->lcs) {
      int idx = lc->uci_index;
      size_t l = b.open_table(lc->name);
      b.add_int("max_current", uci_quelmard_connector_max_current_get(idx));
      b.add_string("rst", uci_quelmard_connector_rst_get(idx));
      b.add_int("close_session_percent", uci_quelmard_connector_close_session_percent_get(idx));
      std::string sd = uci_quelmard_connector_start_deferred_get(idx);
      std::string fd = uci_quelmard_connector_finish_deferred_get(idx);
      // A dash marks a time that isn't set: the default "--:--:--" is left out, while "22:30:00"
      // is sent.
      if (sd.find('-') == std::string::npos) b.add_string("start_deferred", sd);
      if (fd.find('-') == std::string::npos) b.add_string("finish_deferred", fd);
      int32_t price = trunc32(uci_quelmard_connector_energy_price_get(idx));
      int32_t credit = trunc32(uci_quelmard_connector_credit_get(idx));
      // The default of -1 means not set and is left out; 0 is a real value and is sent.
      if (price >= 0) b.add_int("energy_price", price);
      if (credit >= 0) b.add_int("credit", credit);
      b.close(l);
    }
    b.close(t);
  }
  return reply(c, req, b);
}

int set_energylimit(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
  if (auto v = get_str(msg, "logicalconnector")) LOGINFO("logicalconnector %s\n", v->c_str());
  if (auto v = get_int(msg, "energylimit")) LOGINFO("energylimit %d\n", static_cast<int>(*v));
  return reply(c, req, bus::Blob());
}

// The answer has three shapes, chosen in this order: external smart charging gives the role alone,
// a stored plant limit gives the full tree, and anything else describes a single charging point.
// The order matters, since the first case wins even when a plant limit is stored.
int get_status(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob b;
  if (hsm::in_state(quelmardfsm, external_smartcharging)) {
    b.add_string("role", "none");
  } else if (uci_quelmard_plant_max_plant_current_get() != 0) {
    b.add_string("role", "plant");
    b.add_int("cps_available", count_chargingpoints());
    // The role depends on the stored limit, but the number reported is the live one.
    b.add_int("max_plant_current", local.max_current);
    add_triples(b, local.margins, local.currents, local.setpoints);
    if (external_meter_present()) {
      b.add_bool("just_ext_loads", uci_quelmard_plant_just_external_loads_get());
      b.add_double("ext_c_r", local.external[0]);
      b.add_double("ext_c_s", local.external[1]);
      b.add_double("ext_c_t", local.external[2]);
    }
    b.add_int("sessions", session_count());
    for (auto &cp : local.cps) {
      size_t t = b.open_table(cp->serial);
      add_triples(b, cp->margins, cp->currents, cp->setpoints);
      for (auto &lc : cp->lcs) {
        size_t l = b.open_table(lc->name);
        b.add_bool("session", lc_in_session(*lc));
        b.add_bool("plugged", lc_plugged(*lc));
        add_triples(b, lc->margins, lc->currents, lc->setpoints);
        b.close(l);
      }
      b.close(t);
    }
  } else {
    b.add_string("role", "chargingpoint");
    // With no charging point yet the role alone answers.
    if (!local.cps.empty()) {
      // Its values go at the top level instead of into a table named after the serial number, as
      // in the plant role. Only the first charging point is described.
      ChargingPoint &cp = *local.cps.front();
      add_triples(b, cp.margins, cp.currents, cp.setpoints);
      for (auto &lc : cp.lcs) {
        size_t l = b.open_table(lc->name);
        b.add_bool("plugged", lc_plugged(*lc));
        add_triples(b, lc->margins, lc->currents, lc->setpoints);
        b.close(l);
      }
    }
  }
  return reply(c, req, b);
}

int add_rule_method(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
  add_charging_profile_rule(msg);
  return reply(c, req, bus::Blob());
}

int del_rule_method(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
  del_charging_profile_rule(msg);
  return reply(c, req, bus::Blob());
}

// When the request is refused, b stays empty and the caller receives an empty answer.
int composite_method(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &msg) {
  bus::Blob b;
  get_composite_schedule(msg, b);
  return reply(c, req, b);
}

// Writes to the log, not into the reply. It uses the warning level, which is also the initial
// debuglevel.
int dump_schedule(bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
  LOGWARN("%s", __func__);
  for (auto &cp : local.cps) {
    LOGWARN("cp %s", cp->serial.c_str());
    scheduler_dump(*cp);
  }
  return reply(c, req, bus::Blob());
}

}  // namespace

// Works in stages: read and log every field, check them, build one SchRule, store it, then restart
// the scheduling that depends on it. Each check returns before anything is stored, so a refused
// request leaves the existing rules alone.
void add_charging_profile_rule(const bus::Blob &msg) {
  auto sn = get_str(msg, "sn");
  auto lc = get_str(msg, "lc");
  auto prio = get_int(msg, "prio");
  auto purposes = get_str(msg, "purposes");
  auto id = get_str(msg, "id");
  auto from = get_str(msg, "from");
  auto to = get_str(msg, "to");
  auto cron = get_str(msg, "cronexpr");
  auto amps = get_int(msg, "amps");
  auto power = get_int(msg, "power");
  auto once = get_bool(msg, "once");
  auto duration = get_int(msg, "duration");
  if (sn) LOGINFO("cp %s", sn->c_str());
  if (lc) LOGINFO("lc %s", lc->c_str());
  if (prio) LOGINFO("prio %d", sat32(*prio));
  if (purposes) LOGINFO("purposes %s", purposes->c_str());
  if (id) LOGINFO("id %s", id->c_str());
  if (from) LOGINFO("from %s", from->c_str());
  if (to) LOGINFO("to %s", to->c_str());
  if (cron) LOGINFO("cronexpr %s", cron->c_str());
  if (amps) LOGINFO("amps %d", sat32(*amps));
  if (power) LOGINFO("power %d", sat32(*power));
  if (once) LOGINFO("once %d", *once ? 1 : 0);
  if (duration) LOGINFO("duration %d", sat32(*duration));
  // Counts the eight required fields; lc, from, to and power are optional and not counted. Past
  // the check for 8, the required optionals can be dereferenced without another test, so a field
  // dropped from this sum needs its own check below.
  int count = !!sn + !!prio + !!purposes + !!id + !!cron + !!amps + !!once + !!duration;
  // Only these three texts are accepted. The test runs before the count, so a wrong purpose is
  // logged as such even when other fields are missing too.
  if (purposes && *purposes != "1max" && *purposes != "2current" && *purposes != "3default") {
    LOGWARN("wrong purposes %s", purposes->c_str());
    return;
  }
  if (count < 8) {
    LOGINFO("wrong requireds at blobmsg_parse %d", count);
    return;
  }
  // Fields become one stored value separated by ';': refuse what would break it.
  if (!storable(purposes, kShortField, "purposes") || !storable(id, kShortField, "id") ||
      !storable(from, kLongField, "from") || !storable(to, kLongField, "to") ||
      !storable(cron, kLongField, "cronexpr"))
    return;
  if (sn->size() != 12) return;
  ChargingPoint *cp = find_chargingpoint(*sn);
  std::string connector;
  if (lc && !lc->empty()) {
    // Empty or absent lc leaves connector empty, and the rule then names no connector. The width
    // check applies to the part after the dot, since that is what gets stored.
    connector = after_dot(*lc);
    if (!storable(std::optional<std::string>(connector), kShortField, "lc")) return;
    if (!cp) {
      LOGINFO("wrong cp/lc adding scheduler rule %s/%s", sn->c_str(), lc->c_str());
      return;
    }
  } else if (!cp) {
    LOGINFO("wrong cp adding scheduler rule %s", sn->c_str());
    return;
  }
  SchRule r;
  r.stack_level = sat32(*prio);
  r.purposes = *purposes;
  r.id = *id;
  r.connector = connector;
  r.from = from.value_or("");
  r.to = to.value_or("");
  r.cron = *cron;
  r.offset = 0;
  r.once = *once ? 1 : 0;
  r.amps = sat32(*amps);
  r.power = power ? sat32(*power) : 0;
  // A limit given in watts is turned into amps only when amps is 0; a nonzero amps wins and power
  // is just stored with it.
  if (r.amps == 0 && r.power >= 1) {
    int phases = serialnumber2phases(sn->c_str());
    // Integer division at 230 V per phase rounds down, keeping the current within the power: 11000
    // W on three phases is 11000 / 690 = 15 A, and 3680 W on one phase is 16 A. Without a known
    // phase count the division is skipped and amps stays 0.
    if (phases > 0) r.amps = r.power / (phases * 230);
    LOGWARN("amps %d coming from power %d", r.amps, r.power);
  }
  uci_scheduler_add_rule(*cp, r);
  // A limited duration becomes a pair of rules: the first sets the limit at offset 0, the second
  // lifts it. With a duration of 3600 the second has offset 3600 and amps kNoLimit. A duration of
  // 0 or less stores only the first, which then has no end of its own.
  if (*duration > 0) {
    // The copy keeps the id, so both halves of the pair carry the key that
    // del_charging_profile_rule hands to the store.
    SchRule end = r;
    end.offset = sat32(*duration);
    end.amps = kNoLimit;
    uci_scheduler_add_rule(*cp, end);
  }
  // The list is sorted once both rules are in, and the timer is started from the sorted list.
  scheduler_sort(*cp);
  scheduler_launch_min_timer(*cp);
  LOGWARN("new charging profile");
  post(event_NEW_CHARGING_PROFILE);
  if (hsm::in_state(quelmardfsm, maximize_power_consumption)) {
    LOGWARN("restart smart current timer");
    // While power is being maximized, its timer is started anew with a short delay so that the new
    // rule is taken into account soon.
    restart_maximize_timer(100);
  }
}

// Needs both serial number and id. After the removal the rules are sorted and the timer started
// again, as after an add, because the timer may have been set for the rule that is gone.
void del_charging_profile_rule(const bus::Blob &msg) {
  auto sn = get_str(msg, "sn");
  auto id = get_str(msg, "id");
  if (sn) LOGINFO("cp %s", sn->c_str());
  if (id) LOGINFO("id %s", id->c_str());
  if (!sn || !id) {
    LOGINFO("wrong requireds at blobmsg_parse %d", !!sn + !!id);
    return;
  }
  ChargingPoint *cp = find_chargingpoint(*sn);
  if (!cp) {
    LOGINFO("wrong cp removing scheduler rule %s", sn->c_str());
    return;
  }
  uci_scheduler_del_rule(*cp, *id);
  scheduler_sort(*cp);
  scheduler_launch_min_timer(*cp);
}

// Fills the caller's blob and leaves it untouched when sn or duration is missing or the charging
// point is unknown.
void get_composite_schedule(const bus::Blob &msg, bus::Blob &reply) {
  auto sn = get_str(msg, "sn");
  auto lc = get_str(msg, "lc");
  auto duration = get_int(msg, "duration");
  if (lc) lc = after_dot(*lc);
  if (!sn || !duration) return;
  ChargingPoint *cp = find_chargingpoint(*sn);
  if (!cp) {
    LOGINFO("wrong cp get composite schedule %s", sn->c_str());
    return;
  }
  int32_t d = sat32(*duration);
  // A null connector name means the request named none; the window starts now and covers the
  // requested duration.
  auto periods = scheduler_get_composite_scheduler(*cp, lc ? lc->c_str() : nullptr, d, clock_now());
  for (const CompositePeriod &p : periods) {
    reply.add_int("duration", p.duration);
    reply.add_int("amps", p.amps);
    reply.add_int("power", p.power);
  }
  ChargingPoint *p = cp;
  // Replaces the scheduler timer's callback and lets it fire after 1 ms, so the regular rule timer
  // is launched again from the event loop, once this request has been handled. The callback keeps
  // a plain pointer, so the charging point must still exist when it fires.
  cp->scheduler.timer.cb = [p](loop::Timeout &) { scheduler_launch_min_timer(*p); };
  cp->scheduler.timer.set(1);
}

// Returns the same static object on each call and fills its table on the first one only, so the
// address handed to the bus stays valid until the program ends.
bus::Object &quelmard_object() {
  static bus::Object obj;
  if (obj.methods.empty()) {
    obj.name = "quelmard";
    obj.type = "quelmard_object";
    // The field lists tell the bus names and types; the handlers check types again through
    // get_int, get_str and get_bool. A field added to a method therefore needs an entry here and a
    // read in its handler.
    obj.methods = {
        {"set_configuration", {{"debuglevel", bus::INT32}}, set_configuration},
        {"get_configuration", {}, get_configuration},
        {"set_energylimit", {{"logicalconnector", bus::STRING}, {"energylimit", bus::INT32}}, set_energylimit},
        {"get_status", {}, get_status},
        {"add_charging_profile_rule",
         {{"sn", bus::STRING},
          {"lc", bus::STRING},
          {"prio", bus::INT32},
          {"purposes", bus::STRING},
          {"id", bus::STRING},
          {"from", bus::STRING},
          {"to", bus::STRING},
          {"cronexpr", bus::STRING},
          {"amps", bus::INT32},
          {"power", bus::INT32},
          {"once", bus::BOOL},
          {"duration", bus::INT32}},
         add_rule_method},
        {"del_charging_profile_rule",
         {{"sn", bus::STRING}, {"lc", bus::STRING}, {"prio", bus::INT32}, {"id", bus::STRING}},
         del_rule_method},
        {"get_composite_schedule", {{"sn", bus::STRING}, {"lc", bus::STRING}, {"duration", bus::INT32}},
         composite_method},
        {"dump_schedule", {}, dump_schedule},
    };
    obj.on_subscribe = [](bus::Context &, bus::Object &o) {
      LOGINFO("Subscribers active: %d\n", o.has_subscribers ? 1 : 0);
    };
  }
  return obj;
}

}  // namespace quelmard
