// The load manager's model of the installation: the plant "local", its
// charging points, their logical connectors and the physical connectors of
// each, kept in discovery order; the session list; the sharing passes.
//
// Currents are floating point A per phase r, s, t; setpoints, margins,
// limits and the plant maximum whole A (int32, truncated toward zero).
// 2147483647 stands for "no limit". The engine reads its settings through the
// package accessors and publishes through a sink; it knows no bus.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quelmard {

using Triple = std::array<int32_t, 3>;
using Currents = std::array<float, 3>;

inline constexpr int32_t kNoLimit = std::numeric_limits<int32_t>::max();
inline constexpr size_t kMaxNameLength = 63;

struct ChargingPoint;
struct LogicalConnector;

struct PhysicalConnector {
  std::string name;
  LogicalConnector *lc = nullptr;
  uint8_t plugged = 0;
  std::array<uint8_t, 3> enabled{};  // phases of the current session
  Currents currents{};
  int32_t power = 0;
  Triple setpoints{};
  Triple margins{};
  uint8_t slope = 0;  // 1: the session may ramp up
  uint8_t limited = 0;
  bool in_session = false;
};

struct LogicalConnector {
  std::string name;
  ChargingPoint *cp = nullptr;
  int uci_index = -1;
  std::vector<std::unique_ptr<PhysicalConnector>> pcs;
  Currents currents{};
  int32_t power = 0;
  Triple setpoints{};
  Triple margins{};
  uint8_t slope = 0;
  uint8_t limited = 0;
  uint8_t deferred = 0;             // held back by the deferred-charging window
  int32_t scheduler_limit = kNoLimit;  // limit of the charging-profile rules
};

struct ChargingPoint {
  std::string serial;
  int uci_index = -1;
  std::vector<std::unique_ptr<LogicalConnector>> lcs;
  Currents currents{};
  int32_t power = 0;
  Triple setpoints{};
  Triple margins{};
  uint8_t limited = 0;
  int32_t scheduler_limit = kNoLimit;  // charging-point limit of the rules
};

struct Plant {
  std::string name;
  int32_t max_current = 0;
  std::vector<std::unique_ptr<ChargingPoint>> cps;
  std::unordered_map<std::string, ChargingPoint *> index;
  Currents currents{};
  Currents external{-1.0f, -1.0f, -1.0f};
  int32_t power = 0;
  Triple setpoints{};
  Triple margins{};
};

// The plant and the session list (newest session first).
extern Plant local;
extern std::vector<PhysicalConnector *> sessions;

// ---- hooks to the rest of the daemon (all may stay empty) ----
struct Hooks {
  // Publishes "<publisher>.smart_current" with amps.
  std::function<void(const std::string &publisher, int32_t amps)> publish;
  // Sets the deferred state of a logical connector for a new session.
  std::function<void(LogicalConnector &)> new_session_deferred;
  // A session ended: cancels the logical connector's deferred-window timer.
  std::function<void(LogicalConnector &)> session_ended;
};
extern Hooks hooks;
// Name of the physical connector of the newest session.
extern std::string last_new_session;

// ---- arithmetic ----
int32_t sat32(int64_t v);
// Truncation toward zero, saturated (NaN gives 0).
int32_t trunc32(double v);

// ---- model (creation, look-up) ----
// Empties the plant, names it and takes the maximum from max_plant_current.
void plant_init(const char *name);
ChargingPoint *add_chargingpoint(const std::string &serial);
// 0, or -1 when the parent is unknown.
int add_logicalconnector(const std::string &serial, const std::string &lc);
int add_physicalconnector(const std::string &serial, const std::string &lc, const std::string &pc);
// Drops a charging point found by discovery that cannot be configured.
void remove_chargingpoint(const std::string &serial);
ChargingPoint *find_chargingpoint(const std::string &serial);
LogicalConnector *find_logicalconnector(const std::string &serial, const std::string &lc);
PhysicalConnector *find_physicalconnector(const std::string &serial, const std::string &lc,
                                          const std::string &pc);
PhysicalConnector *find_logicalconnector_of_physicalconnector(const std::string &serial,
                                                              const std::string &pc);
PhysicalConnector *get_plugged_physicalconnector(const std::string &serial, const std::string &lc);
int count_chargingpoints();
void plant_dump();
bool external_meter_present();

// Setpoints of a session, mirrored into its logical connector, then the
// charging point's sums refreshed.
void set_session_setpoints(PhysicalConnector &pc, const Triple &v);
// "<serial>.<pc>"
std::string session_name(const PhysicalConnector &pc);

// ---- configuration read by the passes ----
int32_t min_ac();
// min(max_current of the section, charging-profile limit), never below 0.
int32_t lc_limit(const LogicalConnector &lc);
int32_t cp_limit(const ChargingPoint &cp);

// ---- margins and sums ----
void update_physicalconnector_margins(PhysicalConnector &pc);
void update_logicalconnector_margins(LogicalConnector &lc);
void update_chargingpoint_margins(ChargingPoint &cp);
void update_chargingpoint_currents(ChargingPoint &cp);
void update_chargingpoint_power(ChargingPoint &cp);
void update_chargingpoint_setpoints(ChargingPoint &cp);
void update_plant_currents();
void update_plant_power();
void update_plant_setpoints();
void update_plant_margins();
void update_plant_margins_based_on_setpoints();
void update_plant_margins_to_setpoints(Triple &out);
void get_plant_max_currents_available(Triple &out);

// ---- sessions ----
bool is_dc_priority_connector(const std::string &name);
bool session_active(const PhysicalConnector &pc);
void session_add_new_session(PhysicalConnector &pc);
int session_del_session(PhysicalConnector &pc);
PhysicalConnector *session_find(const std::string &serial, const std::string &lc, const char *pc);
void session_dump();
void session_set_slopes_by_deferred();
void update_margins_and_slopes();
int32_t min_enabled_phase_margin(const Triple &m, const std::array<uint8_t, 3> &en);
int session_count();
int session_count_active();
int session_count_dc_priority();
int session_count_non_priority();
int session_count_dc_priority_slope_up();
int session_count_non_priority_slope_up();
int session_count_phase_r();
int session_count_phase_s();
int session_count_phase_t();
bool phase_r_only(const std::array<uint8_t, 3> &en);
bool phase_s_only(const std::array<uint8_t, 3> &en);
bool phase_t_only(const std::array<uint8_t, 3> &en);

// ---- distribution ----
// What a pass asks of the state machine.
struct PassResult {
  bool negative_margin = false;  // post NEGATIVE_MARGIN
  bool no_min_ac = false;        // post NO_MIN_AC
  bool positive_margin = false;  // post POSITIVE_MARGIN
  bool exit_process = false;     // end the process with -1
  int rearm_ms = -1;             // re-arm the pass's timer (-1: not)
};

void new_session_update_local_setpoints_dc_prios();
// The maximize pass; deferred_pending selects the 20000 ms re-arm (and is
// cleared).
PassResult maximize_pass(bool &deferred_pending);
void ceil_setpoints_to_currents_consumed();
void update_setpoints_dc_prios_slope_ups();
void update_setpoints_non_prios_nonslopes_nonlimited();
// True when NO_MIN_AC is to be posted.
bool check_non_useful_setpoints();
int32_t published_amps(const Triple &s);
void publish_one_setpoint(PhysicalConnector &pc);
void publish_all_setpoints();

// The sequence of the state new_session (with or without the plant margins).
void new_session_pass(bool update_margins);

// ---- limits ----
void clear_limited_flags();
void apply_limits_lc();
void apply_limits_cp();
void cp_set_down_sessions(ChargingPoint &cp, Triple &takeout, int ignore_consumption, int keep_minimum);

// ---- overload ----
PassResult negative_margin_pass();
PassResult no_min_ac_pass();
void update_slopes_by_consumption();
int add_setpoint_to_slope_n(uint8_t flag);

}  // namespace quelmard
