// The load manager's configuration package "quelmard" (/etc/config) and its
// run-time twin "quelmard_rt" (/tmp/.config): three and two fixed sections,
// and up to 128 connector sections in each, one slot number addressing a
// connector in both (the sections are always added to both together).
#pragma once

#include <string>
#include <vector>

#include "ucipkg.h"

// Connector sections per package.
inline constexpr int kQuelmardSlots = 128;

#define UCI_QUELMARD_INTERNAL(X, P, S)                                          \
  X(P, S, enabled, u8, 0, 1, 0)                                                 \
  X(P, S, fuel_station_cost_algorithm, bool, 0, false, 0)

#define UCI_QUELMARD_HW(X, P, S)                                                \
  X(P, S, max_current_schuko, int, 0, 10, 0)                                    \
  X(P, S, min_current_schuko, int, 0, 0, 0)                                     \
  X(P, S, max_current_mennekes, int, 0, 63, 0)                                  \
  X(P, S, min_current_mennekes, int, 0, 6, 0)                                   \
  X(P, S, min_current_ac, int, 0, 9, 0)

#define UCI_QUELMARD_PLANT(X, P, S)                                             \
  X(P, S, max_plant_current, int, 0, 0, 0)                                      \
  X(P, S, just_external_loads, bool, 0, false, 0)

// max_current and rst have defaults that depend on the section's name: the
// add function loads them itself.
#define UCI_QUELMARD_CONNECTOR(X, P, S)                                         \
  X(P, S, max_current, int, 0, 63, ucipkg::F_NOLOAD)                            \
  X(P, S, rst, string, 64, "rst", ucipkg::F_NOLOAD)                             \
  X(P, S, close_session_percent, int, 0, 99, 0)                                 \
  X(P, S, start_deferred, string, 64, "--:--:--", 0)                            \
  X(P, S, finish_deferred, string, 64, "--:--:--", 0)                           \
  X(P, S, energy_price, float, 0, -1.0f, 0)                                     \
  X(P, S, credit, float, 0, -1.0f, 0)

#define UCI_QUELMARD_RT_INTERNAL(X, P, S)                                       \
  X(P, S, up_time_since, int, 0, 0, 0)                                          \
  X(P, S, chargingpoints, u8, 0, 0, 0)                                          \
  X(P, S, logical_connectors, u8, 0, 0, 0)

#define UCI_QUELMARD_RT_STATS(X, P, S) X(P, S, daily_energy, int, 0, 0, 0)

#define UCI_QUELMARD_RT_CONNECTOR(X, P, S)                                      \
  X(P, S, fsm, string, 64, "0", 0)                                              \
  X(P, S, energy, int, 0, 0, 0)                                                 \
  X(P, S, soc, s16, 0, 0, 0)                                                    \
  X(P, S, power, int, 0, 0, 0)                                                  \
  X(P, S, request_current, int, 0, 0, 0)                                        \
  X(P, S, connector_id, u16, 0, 0, 0)                                           \
  X(P, S, plugged, bool, 0, false, 0)                                           \
  X(P, S, mennekes_pilot, s16, 0, 0, 0)                                         \
  X(P, S, c_r, float, 0, 0.0f, 0)                                               \
  X(P, S, c_s, float, 0, 0.0f, 0)                                               \
  X(P, S, c_t, float, 0, 0.0f, 0)                                               \
  X(P, S, energy_limit, int, 0, 999999, 0)                                      \
  X(P, S, deferred, bool, 0, false, 0)                                          \
  X(P, S, cost, float, 0, -1.0f, 0)                                             \
  X(P, S, external_cost_calculation, bool, 0, false, ucipkg::F_ERR_WARN | ucipkg::F_ERR_NOLF)

struct uci_quelmard_internal {
  UCI_QUELMARD_INTERNAL(UCIPKG_FIELD, uci_quelmard, internal)
};
struct uci_quelmard_hw {
  UCI_QUELMARD_HW(UCIPKG_FIELD, uci_quelmard, hw)
};
struct uci_quelmard_plant {
  UCI_QUELMARD_PLANT(UCIPKG_FIELD, uci_quelmard, plant)
};
struct uci_quelmard_connector {
  UCI_QUELMARD_CONNECTOR(UCIPKG_FIELD, uci_quelmard, connector)
};
struct uci_quelmard_rt_internal {
  UCI_QUELMARD_RT_INTERNAL(UCIPKG_FIELD, uci_quelmard_rt, internal)
};
struct uci_quelmard_rt_stats {
  UCI_QUELMARD_RT_STATS(UCIPKG_FIELD, uci_quelmard_rt, stats)
};
struct uci_quelmard_rt_connector {
  UCI_QUELMARD_RT_CONNECTOR(UCIPKG_FIELD, uci_quelmard_rt, connector)
};

// The ucix behaviours of this daemon: sections keep their type, lists read in
// stored order.
void uci_quelmard_set_ucix_variant();

// Creates /etc/config/quelmard when missing, loads it and writes the default
// of every missing option. The context, or nullptr after "/etc/config/quelmard
// is missing or corrupt".
ucix_context *uci_quelmard_init();
// Creates /tmp/.config/quelmard_rt when missing and loads it. 0 or -1.
int uci_quelmard_rt_init();
int uci_quelmard_save();
int uci_quelmard_commit();
// Values that change often from outside (energy prices) reach the file at
// most once per kCommitBoundMs: the first change arms a commit, later ones
// ride along with it. The cached value is live at once.
inline constexpr int kCommitBoundMs = 60000;
void uci_quelmard_commit_later();
// Commits a change still waiting for its commit (at stop).
void uci_quelmard_commit_pending();
int uci_quelmard_rt_save();
int uci_quelmard_rt_commit();
ucix_context *uci_quelmard_context();
ucix_context *uci_quelmard_rt_context();
// Drops both packages and their caches (tests, restart of a test daemon).
void uci_quelmard_free();

// Adds (or finds) the connector section `name` ("<serial>" for a charging
// point, "<serial><lc>" for a logical connector) and returns its slot, or -1
// when the name is no section name or every slot is taken (logged).
int uci_quelmard_add_connector(const char *name);
int uci_quelmard_rt_add_connector(const char *name);
// Name of the section in a slot ("" when free).
const std::string &uci_quelmard_connector_section(int slot);

// Splits a section name into serial number (12 characters) and the rest.
// 0, or -1 when the name is shorter than 12 characters.
int get_cp_lc_from_name(const char *name, std::string &sn, std::string &lc);

// The list internal.blacklist (serial-number prefixes discovery skips).
void uci_quelmard_internal_blacklist_init();
const std::vector<std::string> &uci_quelmard_internal_blacklist_get();
int uci_quelmard_internal_blacklist_contains(const char *text);
int uci_quelmard_internal_blacklist_add(const char *value);
int uci_quelmard_internal_blacklist_del();

UCI_QUELMARD_INTERNAL(UCIPKG_DECL_MODULE, uci_quelmard, internal)
UCI_QUELMARD_HW(UCIPKG_DECL_MODULE, uci_quelmard, hw)
UCI_QUELMARD_PLANT(UCIPKG_DECL_MODULE, uci_quelmard, plant)
UCI_QUELMARD_CONNECTOR(UCIPKG_DECL_MODULE_SLOT, uci_quelmard, connector)
UCI_QUELMARD_RT_INTERNAL(UCIPKG_DECL_MODULE, uci_quelmard_rt, internal)
UCI_QUELMARD_RT_STATS(UCIPKG_DECL_MODULE, uci_quelmard_rt, stats)
UCI_QUELMARD_RT_CONNECTOR(UCIPKG_DECL_MODULE_SLOT, uci_quelmard_rt, connector)

// Hardware maximum current in A of a logical connector (model code: the first
// two characters of the serial number; the name compared by prefix).
int get_hw_max_current(const char *serial, const char *lc_name);
