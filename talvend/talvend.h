// The backend link daemon's context record and the hooks that later parts
// of the daemon fill in. The record itself is `talvend` (talvend_global.h);
// modules that also see the spool's namespace `talvend` reach it through
// talvend_fsm::talvendfsm.ctx instead.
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

// ---- hooks of the parts still to come (no-ops until then) ----

// Opens the package "charging_profiles" and installs the end-of-session walk
// of its TxProfiles (smart charging).
void talvend_charging_profiles_init();
// Opens the package "certificates" (security extension).
void talvend_certificates_init();
// Installs the timers and hooks the link calls back into (heartbeat, boot
// retry, deferred status, clock check, machine states, events), then opens
// the OCPP-J connections of the charging points of the table (when
// backend_url selects OCPP-J); the discovery calls it once the table is
// filled.
void talvend_transport_start();
// The first half of talvend_transport_start (also for tests).
void talvend_link_hooks_install();
// Closes every connection and frees the transport records; before the loop
// is closed.
void talvend_transport_teardown();
// Initialises the transport record of charging point i (with a SOAP call
// context when soap) once discovery has set the point up.
void talvend_transport_init(int i, bool soap);
// Starts the SOAP binding's server on the daemon context: 0, or -1 when it
// cannot listen.
int talvend_soap_services_init();
// Stops the reachability probe and cleans up the transfer engine at the end.
void talvend_ftp_cleanup();
