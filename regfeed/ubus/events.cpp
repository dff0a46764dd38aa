// Events of the other daemons written into the register map, and the
// restart rule of "ubus.object.add".
#include <algorithm>
#include <cctype>
#include <string>

#include "cptable.h"
#include "log.h"
#include "loop.h"
#include "modbusmap.h"
#include "root.h"
#include "ubus_regfeed.h"
#include "updates.h"

namespace regfeed {

namespace {

using Fields = std::vector<std::optional<bus::Attr>>;

// The cast to unsigned char matters: std::toupper is undefined for a negative char, which a byte
// above 127 is where char is signed.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char &c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Connector number of the publisher's logical connector (its first physical
// connector); -1 when unresolved, or slot 0 when unresolved_is_zero.
int publisher_connector(const std::string &event, bool unresolved_is_zero, int *lc_out = nullptr) {
  // A publisher under a charging point other than 0 counts as unresolved, the same as one with a
  // negative logical connector.
  Publisher p = resolve_publisher(event);
  int lc = p.cp == 0 ? p.lc : -1;
  if (lc < 0) {
    // This return leaves *lc_out untouched, so callers set their lc to -1 first and can tell from
    // it that nothing was resolved.
    if (!unresolved_is_zero) return -1;
    lc = 0;
  }
  // Written before the connector number is looked up, so a caller holds a usable lc whatever
  // number comes back.
  if (lc_out) *lc_out = lc;
  return F_Interface_order_Set_Input_Reg_outlet(lc);
}

// Acknowledgement on every physical connector of a logical connector.
void ack_lconn(int lc, uint16_t code) {
  ChargingPoint *cp = cp_table_get(0);
  if (lc < 0 || lc >= kMaxLcs) return;
  const LogicalConnector &l = cp->lcs[static_cast<size_t>(lc)];
  // The walk is bounded by both the configured count and the array size. The holding-register
  // number is looked up per physical connector, whereas publisher_connector gives one
  // input-register number for the whole logical connector.
  for (int p = 0; p < l.pc_count && p < kMaxPcs; ++p) {
    int n = F_Interface_order_Set_Holding_Reg_outlet(lc, p);
    modbusmap_ack(n, code);
  }
}

// Ends the master's session on every physical connector of lc. An lc out of range does nothing, so
// callers may pass an unresolved -1.
void clear_master_sessions(int lc) {
  ChargingPoint *cp = cp_table_get(0);
  if (lc < 0 || lc >= kMaxLcs) return;
  const LogicalConnector &l = cp->lcs[static_cast<size_t>(lc)];
  for (int p = 0; p < l.pc_count && p < kMaxPcs; ++p)
    master_session_clear(F_Interface_order_Set_Holding_Reg_outlet(lc, p));
}

// The master's start on a physical connector of lc that the backend link
// decides: while it does (and after a grant, until the controller starts
// again) the backend link holds the controller back, and the controller's
// "available" or "waiting unplug" keeps the order and the master's
// session. True when the word is taken so (its status written alone).
bool master_start_held(int lc, const std::string &word) {
  ChargingPoint *cp = cp_table_get(0);
  if (lc < 0 || lc >= kMaxLcs) return false;
  const LogicalConnector &l = cp->lcs[static_cast<size_t>(lc)];
  // One held physical connector is enough: the caller then skips its acknowledgements and session
  // clearing for the whole logical connector.
  bool held = false;
  for (int p = 0; p < l.pc_count && p < kMaxPcs; ++p) {
    int n = F_Interface_order_Set_Holding_Reg_outlet(lc, p);
    master_decision d = master_decision_of(n);
    if (d == master_decision::none) continue;
    // The decision itself stays as it is here, so a later "available" is held again until another
    // word or the backend link ends it.
    if (word == "available" || word == "waiting unplug") {
      LOGINFO("%s while the backend link decides the master's start of connector %d: order kept", word.c_str(), n);
      held = true;
    } else if (word == "faulted" || word == "standby" ||
               (d == master_decision::granted && (word == "waiting plug" || word == "charging"))) {
      // Started again once granted, or out of service.
      master_decision_set(n, master_decision::none);
    }
  }
  // Still false where a decision was only dropped above, so that same word then gets its normal
  // acknowledgement. While the decision is pending, "charging" and "waiting plug" neither hold nor
  // drop it; only after a grant do they end it.
  return held;
}

// Turns the controller's state word into a status, then into acknowledgements of the master's
// order. The status goes to the one input connector n, the acknowledgements to every physical
// connector of lc.
void fsm_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  static constexpr bus::Policy policy[] = {{"fsm", bus::STRING}};
  Fields f = bus::parse(msg, policy);
  if (!f[0]) return;
  std::string word(f[0]->str());
  int lc = -1;
  int n = publisher_connector(event, false, &lc);
  // Gives up only when the logical connector is unknown too.
  if (n < 0 && lc < 0) return;
  int code = status_code(word);
  // A word without a status code stops here, before the status, a pending decision or an order is
  // touched.
  if (code == 0) return;
  // Written ahead of the hold test, so the master reads the true status even while its order and
  // session are being kept.
  modbusmap_set_status(static_cast<uint16_t>(code), n);
  if (master_start_held(lc, word)) return;
  if (word == "available") {
    ack_lconn(lc, 14);
    // Only "available" clears the uid. "waiting unplug" and "faulted" also end the sessions below,
    // but leave the uid readable.
    modbusmap_clear_uid(n);
    clear_master_sessions(lc);
  } else if (word == "charging" || word == "waiting plug") {
    ack_lconn(lc, 4);
  } else if (word == "waiting unplug" || word == "faulted") {
    if (word == "faulted") LOGINFO("Faulted fsm set in outlet: %d", n);
    ack_lconn(lc, 14);
    clear_master_sessions(lc);
  } else if (word == "standby") {
    ack_lconn(lc, 17);
  }
}

// Physical connectors of a logical connector whose order register reads
// `code`, each given to fn.
template <class F>
void each_pconn_with_order(int lc, uint16_t code, F fn) {
  ChargingPoint *cp = cp_table_get(0);
  if (lc < 0 || lc >= kMaxLcs) return;
  const LogicalConnector &l = cp->lcs[static_cast<size_t>(lc)];
  for (int p = 0; p < l.pc_count && p < kMaxPcs; ++p) {
    int n = F_Interface_order_Set_Holding_Reg_outlet(lc, p);
    // The order is read at each connector's turn and not collected beforehand, so if fn changes
    // the order of a later connector of the same lc, that one is judged by its new value.
    if (modbusmap_order_get(n) == code) fn(n);
  }
}

// Stores the uid for the publisher's connector. "NONRFID" is stored like any other uid, but first
// puts the connectors whose order reads 4 into standby.
void uid_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"uid", bus::STRING}};
  Fields f = bus::parse(msg, policy);
  if (!f[0]) return;
  LOGINFO("uid %s\n", std::string(f[0]->str()).c_str());
  // Upper-cased before the comparison below, so "nonrfid" matches here as well; the
  // close_authorization handler compares the text exactly as received.
  std::string uid = upper(f[0]->str());
  LOGINFO("toupper uid: %s", uid.c_str());
  int lc = -1;
  int n = publisher_connector(event, false, &lc);
  if (n < 0) return;
  if (uid == "NONRFID") {
    each_pconn_with_order(lc, 4, [](int c) {
      LOGINFO("set hold standby, close auth");
      F_Commun_Standby(c);
    });
  }
  F_Modbusmap_Set_UID_dir(uid, n);
}

// A number of any numeric type (a JSON tool sends 12 as an integer).
std::optional<double> number(const std::optional<bus::Attr> &a) {
  // A missing field or a type not listed here gives nullopt, which callers use to fall back to
  // another field or to leave a register alone. Policies that declare a field UNSPEC rely on this
  // function for the type test.
  if (!a) return std::nullopt;
  if (a->type == bus::DOUBLE) return a->dbl();
  if (a->type == bus::INT32 || a->type == bus::INT64 || a->type == bus::INT16 || a->type == bus::INT8)
    return static_cast<double>(a->integer());
  return std::nullopt;
}

// Tests the start of the event name, which is the connector name it was registered under; the
// match is case-sensitive.
bool model_7j_7h(std::string_view event) { return event.starts_with("7J") || event.starts_with("7H"); }

// The backend link's decision on the master's start of the logical
// connector lc: a grant waits for the controller to start again; a refusal
// stops the master's session (the master reads it stopped).
void master_start_decided(int lc, bool accepted) {
  ChargingPoint *cp = cp_table_get(0);
  if (lc < 0 || lc >= kMaxLcs) return;
  const LogicalConnector &l = cp->lcs[static_cast<size_t>(lc)];
  // Collects refusals so that the acknowledgement and session clearing, which cover the whole
  // logical connector, run once after the loop.
  bool refused = false;
  for (int p = 0; p < l.pc_count && p < kMaxPcs; ++p) {
    int n = F_Interface_order_Set_Holding_Reg_outlet(lc, p);
    // Only a pending decision can be settled. A repeated event finds granted or none and changes
    // nothing, and a refusal that follows a grant is ignored.
    if (master_decision_of(n) != master_decision::deciding) continue;
    LOGINFO("the backend link %s the master's start of connector %d", accepted ? "grants" : "refuses", n);
    master_decision_set(n, accepted ? master_decision::granted : master_decision::none);
    if (!accepted) {
      modbusmap_clear_uid(n);
      refused = true;
    }
  }
  if (!refused) return;
  // Reaches all physical connectors of lc, including those that had no decision pending.
  ack_lconn(lc, 14);
  clear_master_sessions(lc);
}

// The physical connector named by an event's publisher.
bool publisher_pconn(const std::string &event, int &lc, int &pc) {
  // The name ends at the first dot from index 13 on; a dot at index 12, right after a 12-character
  // serial, belongs to it. For "AAAAAAAAAAAA.1.plugged" the dots are at 12 and 14, so the name is
  // "AAAAAAAAAAAA.1". With no such dot the whole event is taken as the name.
  size_t end = event.size() > 13 ? event.find('.', 13) : std::string::npos;
  std::string name = end == std::string::npos ? event : event.substr(0, end);
  return cp_table_find_pc(0, name, lc, pc);
}

// The order here fixes the indexes used by both authorization handlers: f[0] is uid, f[1]
// accepted, f[2] from.
constexpr bus::Policy kAuthorizationPolicy[] = {{"uid", bus::STRING}, {"accepted", bus::BOOL}, {"from", bus::STRING}};

// An authorization event of the backend link: its decision on a master's
// start (each the same however often it comes).
void backend_decision(const std::string &event, const Fields &f) {
  // Without "accepted" there is no decision at all: a missing field must not be taken for a
  // refusal, which would stop the master's session.
  if (!f[1] || !f[2] || f[2]->str() != "talvend") return;
  int lc = -1;
  publisher_connector(event, false, &lc);
  // The publisher may be a physical connector that does not resolve as a logical one. Its name
  // then supplies lc; pc is not used, as the decision is applied to every pending connector of lc.
  if (lc < 0) {
    int pc = -1;
    if (!publisher_pconn(event, lc, pc)) return;
  }
  master_start_decided(lc, f[1]->boolean());
}

// The backend link's authorization events to a physical connector.
void pconn_authorization_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  // Needs no uid and stores none, unlike the handler for a logical connector's open_authorization.
  backend_decision(event, bus::parse(msg, kAuthorizationPolicy));
}

void open_authorization_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  Fields f = bus::parse(msg, kAuthorizationPolicy);
  // An event without a uid ends here, so it does not reach backend_decision either.
  if (!f[0]) return;
  std::string uid = upper(f[0]->str());
  LOGINFO("toupper uid: %s", uid.c_str());
  bool accepted = f[1] && f[1]->boolean();
  LOGINFO("accepted %d\n", accepted ? 1 : 0);
  // Must come before the test of accepted, because a refusal has to reach the pending start too.
  backend_decision(event, f);
  // Only an accepted uid from a publisher named 7J or 7H is stored from this event.
  if (!accepted || !model_7j_7h(event)) return;
  int n = publisher_connector(event, false);
  if (n >= 0) F_Modbusmap_Set_UID_dir(uid, n);
}

// Acts only on the exact text "NONRFID": if a physical connector's order reads 18 or 4, the whole
// logical connector is acknowledged with 14. Other uids change nothing.
void close_authorization_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  static constexpr bus::Policy policy[] = {{"uid", bus::STRING}};
  Fields f = bus::parse(msg, policy);
  if (!f[0] || f[0]->str() != "NONRFID") return;
  int lc = -1;
  if (publisher_connector(event, false, &lc) < 0) return;
  // The callback ignores the connector number it is given and acknowledges all of lc, so one match
  // is enough to affect its siblings.
  each_pconn_with_order(lc, 18, [lc](int) {
    LOGINFO("set hold standby");
    ack_lconn(lc, 14);
  });
  each_pconn_with_order(lc, 4, [lc](int) {
    LOGINFO("set hold standby, was charging");
    ack_lconn(lc, 14);
  });
}


// Records the plug state of one physical connector. Plugging in acknowledges 18 on that connector
// alone; unplugging acknowledges 14 on the whole logical connector, and only if this connector's
// order still reads 18, so an order of 4, for example, stays as it is.
void plugged_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"connector", bus::BOOL}};
  Fields f = bus::parse(msg, policy);
  if (!f[0]) return;
  int lc, pc;
  // lc and pc are uninitialised until the lookup succeeds, so nothing may read them before this
  // test.
  if (!publisher_pconn(event, lc, pc)) return;
  int n = F_Interface_order_Set_Holding_Reg_outlet(lc, pc);
  LOGINFO("connector %d\n", n);
  bool plugged = f[0]->boolean();
  pc_set_plugged(lc, pc, plugged);
  if (plugged) {
    smart_current_plugged();
    LOGINFO("set selected conn");
    modbusmap_ack(n, 18);
  } else if (modbusmap_order_get(n) == 18) {
    LOGINFO("set hold standby");
    ack_lconn(lc, 14);
  }
}

// The connector comes from the message and not from the event name, which is the same for all
// connectors. An unknown name is ignored.
void selected_connector_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"connector", bus::STRING}};
  Fields f = bus::parse(msg, policy);
  if (!f[0]) return;
  std::string name(f[0]->str());
  LOGINFO("connector %s\n", name.c_str());
  int lc, pc;
  if (cp_table_find_pc(0, name, lc, pc)) modbusmap_ack(F_Interface_order_Set_Holding_Reg_outlet(lc, pc), 18);
}

void cost_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"cost", bus::UNSPEC}, {"final_cost", bus::UNSPEC}};
  Fields f = bus::parse(msg, policy);
  // final_cost wins over cost, and with neither the cost is 0. For example, cost 12 with
  // final_cost 15 gives 15, an integer cost 12 alone gives 12.0, and an empty message writes 0.
  double cost = number(f[1]).value_or(number(f[0]).value_or(0));
  LOGINFO("received cost: %f", cost);
  // An unresolved publisher is booked on logical connector 0 instead of being dropped; energy and
  // power do the same.
  Modbusmap_set_Accumu_Cost_Calculated(cost, publisher_connector(event, true));
  modbusmap_update_crc();
}

void energy_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"computed_energy", bus::INT32}, {"mid_energy", bus::INT32}};
  Fields f = bus::parse(msg, policy);
  int n = publisher_connector(event, true);
  // The two counters are independent: a message with only one of them leaves the other as it was.
  if (f[0]) modbusmap_set_energy(static_cast<uint32_t>(f[0]->i32()), n);
  if (f[1]) modbusmap_set_energy2(static_cast<uint32_t>(f[1]->i32()), n);
  modbusmap_update_crc();
}

void power_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"power", bus::INT32}};
  Fields f = bus::parse(msg, policy);
  if (f[0]) modbusmap_set_power(f[0]->i32(), publisher_connector(event, true));
}

void currents_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"c_r", bus::UNSPEC}, {"c_s", bus::UNSPEC}, {"c_t", bus::UNSPEC}};
  Fields f = bus::parse(msg, policy);
  // Here an unresolved publisher is dropped, so its currents cannot land on logical connector 0.
  int n = publisher_connector(event, false);
  if (n < 0) return;
  for (size_t i = 0; i < 3; ++i)
    if (auto v = number(f[i])) modbusmap_set_current(static_cast<int>(i), static_cast<float>(*v), n);
}

void voltages_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"v_r", bus::INT32}, {"v_s", bus::INT32}, {"v_t", bus::INT32}};
  Fields f = bus::parse(msg, policy);
  int n = publisher_connector(event, false);
  // Only connectors 1 and 2 have a voltage table. Any other number, including the -1 of an
  // unresolved publisher, leaves table null and the event is ignored. A phase missing from the
  // message keeps its last value.
  std::array<int32_t, 3> *table = n == 1 ? &V_outlet0 : n == 2 ? &V_outlet1 : nullptr;
  if (!table) return;
  for (size_t i = 0; i < 3; ++i)
    if (f[i]) (*table)[i] = f[i]->i32();
}

void soc_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"percent", bus::INT32}};
  Fields f = bus::parse(msg, policy);
  LOGINFO("%s\n", event.c_str());
  if (!f[0]) return;
  LOGINFO("percent %d\n", f[0]->i32());
  int n = publisher_connector(event, false);
  if (n >= 0) modbusmap_set_soc(static_cast<uint16_t>(f[0]->i32()), n);
}

// Plant-wide values, so no connector is resolved; the field's position, 0 to 2, is the phase
// index. Phases missing from the message are not written.
void power_consumption_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"w_r", bus::INT32}, {"w_s", bus::INT32}, {"w_t", bus::INT32}};
  Fields f = bus::parse(msg, policy);
  for (size_t i = 0; i < 3; ++i)
    if (f[i]) Modbusmap_set_plant_power(static_cast<int>(i), f[i]->i32());
}

// Only logs the tag; no register or session changes. The string made by upper lives until the end
// of the full expression, so its c_str() is valid during the call.
void tag_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {
      {"tag_uid", bus::STRING}, {"tag_type", bus::INT32}, {"accepted", bus::BOOL}};
  Fields f = bus::parse(msg, policy);
  LOGINFO("%s", event.c_str());
  LOGINFO("tag_uid %s", f[0] ? upper(f[0]->str()).c_str() : "");
  LOGINFO("tag_type %d", f[1] ? f[1]->i32() : 0);
  LOGINFO("accepted %d", f[2] && f[2]->boolean() ? 1 : 0);
}

void ubusobjectadd_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  static constexpr bus::Policy policy[] = {{"path", bus::STRING}};
  Fields f = bus::parse(msg, policy);
  if (!f[0]) return;
  std::string path(f[0]->str());
  if (!path.starts_with("7") || path.starts_with("7M")) return;
  // The first 12 characters of the path are taken as the serial and compared with this station's
  // host name.
  std::string sn = path.substr(0, 12);
  std::string host = station::hostname();
  // A host whose name starts with 0T4 or 0T3 accepts objects of any serial; other hosts react only
  // to their own.
  if (sn != host && !host.starts_with("0T4") && !host.starts_with("0T3")) return;
  int index = cp_table_find_by_serial(sn);
  // Only a serial found at an index above 0 stops here. Index 0 goes on to the restart, as does a
  // negative result.
  if (index > 0) return;
  LOGINFO("sn %s cp index %d path %s", sn.c_str(), index, path.c_str());
  LOGINFO("new chargingpoint or logical connector -> discover whole plant again, be simple");
  // The loop ends and the process exits with status 0.
  loop::end();
}

// A failed registration is logged and not returned, so the remaining handlers are still
// registered.
void add(const std::string &pattern, bus::EventHandler cb, const char *what) {
  if (ubus().register_event_handler(pattern, std::move(cb)) < 0) LOGERR("Couldn't register to %s events\n", what);
}

}  // namespace

void register_installation_handlers() {
  add("hmi.selected_connector", selected_connector_event_handler_cb, "selected_connector");
  add("plant.power_consumption", power_consumption_event_handler_cb, "power_consumption");
  add("ubus.object.add", ubusobjectadd_event_handler_cb, "ubus.object.add");
  add("rfid.tag", tag_event_handler_cb, "tag");
}

// Each pattern is the connector's name plus a suffix, and the handlers work out the connector
// again from the event name they receive, so name must be one the table can resolve.
void register_lconn_handlers(const std::string &name) {
  LOGINFO("register ubus event fsm");
  add(name + ".fsm", fsm_event_handler_cb, "fsm");
  LOGINFO("register ubus event energy");
  add(name + ".energy", energy_event_handler_cb, "energy");
  LOGINFO("register ubus event power");
  add(name + ".power", power_event_handler_cb, "power");
  LOGINFO("register ubus event currents");
  add(name + ".currents", currents_event_handler_cb, "currents");
  LOGINFO("register ubus event plugged");
  add(name + ".plugged", plugged_event_handler_cb, "plugged");
  add(name + ".cost", cost_event_handler_cb, "cost");
  add(name + ".soc", soc_event_handler_cb, "soc");
  add(name + ".voltages", voltages_event_handler_cb, "voltages");
  add(name + ".uid", uid_event_handler_cb, "uid");
  add(name + ".open_authorization", open_authorization_event_handler_cb, "open_authorization");
  add(name + ".close_authorization", close_authorization_event_handler_cb, "close_authorization");
}

// Shares most handlers with the logical connectors but registers no power, uid or
// close_authorization. Its open_authorization goes to a handler that only passes on the backend
// link's decision.
void register_pconn_handlers(const std::string &name) {
  LOGINFO("register ubus event fsm");
  add(name + ".fsm", fsm_event_handler_cb, "fsm");
  LOGINFO("register ubus event energy");
  add(name + ".energy", energy_event_handler_cb, "energy");
  LOGINFO("register ubus event currents");
  add(name + ".currents", currents_event_handler_cb, "currents");
  LOGINFO("register ubus event plugged");
  add(name + ".plugged", plugged_event_handler_cb, "plugged");
  add(name + ".cost", cost_event_handler_cb, "cost");
  add(name + ".soc", soc_event_handler_cb, "soc");
  add(name + ".voltages", voltages_event_handler_cb, "voltages");
  add(name + ".open_authorization", pconn_authorization_event_handler_cb, "open_authorization");
}

}  // namespace regfeed
