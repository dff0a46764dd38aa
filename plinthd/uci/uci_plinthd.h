// The registry's configuration package "plinthd" (/etc/config) and its
// run-time package "plinthd_rt" (/tmp/.config, changes saved under
// /tmp/.uci): section internal of the nine charging rules; sections internal
// and stats of the run-time package and one section per logical connector,
// named by its word, in one of four slots.
#pragma once

#include <cstdint>
#include <string>

#include "ucipkg.h"

inline constexpr int kPlinthdSlots = 4;

// stop_transaction_on_ev_side_disconnect is stored as 1 or 0, the other
// booleans as "on"/"off".
#define UCI_PLINTHD_INTERNAL(X, P, S)                                                    \
  X(P, S, remote_validation, bool, 0, false, 0)                                          \
  X(P, S, client_type, int, 0, 0, 0)                                                     \
  X(P, S, stop_transaction_on_ev_side_disconnect, int, 0, 1, 0)                          \
  X(P, S, connection_timeout, int, 0, 180, 0)                                            \
  X(P, S, single_logical_connector, bool, 0, false, 0)                                   \
  X(P, S, check_proximity_on_disconnect, bool, 0, true, 0)                               \
  X(P, S, ze_ready, bool, 0, false, ucipkg::F_ERR_WARN | ucipkg::F_ERR_NOLF)             \
  X(P, S, min_ac_current, int, 0, 6, ucipkg::F_ERR_WARN | ucipkg::F_ERR_NOLF)            \
  X(P, S, overcurrent_timeout, int, 0, 8, ucipkg::F_ERR_WARN | ucipkg::F_ERR_NOLF)

#define UCI_PLINTHD_RT_INTERNAL(X, P, S)                                                 \
  X(P, S, up_time_since, int, 0, 0, 0)                                                   \
  X(P, S, logical_connectors, int, 0, 0, 0)

#define UCI_PLINTHD_RT_STATS(X, P, S) X(P, S, daily_energy, int, 0, 0, ucipkg::F_ERR_NOLF)

// c_dc's default depends on the model (-1 on 7J and 7H, else 0): the add
// function loads it itself.
#define UCI_PLINTHD_RT_CONNECTOR(X, P, S)                                                \
  X(P, S, fsm, string, 64, "unknown", 0)                                                 \
  X(P, S, energy, int, 0, 0, 0)                                                          \
  X(P, S, soc, s16, 0, -1, 0)                                                            \
  X(P, S, power, int, 0, 0, 0)                                                           \
  X(P, S, request_current, int, 0, 0, 0)                                                 \
  X(P, S, connector, string, 64, "unknown", 0)                                           \
  X(P, S, plugged, bool, 0, false, 0)                                                    \
  X(P, S, mennekes_pilot, s16, 0, -1, 0)                                                 \
  X(P, S, c_r, float, 0, -1.0f, 0)                                                       \
  X(P, S, c_s, float, 0, -1.0f, 0)                                                       \
  X(P, S, c_t, float, 0, -1.0f, 0)                                                       \
  X(P, S, c_dc, float, 0, -1.0f, ucipkg::F_NOLOAD)                                       \
  X(P, S, energy_limit, int, 0, 999999, 0)                                               \
  X(P, S, deferred, bool, 0, false, 0)                                                   \
  X(P, S, cost, float, 0, -1.0f, 0)                                                      \
  X(P, S, offered_current, int, 0, -1, 0)                                                \
  X(P, S, offered_power, int, 0, -1, 0)

struct uci_plinthd_internal {
  UCI_PLINTHD_INTERNAL(UCIPKG_FIELD, uci_plinthd, internal)
};
struct uci_plinthd_rt_internal {
  UCI_PLINTHD_RT_INTERNAL(UCIPKG_FIELD, uci_plinthd_rt, internal)
};
struct uci_plinthd_rt_stats {
  UCI_PLINTHD_RT_STATS(UCIPKG_FIELD, uci_plinthd_rt, stats)
};
struct uci_plinthd_rt_connector {
  UCI_PLINTHD_RT_CONNECTOR(UCIPKG_FIELD, uci_plinthd_rt, connector)
};

// The ucix behaviours of this daemon: an existing section keeps its type,
// lists read in stored order, a failed load reported on standard output.
void uci_plinthd_set_ucix_variant();

// Creates /etc/config/plinthd when missing, loads it and writes the default
// of every missing option. 0, or -1 after "/etc/config/plinthd is missing or
// corrupt".
int uci_plinthd_init();
int uci_plinthd_save();
int uci_plinthd_commit();
// Creates /tmp/.config/plinthd_rt when missing and loads it. 0 or -1.
int uci_plinthd_rt_init();
int uci_plinthd_rt_save();
int uci_plinthd_rt_commit();
// Drops both packages and their caches (tests).
void uci_plinthd_free();

// Takes the first free slot for the logical connector `name`, creates or
// loads its section and saves the package. The slot, or -1 when every slot
// is taken or the name is no section name (logged).
int uci_plinthd_rt_add_connector(const char *name);
// Name of the section in a slot ("" when free).
const std::string &uci_plinthd_rt_connector_section(int slot);

// The pending-change file of the run-time package is committed when it
// grows beyond this many bytes.
inline constexpr long kRtCommitBytes = 99999;
// Commits the run-time package when its pending-change file is larger than
// kRtCommitBytes. True when it committed.
bool uci_plinthd_rt_commit_when_large();

UCI_PLINTHD_INTERNAL(UCIPKG_DECL_MODULE, uci_plinthd, internal)
UCI_PLINTHD_RT_INTERNAL(UCIPKG_DECL_MODULE, uci_plinthd_rt, internal)
UCI_PLINTHD_RT_STATS(UCIPKG_DECL_MODULE, uci_plinthd_rt, stats)
UCI_PLINTHD_RT_CONNECTOR(UCIPKG_DECL_MODULE_SLOT, uci_plinthd_rt, connector)
