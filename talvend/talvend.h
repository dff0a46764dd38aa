// The backend link daemon's process-wide context and the hooks that later
// parts of the daemon fill in.
#pragma once

#include "bus.h"
#include "loop.h"

namespace talvend_fsm {
struct TalvendFsm;
}

// The daemon context owned by main.
struct talvend_context {
  talvend_fsm::TalvendFsm *fsm = nullptr;
  bus::Context *ubus = nullptr;
  loop::Timeout discovery_timer;
  loop::Timeout sync_datetime_timer;
  void *soap_server = nullptr;  // the SOAP server's I/O record (SOAP binding)
};

extern talvend_context talvend;

// ---- hooks of the parts still to come (no-ops until then) ----

// Opens the package "charging_profiles" (smart charging).
void talvend_charging_profiles_init();
// Opens the package "certificates" (security extension).
void talvend_certificates_init();
// Closes the transport record of charging point 0 at the end.
void talvend_transport_teardown();
// Stops the reachability probe and cleans up the transfer engine at the end.
void talvend_ftp_cleanup();
