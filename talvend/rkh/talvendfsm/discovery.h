// Discovery of the installation: the charging points on the bus (through
// the websocket proxy's list or by polling the bus objects "7*"), their
// connector objects, the per-point packages, spools and lists.
#pragma once

#include <string>

#include "bus.h"

namespace talvend_fsm {

inline constexpr int kConnectorNamesPerPoint = 10;
inline constexpr int kConnectorNameRetries = 3;

// Restarts the discovery from nothing (counters, name list, table).
void discovery_reset();
// One object of a "7*" look-up: takes it into the table at the count
// position when it is a new charging point. With record false only counts
// it (the check when leaving discovery).
void discovery_cps_list_result(const bus::ObjectInfo &o, bool record = true);
// The count of charging points found so far.
int discovery_count();
// Clears the table and counts the points of a fresh "7*" look-up; stores
// the count in "chargingpoints".
void check_ubus_discovery(bus::Context &ctx);
// Initialises charging points 0 to count - 1 (packages, spools, lists,
// connectors) and stores the logical-connector total.
void init_all_chargingpoints(bus::Context &ctx, int count);
// One charging point: its packages and run-time state (0, or -1 when its
// spool directory cannot be made).
int init_global_chargingpoint(bus::Context &ctx, int i);
// The connector objects of point i become its logical connectors.
void init_logical_connectors(bus::Context &ctx, int i);
// Logs the table.
void dump_discovery();
// Whether discovery's look-ups met this connector object of a point (taken
// into the table or skipped).
bool discovery_saw(const std::string &object);
// Whether object is a charge controller's connector: it names its logical
// connector when asked, as discovery asks.
bool discovery_is_connector(bus::Context &ctx, const std::string &object);
// The first connector object of a point of the table that registered after
// discovery's look-ups (so the table lacks it), "" when there is none.
std::string discovery_missed_connector(bus::Context &ctx);
// The section name of a pure logical connector: its object name with every
// character outside [A-Za-z0-9_] turned into '_'.
std::string pure_logical_section_name(const std::string &object);
// The chargeBoxId that discovery proposes for a point.
std::string charge_box_id_candidate(const std::string &serial, const std::string &location,
                                    const std::string &unit_serial, int client);
// Whether a stored chargeBoxId is to be replaced by the candidate.
bool charge_box_id_unset(const char *value);

}  // namespace talvend_fsm
