// The unit's charging point as the payment daemon knows it: up to three
// logical connectors with up to three physical connectors each, and the
// machine slot of each logical connector.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "loop.h"

namespace paymerd {

inline constexpr int kMaxLogical = 3;
inline constexpr int kMaxPhysical = 3;

struct PhysicalConnector {
  uint8_t plugged = 0;
  std::string name;  // "<serial>.<word>"
};

struct LogicalConnector {
  std::string name;  // "<serial>.<word>"
  int32_t rkh_index = 0;
  loop::Timeout stop_charging;
  int32_t pconn_count = 0;
  std::array<PhysicalConnector, kMaxPhysical> pconns;
};

struct ChargingPointInfo {
  std::string name;  // serial number
  int32_t index = 0;
  int32_t lconn_count = 0;
  std::array<LogicalConnector, kMaxLogical> lconns;
};

extern ChargingPointInfo charging_point_info;

// Forgets every connector.
void cptable_clear();
ChargingPointInfo *get_chargingpoint(int cp);
// 0 when name is the recorded serial number, else -1.
int is_chargingpoint_name(int cp, const std::string &name);
int get_logical_connector_count(int cp);
void set_logical_connector_count(int cp, int n);
// Index of the logical connector of that exact name, or -1.
int find_logical_connector_index(int cp, const std::string &name);
std::string get_logical_connector_name(int cp, int lc);
int get_logical_connector_rkh_index(int cp, int lc);
void set_logical_connector_rkh_index(int cp, int lc, int slot);
int get_physical_connector_count(int cp, int lc);
void set_physical_connector_count(int cp, int lc, int n);
std::string get_physical_connector_name(int cp, int lc, int pc);
void set_physical_connector_flag(int cp, int lc, int pc, uint8_t plugged);
// Logical and physical index of the physical connector of that exact name.
bool find_physical_connector(int cp, const std::string &name, int &lc, int &pc);
// True when an object name is already known (or not of this charging point).
bool check_if_connectors_are_already_found(int cp, const std::string &name);
// The connector word of an event or object name: the text between the first
// and the second dot ("7J2001000001.mennekes.fsm" -> "mennekes").
std::string event_word(const std::string &name);
// Serial number part of a name: its first 12 characters.
std::string split_sn(const std::string &name);
// The text after the 13th character (the connector word of an object name).
std::string lconn_suffix(const std::string &name);
// Logical connector of an event name by exact connector word: the logical
// connector's own word or one of its physical connectors' words. Sets pc to
// the physical connector matched (0 for the logical word). -1 when none.
int find_lconn_by_event_name(const std::string &event, int &pc);

}  // namespace paymerd
