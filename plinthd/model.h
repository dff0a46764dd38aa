// The registry of the unit's own charging point: its logical connectors and,
// under each, its physical connectors, in the order discovery found them.
// Every walk over the connectors follows that order. The connectors' run-time
// values live in the package plinthd_rt, addressed by each logical
// connector's slot.
#pragma once

#include <string>
#include <vector>

namespace plinthd {

// Longest connector word kept (a longer one is logged and skipped).
inline constexpr size_t kMaxConnectorName = 63;
// Longest charging-point name kept.
inline constexpr size_t kMaxPointName = 15;

struct PhysicalConnector {
  std::string name;
};

struct LogicalConnector {
  std::string name;
  std::vector<PhysicalConnector> pcs;  // in insertion order
  int uci_index = 0;                   // run-time slot, -1: none
};

struct ChargingPoint {
  std::string name;
  std::vector<LogicalConnector> lcs;  // in insertion order
};

extern ChargingPoint g_cp;

// Empties the point and names it (cut to 15 characters).
void chargingpoint_init(const std::string &name);
// Adds a logical connector (slot 0, no physical connectors). -1 when the
// name is empty, too long or already there, else 0.
int add_logicalconnector(const std::string &name);
LogicalConnector *find_logicalconnector(const std::string &name);
// Adds a physical connector under a logical one; -1 when the logical
// connector is unknown, the name empty, too long or already there.
int add_physicalconnector(const std::string &lc, const std::string &pc);
PhysicalConnector *find_physicalconnector(const std::string &lc, const std::string &pc);
// The first logical connector holding a physical connector of that name.
LogicalConnector *find_logicalconnector_of_physicalconnector(const std::string &pc);
// The slot of a logical connector, -1 when it is unknown.
int get_logicalconnector_uci_index(const std::string &lc);
void set_logicalconnector_uci_index(const std::string &lc, int slot);
// Logs the tree (warning).
void chargingpoint_dump();
// Resolves "<serial>.<word>[.<event>]" into the serial (12 characters) and
// the logical and physical connector the word names: a logical connector's
// word gives that connector and, when some logical connector holds a
// physical connector of that name, the same word as physical name (else
// "unknown"); a physical connector's word gives it and its logical
// connector. 0, or -1 when the name has no such form or the word is
// unknown. The serial is not compared with the host name.
int get_cp_lc_pc_from_event_name(const std::string &event, std::string &serial, std::string &lc,
                                 std::string &pc);

}  // namespace plinthd
