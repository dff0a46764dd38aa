// Smart charging: SetChargingProfile, ClearChargingProfile and
// GetCompositeSchedule, and the one conversion of a charging profile into
// the store (package "charging_profiles") and rules of the load manager,
// which RemoteStartTransaction's chargingProfile uses too.
#pragma once

#include <rapidjson/document.h>

#include <string>

#include "talvend_invokes.h"

struct ubox_io;

// The load manager's calls (installed by the daemon; none: nothing is sent
// and GetCompositeSchedule is answered Rejected). Each returns the bus
// status.
struct ws_load_manager {
  int (*add_rule)(int timeout_ms, const charging_profile_rule &rule) = nullptr;
  // Deletes every rule of profile id of point sn ({sn, lc "", prio 0, id}).
  int (*del_rule)(int timeout_ms, const char *sn, const char *id) = nullptr;
  // Asks for the composite schedule of req; the CALLRESULT goes out on io
  // when the reply arrives. Not 0: nothing was sent.
  int (*composite)(int timeout_ms, ubox_io &io, const composite_request &req, const char *sn,
                   const char *lc) = nullptr;
};
void ws_set_load_manager(const ws_load_manager &ops);

// How one profile is installed.
struct charging_profile_options {
  std::string lc;           // rules' logical connector object ("" the whole point)
  int connector_id = 0;     // the request's OCPP connectorId ("conn_%d")
  int default_weekly = 0;   // 1: weekly rules when recurrencyKind is absent
  int add_timeout_ms = 200;
  int del_timeout_ms = 200;
  bool replace_search = true;  // look for one installed profile it replaces
};

// Stores the chargingProfile object of point cp and sends one rule per
// schedule period (at most 50); a Relative TxProfile or TxDefaultProfile
// sends them for each running transaction it covers, counted from its start
// (see charging_profiles_session_start), and none without one. A known id is removed with its rules
// first; with replace_search, at most one other profile that the new one
// replaces is removed too. The request is checked whole first: a negative
// id, an entry over 63 characters or no slot left refuses it (-1, logged,
// nothing changed); 0 when installed.
int charging_profile_install(int cp, const rapidjson::Value &profile, const charging_profile_options &opt);

// RemoteStartTransaction's chargingProfile (weekly by default, no
// replacement search, 10 ms calls), once the start is accepted:
// connector_id the request's connectorId (0 without one), lc the name of its
// logical connector ("" without one). 0 installed, -1 logged and skipped.
int remote_start_charging_profile(int cp, const rapidjson::Value &profile, int connector_id, const std::string &lc);

// The cron expression of one schedule period ("s m h * * ?" daily, or
// "s m h ? * SUN".."SAT" weekly) at start + offset seconds, in UTC. A start
// that does not parse gives the daily form of offset seconds after
// midnight UTC.
std::string F_cron_generator(int weekly, const char *start, int offset);

// The start of a transaction on logical connector lc of point `serial`
// (OCPP connector ocpp_id) at `started` (seconds): each stored Relative
// TxDefaultProfile of that connector or of connector 0, and a Relative
// TxProfile waiting for it (a remote start's), goes to the load manager with
// its periods counted from `started`, bound to the transaction on lc (once;
// a TxDefaultProfile's rules have the id "<id>/<lc>"). The form any earlier
// transaction there left is deleted first.
void charging_profiles_session_start(const char *serial, int lc, int ocpp_id, int64_t started);

// The end of a session on logical connector lc, OCPP id ocpp_id (-1 none):
// every stored TxProfile of that connector, and of connector 0 (the whole
// point), leaves the store; the rules a Relative TxDefaultProfile gave the
// transaction on lc leave the load manager.
void charging_profiles_session_end(int cp, int lc, int ocpp_id);

// The request rows of this module.
void ws_smart_charging_services_register();
