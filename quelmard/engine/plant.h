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

#include "loop.h"

namespace quelmard {

using Triple = std::array<int32_t, 3>;
using Currents = std::array<float, 3>;

inline constexpr int32_t kNoLimit = std::numeric_limits<int32_t>::max();
inline constexpr size_t kMaxNameLength = 63;

struct ChargingPoint;
struct LogicalConnector;

// One charging-profile rule: during each period (from an occurrence of the
// cron expression plus offset, within the window from..to) the target is
// limited to amps.
struct SchRule {
  int32_t stack_level = 0;
  std::string purposes;   // "1max", "2current" or "3default"
  std::string id;         // rules of one id form a group
  std::string connector;  // logical connector; empty: the charging point
  std::string from, to;   // date-time or cron expression; empty: open
  std::string cron;
  int32_t offset = 0;
  uint8_t once = 0;  // dropped when a session on its connector ends
  int32_t amps = 0;
  int32_t power = 0;
};

// The charging-profile scheduler of a charging point.
struct Scheduler {
  std::vector<SchRule> rules;
  loop::Timeout timer;
  std::string serial;
};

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
  loop::Timeout deferred_timer;     // next edge of the deferred window
  uint8_t final_cost_sent = 0;      // the credit stop announced its final cost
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
  Scheduler scheduler;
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
  // A deferred window opened for a connector (the machine then holds the
  // next maximize pass back).
  std::function<void()> deferred_released;
  // A charging-profile limit changed (the setpoints are to follow at once).
  std::function<void()> limits_changed;
};
extern Hooks hooks;
// The calendar of the rules, deferred windows and daily statistics, in
// milliseconds since the epoch (station::now_ms() unless a test replaces
// it), and the same in whole seconds.
extern std::function<int64_t()> clock_now_ms;
time_t clock_now();
// The whole second a time in milliseconds falls in.
time_t seconds_of(int64_t ms);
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
// An AC session whose limit (of its logical connector or its charging
// point, configured or from the rules) is below the minimum AC current
// cannot draw: its charge controller suspends it.
bool session_below_minimum(const PhysicalConnector &pc);
// A session takes a share: not held back by its deferred window nor below
// the minimum. One that is not gets 0, so its share goes to the others.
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
// Brings every setpoint under the limits in force (0 for a session that no
// longer takes a share), raises none, and publishes them.
void hold_setpoints_to_limits();

// ---- charging-profile rules and deferred windows ----
// Empties the rules and lifts every limit of the charging point.
void scheduler_init(ChargingPoint &cp);
// Loads the stored rules of the charging point (bad values skipped), sorts.
void uci_scheduler_load_list(ChargingPoint &cp);
int scheduler_add_rule(ChargingPoint &cp, const SchRule &r);
// Adds the rule and its stored form (committed).
int uci_scheduler_add_rule(ChargingPoint &cp, const SchRule &r);
// Removes every rule of that id with its stored form.
int uci_scheduler_del_rule(ChargingPoint &cp, const std::string &id);
void scheduler_del_all_once(ChargingPoint &cp, const std::string &connector);
void scheduler_sort(ChargingPoint &cp);
const SchRule *scheduler_find_rule(ChargingPoint &cp, const std::string &id);
void scheduler_dump(ChargingPoint &cp);
// The stored form "%d;%s;%s;%s;%s;%s;%s;%d;%s;%d;%d".
std::string sch_rule_text(const SchRule &r);
// Parses a stored form; false for a value to skip.
bool sch_rule_parse(const std::string &text, SchRule &r);
// Evaluates the rules at t and stores the limits: the charging point's is
// the cap of its ChargePointMax profiles on the sum, each logical
// connector's that of its own profiles and those of the whole point (a
// TxProfile over a TxDefaultProfile, the highest stack level in force of
// each). Returns the seconds to the next moment a limit may change
// (kNoLimit: none).
int64_t scheduler_evaluate(ChargingPoint &cp, time_t t);
// Evaluates now and arms the scheduler's timer.
void scheduler_launch_min_timer(ChargingPoint &cp);
struct CompositePeriod {
  int32_t duration, amps, power;
};
std::vector<CompositePeriod> scheduler_get_composite_scheduler(ChargingPoint &cp, const char *lc, int32_t duration,
                                                               time_t now);
// 0 and the instant of a date-time text, or -1.
int s2datetime(const char *text, time_t *out);
// Sets the deferred flag of a logical connector from its daily window and
// arms its timer for the next edge.
void set_logicalconnector_deferred_values(LogicalConnector &lc);
void set_logicalconnector_deferred(LogicalConnector &lc, uint8_t deferred);
// Longest wait of a second-based timer before it evaluates again.
inline constexpr int64_t kMaxTimerSeconds = 86400;
// How long after a rule's moment its timer wakes.
inline constexpr int64_t kScheduleSlackMs = 5;

// ---- overload ----
PassResult negative_margin_pass();
PassResult no_min_ac_pass();
void update_slopes_by_consumption();
int add_setpoint_to_slope_n(uint8_t flag);

}  // namespace quelmard
