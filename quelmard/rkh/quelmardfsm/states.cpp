// The states of quelmardfsm (one block per state).
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"

namespace quelmard {

// ---- init ----
static void entry_init(hsm::Machine &m) {
  LOGINFO("entry init");
  rkh_tmr_start(&static_cast<QuelmardFsm &>(m).state_timer, &m, kInitMs);
}
static void exit_init(hsm::Machine &m) { rkh_tmr_stop(&static_cast<QuelmardFsm &>(m).state_timer); }
static constexpr hsm::Row init_rows[] = {{TIMEOUT_STATE, hsm::always, hsm::no_action, &discovery}};
constinit const hsm::State init = {.name = "init", .entry = entry_init, .exit = exit_init, .rows = init_rows};

// ---- discovery ----
static void entry_discovery(hsm::Machine &) {
  LOGINFO("entry discovery");
  g_quelmard.discovery_timer.cb = discovery_timeout_cb;
  g_quelmard.discovery_timer.set(kDiscoverySettleMs);
  check_discovery();
}
static void exit_discovery(hsm::Machine &) { g_quelmard.discovery_timer.cancel(); }
static constexpr hsm::Row discovery_rows[] = {
    {N_CHARGING_POINTS, hsm::always, hsm::no_action, &init_charging_points}};
constinit const hsm::State discovery = {
    .name = "discovery", .entry = entry_discovery, .exit = exit_discovery, .rows = discovery_rows};

// ---- init_charging_points ----
static void entry_init_charging_points_state(hsm::Machine &) { entry_init_charging_points(); }
static void exit_init_charging_points(hsm::Machine &) { LOGINFO("exit init_charging_points"); }
static constexpr hsm::Row init_charging_points_rows[] = {
    {ALL_CHARGING_POINTS_CONFIGURED, hsm::always, hsm::no_action, &chasing_charging_points}};
constinit const hsm::State init_charging_points = {.name = "init_charging_points",
                                                   .entry = entry_init_charging_points_state,
                                                   .exit = exit_init_charging_points,
                                                   .rows = init_charging_points_rows};

// ---- chasing_charging_points (composite) ----
static void entry_chasing_charging_points(hsm::Machine &) {
  LOGINFO("entry chasing_charging_points");
  send_plant_current_event(local.max_current);
}
static void exit_chasing_charging_points(hsm::Machine &) { LOGINFO("exit chasing_charging_points"); }
static constexpr hsm::Row chasing_rows[] = {
    {RX_LC_PC_SETPOINT, hsm::always, hsm::no_action, &external_smartcharging}};
constinit const hsm::State chasing_charging_points = {.name = "chasing_charging_points",
                                                      .kind = hsm::Kind::composite,
                                                      .initial = &maximize_power_consumption,
                                                      .entry = entry_chasing_charging_points,
                                                      .exit = exit_chasing_charging_points,
                                                      .rows = chasing_rows};

// ---- maximize_power_consumption ----
static void entry_maximize_power_consumption(hsm::Machine &) {
  LOGWARN("entry maximize_power_consumption");
  restart_maximize_timer(1);
}
static void exit_maximize_power_consumption(hsm::Machine &) { maximize_timer.cancel(); }
static constexpr hsm::Row maximize_rows[] = {
    {NEGATIVE_MARGIN, hsm::always, hsm::no_action, &negative_margin},
    {NO_MIN_AC, hsm::always, hsm::no_action, &no_min_ac},
    {NEW_SESSION, hsm::always, hsm::no_action, &new_session},
};
constinit const hsm::State maximize_power_consumption = {.name = "maximize_power_consumption",
                                                         .parent = &chasing_charging_points,
                                                         .entry = entry_maximize_power_consumption,
                                                         .exit = exit_maximize_power_consumption,
                                                         .rows = maximize_rows};

// ---- negative_margin ----
static void entry_negative_margin(hsm::Machine &) {
  LOGWARN("entry negative_margin");
  negative_margin_timer.cb = update_setpoints_at_negative_margin_cb;
  negative_margin_timer.set(1);
}
static void exit_negative_margin(hsm::Machine &) { negative_margin_timer.cancel(); }
static constexpr hsm::Row negative_margin_rows[] = {
    {POSITIVE_MARGIN, hsm::always, hsm::no_action, &maximize_power_consumption},
    {NEGATIVE_MARGIN, hsm::always, hsm::no_action, hsm::internal},
    {NEW_SESSION, hsm::always, hsm::no_action, &new_session},
    {NO_MIN_AC, hsm::always, hsm::no_action, &no_min_ac},
};
constinit const hsm::State negative_margin = {.name = "negative_margin",
                                              .parent = &chasing_charging_points,
                                              .entry = entry_negative_margin,
                                              .exit = exit_negative_margin,
                                              .rows = negative_margin_rows};

// ---- new_session ----
static void entry_new_session(hsm::Machine &) {
  LOGWARN("entry new_session");
  new_session_pass(true);
  new_session_timer.cb = update_setpoints_at_new_cb;
  new_session_timer.set(kNewSessionMs);
}
static void exit_new_session(hsm::Machine &) { new_session_timer.cancel(); }
static constexpr hsm::Row new_session_rows[] = {
    {STABILIZED_POWER_CONSUMPTION, hsm::always, hsm::no_action, &maximize_power_consumption},
    {NEW_CHARGING_PROFILE, hsm::always, hsm::no_action, &maximize_power_consumption},
    {NEGATIVE_MARGIN, hsm::always, hsm::no_action, &negative_margin},
    {NEW_SESSION, hsm::always, add_new_session, hsm::internal},
};
constinit const hsm::State new_session = {.name = "new_session",
                                          .parent = &chasing_charging_points,
                                          .entry = entry_new_session,
                                          .exit = exit_new_session,
                                          .rows = new_session_rows};

// ---- no_min_ac ----
static void entry_no_min_ac(hsm::Machine &) {
  LOGWARN("entry no_min_ac");
  no_min_ac_timer.cb = update_setpoints_at_no_min_ac_cb;
  no_min_ac_timer.set(1);
}
static void exit_no_min_ac(hsm::Machine &) { no_min_ac_timer.cancel(); }
static constexpr hsm::Row no_min_ac_rows[] = {
    {POSITIVE_MARGIN, hsm::always, hsm::no_action, &maximize_power_consumption},
    {NEW_SESSION, hsm::always, hsm::no_action, &new_session},
    {NEGATIVE_MARGIN, hsm::always, hsm::no_action, hsm::internal},
};
constinit const hsm::State no_min_ac = {.name = "no_min_ac",
                                        .parent = &chasing_charging_points,
                                        .entry = entry_no_min_ac,
                                        .exit = exit_no_min_ac,
                                        .rows = no_min_ac_rows};

// ---- external_smartcharging ----
static void entry_external_smartcharging(hsm::Machine &) { LOGWARN("entry external_smartcharging"); }
static void exit_external_smartcharging(hsm::Machine &) { LOGWARN("exit external_smartcharging"); }
constinit const hsm::State external_smartcharging = {.name = "external_smartcharging",
                                                     .entry = entry_external_smartcharging,
                                                     .exit = exit_external_smartcharging};

}  // namespace quelmard
