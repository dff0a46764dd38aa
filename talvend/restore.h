// Restoring the charge-point machines after the central system accepted a
// charging point's BootNotification: each logical connector's controller is
// asked for its plug state and its state word, and the machine is set from
// the answer (logical connector 0 at once, the others when the point's
// deferred-status timer fires).
#pragma once

#include <string>

#include "bus.h"

inline constexpr int kRestoreQuestionMs = 250;
inline constexpr int kRestoreTimeouts = 4;

// Where the answers go. The charge-point machine installs its operations;
// until then each only logs (and tests record through them).
struct restore_ops {
  // Sets machine (i, j) from the controller's state word.
  void (*set_state_from_boot)(int i, int j, const char *word) = nullptr;
  // Enters "available" or "meter" directly (entries only, no exits).
  void (*set_any_state)(int i, int j, const char *state) = nullptr;
  // True when logical connector j of point i has no open session.
  bool (*no_started_session)(int i, int j) = nullptr;
};
void restore_set_ops(const restore_ops &ops);

struct uci_chargingpoint_rt_ctx;
// Marks the measurements of connector section slot as not known: currents
// and voltages -1.0, state of charge and offered currents -1.
void rt_measurements_unknown(uci_chargingpoint_rt_ctx *rt, int slot);

// A session carried over a restart, before its run-time energy is marked
// unknown (-1) until the controller reports it: the reading it had (the
// run-time energy, when above the energy_blackout kept) is kept as the
// connector's energy_blackout, so that its StopTransaction has a meterStop
// even when no new reading comes.
void restore_keep_reading(int i, int slot);

// Asks and restores logical connector j of point i. 1 when a state word
// was applied, 0 when the fallback state was entered.
int restore_logical_connector(bus::Context &ctx, int i, int j);
// Restores logical connector 0 of point i, then arms the point's
// deferred-status timer for delay_ms (only when a state word came).
void set_all_rkh_states_of_chargingpoint(int i, int delay_ms);
// The deferred-status timer: restores logical connectors 1 to count - 1.
void deferred_status_on_boot_cb(loop::Timeout &t);
// When point i's deferred-status timer is pending: cancels it and restores
// logical connectors 1 to count - 1 now, as the timer would. True when it
// did.
bool restore_deferred_now(int i);

// The WS-Addressing From of SOAP requests: "http://<address>:<local_port>",
// the address being the "talvend" option talvend_external_ip unless it is
// "none", else the detected address of "talvend_rt".
std::string talvend_from_address();
