// The events the charge controller follows and their handlers. Posted
// signals run after the handler returns.
#include <cmath>
#include <optional>

#include "bus.h"
#include "connectors.h"
#include "journals.h"
#include "log.h"
#include "pilotrixfsm.h"
#include "pwm.h"
#include "states.h"
#include "ubus_pilotrix.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"
#include "util.h"
#include "warnings.h"

namespace {
using namespace pilotrix;

constexpr const char *kW22 = "22 - ac contactor malfunction";
constexpr const char *kW20 = "20 - rfid reader malfunction";

std::string lc() { return uci_pilotrix_internal_logical_connector_get(); }


const bus::Policy kWarning[] = {{"warnings", bus::STRING}, {"onoff", bus::BOOL}};
void warning_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &msg) {
  auto a = bus::parse(msg, kWarning);
  auto w = bus_text(a[0], "warnings");
  LOGINFO("%s", ev.c_str());
  if (w) LOGINFO("warnings %s\n", w->c_str());
  if (a[1]) LOGINFO("onoff %d\n", a[1]->boolean());
  if (!w || !a[1]) return;
  // The software-update daemon's notice of a failed update: the outlet is
  // not faulty for it.
  if (*w == kUpdateWarning) {
    LOGINFO("warning of the software update: no fault of the outlet");
    return;
  }
  std::string from = *w == "17 - ac failure" ? "mainsguard" : "wattlind";
  if (a[1]->boolean()) {
    warnings_add(*w, from);
    csv_save_warning(lc(), *w, "on");
    pilotrix_post(event_ANY_WARNING);
    if (from == "wattlind" && warnings_find(kW22)) {
      warnings_del(kW22);
      csv_save_warning(lc(), kW22, "off");
      if (!pilotrix_in(standby)) ubus_publish_warning(kW22, false);
    }
    return;
  }
  const warning_item *item = warnings_find(*w);
  if (item && item->from == "pilotrix") {
    // Only the controller clears what its own supervision raised.
    LOGERR("warning %s is the controller's own: not cleared by an event", w->c_str());
    return;
  }
  warnings_del(*w);
  csv_save_warning(lc(), *w, "off");
  if (warnings_count() < 1) pilotrix_post(event_NO_WARNINGS);
}

const bus::Policy kButton[] = {
    {"connector", bus::BOOL}, {"tag_uid", bus::STRING}, {"tag_type", bus::INT32}, {"tag_credit", bus::INT32}};
void button_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &msg) {
  auto a = bus::parse(msg, kButton);
  auto uid = bus_text(a[1], "tag_uid");
  LOGINFO("%s", ev.c_str());
  if (a[0]) LOGINFO("connector %d\n", a[0]->boolean());
  if (uid) LOGINFO("tag_uid %s\n", uid_tail(*uid).c_str());
  if (a[2]) LOGINFO("tag_type %d\n", a[2]->i32());
  if (a[3]) LOGINFO("tag_credit %d\n", a[3]->i32());
  if (!a[0] || !uid || !a[3]) return;
  if (a[0]->data.size() != 1 || a[0]->data[0] != 1) return;
  if (uci_pilotrix_internal_remote_validation_get()) {
    uci_pilotrix_rt_tag_tag_uid_set(uid->c_str());
    uci_pilotrix_rt_tag_tag_credit_set(static_cast<float>(a[3]->i32()));
    return;
  }
  uci_pilotrix_session_tag_uid_set(uid->c_str());
  uci_pilotrix_session_tag_credit_set(static_cast<float>(a[3]->i32()));
  pilotrix_post(event_LOCAL_AUTHORIZE);
}

const bus::Policy kTag[] = {{"tag_uid", bus::STRING},    {"tag_type", bus::INT32},
                            {"accepted", bus::BOOL},     {"tag_local_validation", bus::INT32},
                            {"tag_language", bus::INT32}, {"tag_credit", bus::INT32}};
void tag_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &msg) {
  auto a = bus::parse(msg, kTag);
  auto uid = bus_text(a[0], "tag_uid");
  LOGINFO("%s", ev.c_str());
  if (uid) LOGINFO("uid %s\n", uid_tail(*uid).c_str());
  const char *fmt[] = {nullptr, "tag_type %d\n", "accepted %d\n", "tag_local_validation %d\n", "tag_language %d\n",
                       "tag_credit %d\n"};
  for (size_t i = 1; i < 6; i++)
    if (a[i]) LOGINFO(fmt[i], static_cast<int>(a[i]->integer()));
  if (uid) uci_pilotrix_rt_tag_tag_uid_set(uid->c_str());
}

const bus::Policy kReader[] = {{"reader_warnings", bus::INT32}, {"onoff", bus::BOOL}};
void reader_warning_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &msg) {
  auto a = bus::parse(msg, kReader);
  LOGINFO("%s", ev.c_str());
  if (a[0]) LOGINFO("reader warnings %d\n", a[0]->i32());
  if (!a[1]) return;
  LOGINFO("onoff %d\n", a[1]->boolean());
  if (a[1]->boolean()) {
    warnings_add(kW20, "rfid");
    csv_save_warning(lc(), kW20, "on");
    if (!pilotrix_in(standby)) ubus_publish_warning(kW20, true);
    pilotrix_post(event_ANY_WARNING);
  } else {
    warnings_del(kW20);
    csv_save_warning(lc(), kW20, "off");
    if (!pilotrix_in(standby)) ubus_publish_warning(kW20, false);
    if (warnings_count() < 1) pilotrix_post(event_NO_WARNINGS);
  }
}

const bus::Policy kEnergy[] = {{"energy", bus::INT32}, {"computed_energy", bus::INT32}};
void energy_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kEnergy);
  if (!a[0] || !a[1]) return;
  uci_pilotrix_rt_session_energy_set(static_cast<uint32_t>(std::max(a[0]->i32(), a[1]->i32())));
}

const bus::Policy kPower[] = {{"power", bus::INT32}};
void power_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kPower);
  if (!a[0]) return;
  int64_t now = a[0]->i32(), before = static_cast<int32_t>(uci_pilotrix_rt_session_power_get());
  if (std::llabs(now - before) > 50) uci_pilotrix_rt_session_power_set(static_cast<uint32_t>(now));
}

const bus::Policy kVoltages[] = {{"v_r", bus::INT32}, {"v_s", bus::INT32}, {"v_t", bus::INT32}};
void voltages_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kVoltages);
  if (!a[0] || !a[1] || !a[2]) return;
  uci_pilotrix_rt_session_v_r_set(static_cast<uint32_t>(a[0]->i32()));
  uci_pilotrix_rt_session_v_s_set(static_cast<uint32_t>(a[1]->i32()));
  uci_pilotrix_rt_session_v_t_set(static_cast<uint32_t>(a[2]->i32()));
}

const bus::Policy kCurrents[] = {{"c_r", bus::DOUBLE}, {"c_s", bus::DOUBLE}, {"c_t", bus::DOUBLE}};
void currents_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kCurrents);
  double c[3];
  for (size_t i = 0; i < 3; i++) c[i] = a[i] ? a[i]->dbl() : 0;
  double old[3] = {uci_pilotrix_rt_session_c_r_get(), uci_pilotrix_rt_session_c_s_get(),
                   uci_pilotrix_rt_session_c_t_get()};
  bool changed = false;
  for (size_t i = 0; i < 3; i++) changed |= std::fabs(c[i] - old[i]) > 1.0;
  // The currents are stored first, so the check judges the new ones.
  uci_pilotrix_rt_session_c_r_set(static_cast<float>(c[0]));
  uci_pilotrix_rt_session_c_s_set(static_cast<float>(c[1]));
  uci_pilotrix_rt_session_c_t_set(static_cast<float>(c[2]));
  if (changed) check_overcurrent_cb();
}

// The last setpoint of a controller outside the load manager (a Modbus
// master names no sender): it stands until that controller sends another.
// -1: none.
int standing_setpoint = -1;

const bus::Policy kSmart[] = {{"amps", bus::INT32}, {"from", bus::STRING}};
void smart_current_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &msg) {
  auto a = bus::parse(msg, kSmart);
  LOGINFO("%s", ev.c_str());
  if (!a[0]) return;
  auto from = bus_text(a[1], "from");
  // The load manager sets each session's current anew; anyone else's
  // setpoint is a limit that stays in force.
  if (!from || *from != "quelmard") standing_setpoint = std::max(a[0]->i32(), 0);
  pilotrix_apply_smart_current(a[0]->i32());
}

// The start the backend link granted and no start has taken yet.
bool start_granted = false;

}  // namespace

int pilotrix_standing_setpoint() { return standing_setpoint; }

bool pilotrix_take_start_grant() {
  const bool granted = start_granted;
  start_granted = false;
  return granted;
}

void pilotrix_apply_smart_current(int amps) {
  using namespace pilotrix;
  LOGVERBOSE("smart amps %d", amps);
  int min = uci_pilotrix_internal_min_current_get();
  int smart = amps;
  if (amps < 0 || amps < min) {
    smart = 0;
    LOGVERBOSE("%d < %d smart amps 0", amps, min);
  }
  if (uci_pilotrix_session_suspended_get()) {
    smart = 0;
    LOGVERBOSE("session suspended: smart amps 0");
  }
  int proximity = uci_pilotrix_session_max_proximity_current_get();
  int max = uci_pilotrix_internal_max_current_get();
  int offered = std::min({proximity, max, smart});
  LOGINFO("max %d min %d proximity %d smart %d", max, min, proximity, smart);
  if (smart != uci_pilotrix_rt_smartcharging_max_current_get()) pilotrix_post(event_SETPOINT);
  bool new_offer = static_cast<uint32_t>(offered) != uci_pilotrix_rt_session_offered_current_get();
  uci_pilotrix_rt_session_offered_current_set(static_cast<uint32_t>(std::max(offered, 0)));
  uci_pilotrix_rt_smartcharging_max_current_set(static_cast<uint16_t>(smart));
  // The pilot follows while the vehicle may draw (0 A is 100 %): a new
  // offer, and a session's first setpoint, which is its first duty.
  bool first = session_waits_first_setpoint();
  if ((new_offer || first) && uci_pilotrix_rt_session_plugged_get() != PLUG_SCHUKO &&
      (pilotrix_in(charging) || pilotrix_in(suspended_ev))) {
    LOGINFO("new current %d", offered);
    if (offered <= 0)
      pwm_pilot_set_duty_percent(100);
    else
      pwm_pilot_set_current(static_cast<float>(offered));
    check_overcurrent_cb();
  }
  session_setpoint_applied();
  if (new_offer) {
    int phases = 0;
    for (float c : {uci_pilotrix_rt_session_c_r_get(), uci_pilotrix_rt_session_c_s_get(),
                    uci_pilotrix_rt_session_c_t_get()})
      if (static_cast<int>(c) >= 1) phases++;
    ubus_publish_offered(physical_connector_name(uci_pilotrix_session_plugged_connector_get()), offered, -1,
                         offered * phases * 230);
  }
}

namespace {

// The daemons that open sessions at the connector themselves, by the "from"
// of their authorization events.
bool session_requester(const std::string &from) {
  return from == "regfeed" || from == "paymerd" || from.find("ev") != std::string::npos;
}

const bus::Policy kAuth[] = {{"uid", bus::STRING}, {"accepted", bus::BOOL}, {"reason", bus::STRING}, {"from", bus::STRING}};
void open_authorization_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  auto a = bus::parse(msg, kAuth);
  auto uid = bus_text(a[0], "uid");
  auto reason = bus_text(a[2], "reason");
  auto from = bus_text(a[3], "from");
  if (!a[1]) return;
  LOGINFO("tag uid %s, accepted %d, reason %s\n", uid ? uid_tail(*uid).c_str() : "", a[1]->boolean(),
          reason ? reason->c_str() : "");
  if (!a[1]->boolean()) {
    start_granted = false;
    return;
  }
  if (!uid) return;
  uci_pilotrix_rt_tag_tag_uid_set(uid->c_str());
  if (from && session_requester(*from)) {
    if (uci_pilotrix_internal_remote_validation_get())
      LOGINFO("authorization from %s: its start waits for the backend link's decision", from->c_str());
    return;
  }
  start_granted = true;
}

void get_warnings_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &) {
  if (pilotrix_in(standby)) {
    LOGINFO("dont send warnings at standby state");
    return;
  }
  for (const warning_item *w = warnings_next(nullptr); w; w = warnings_next(w)) ubus_publish_warning(w->issue, true);
}

const bus::Policy kFsmWord[] = {{"fsm", bus::STRING}};
void fsm_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &msg) {
  auto a = bus::parse(msg, kFsmWord);
  auto w = bus_text(a[0], "fsm");
  if (!w) return;
  LOGINFO("%s fsm %s", ev.c_str(), w->c_str());
  if (!uci_pilotrix_internal_single_logical_connector_get()) return;
  if (*w == "available") {
    LOGINFO("a operative!");
    uci_pilotrix_internal_standby_set(false);
    uci_pilotrix_commit();
    pilotrix_post(event_OPERATIVE);
  } else if (*w == "charging" || *w == "charging_standby" || *w == "reserved") {
    LOGINFO("a standby!");
    uci_pilotrix_internal_standby_set(true);
    uci_pilotrix_commit();
    pilotrix_post(event_STANDBY);
  }
}

struct Sub {
  const char *word;
  int id = 0;
};
int start_id = 0, stop_id = 0, tag_id = 0, reader_id = 0, energy_id = 0, power_id = 0, voltages_id = 0,
    currents_id = 0, get_warnings_id = 0, fsm_id = 0;
int smart_ids[3] = {0, 0, 0};

int reg(bus::Context &ctx, const std::string &pattern, bus::EventHandler cb, const char *word) {
  int id = ctx.register_event_handler(pattern, std::move(cb));
  if (id <= 0) {
    LOGINFO("Couldn't register to %s events\n", word);
    return 0;
  }
  return id;
}

void unreg(bus::Context &ctx, int &id, const char *word) {
  if (id <= 0) return;
  if (ctx.unregister_event_handler(id) != 0) LOGINFO("Couldn't unregister to %s events\n", word);
  id = 0;
}

}  // namespace

int ubus_pilotrix_fsm_register_event_handler(bus::Context &ctx, const std::string &partner) {
  unreg(ctx, fsm_id, "fsm");
  fsm_id = reg(ctx, partner + ".fsm", fsm_event_handler_cb, "fsm");
  return fsm_id > 0 ? 0 : -1;
}

int ubus_pilotrix_fsm_unregister_event_handler(bus::Context &ctx) {
  unreg(ctx, fsm_id, "fsm");
  return 0;
}

void ubus_pilotrix_subscribe_all(bus::Context &ctx) {
  std::string host = uci_pilotrix_internal_serialnumber_get();
  const connector_names &n = connectors();
  reg(ctx, host + ".warning", warning_event_handler_cb, "warning");
  start_id = reg(ctx, "hmi.start_button", button_event_handler_cb, "start_button");
  stop_id = reg(ctx, "hmi.stop_button", button_event_handler_cb, "stop_button");
  tag_id = reg(ctx, "rfid.tag", tag_event_handler_cb, "tag");
  reader_id = reg(ctx, lc() + ".reader_warning", reader_warning_event_handler_cb, "reader_warning");
  energy_id = reg(ctx, lc() + ".energy", energy_event_handler_cb, "energy");
  power_id = reg(ctx, lc() + ".power", power_event_handler_cb, "power");
  voltages_id = reg(ctx, lc() + ".voltages", voltages_event_handler_cb, "voltages");
  currents_id = reg(ctx, lc() + ".currents", currents_event_handler_cb, "currents");
  reg(ctx, lc() + ".warning", warning_event_handler_cb, "warning");
  std::vector<std::string> outlets = n.multiple ? std::vector<std::string>{n.schuko, n.mennekes, n.scame}
                                                : std::vector<std::string>{lc()};
  for (size_t i = 0; i < outlets.size(); i++)
    smart_ids[i] = reg(ctx, outlets[i] + ".smart_current", smart_current_event_handler_cb, "smart_current");
  for (const std::string &o : outlets)
    reg(ctx, o + ".open_authorization", open_authorization_event_handler_cb, "open_authorization");
  get_warnings_id = reg(ctx, lc() + ".get_warnings", get_warnings_event_handler_cb, "get_warnings");
  if (uci_pilotrix_internal_single_logical_connector_get())
    ubus_pilotrix_fsm_register_event_handler(ctx, uci_pilotrix_rt_internal_other_lconn_get());
}

void ubus_pilotrix_unsubscribe_all(bus::Context &ctx) {
  unreg(ctx, start_id, "start_button");
  unreg(ctx, stop_id, "stop_button");
  unreg(ctx, tag_id, "tag");
  unreg(ctx, reader_id, "reader_warning");
  unreg(ctx, energy_id, "energy");
  unreg(ctx, power_id, "power");
  unreg(ctx, voltages_id, "voltages");
  unreg(ctx, currents_id, "currents");
  for (int &id : smart_ids) unreg(ctx, id, "smart_current");
  unreg(ctx, get_warnings_id, "get_warnings");
  if (uci_pilotrix_internal_single_logical_connector_get()) unreg(ctx, fsm_id, "fsm");
}
