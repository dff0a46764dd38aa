// The charging points and connectors that discovery found, and the mapping
// between table slots and the Modbus connector numbers of the register map.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace regfeed {

inline constexpr int kMaxCps = 11;
inline constexpr int kMaxLcs = 2;
inline constexpr int kMaxPcs = 5;

struct PhysicalConnector {
  bool plugged = false;
  std::string name;
};

struct LogicalConnector {
  std::string name;
  int running_index = 0;
  int pc_count = 0;
  std::array<PhysicalConnector, kMaxPcs> pcs;
};

struct ChargingPoint {
  std::string serial;  // empty: free entry
  int index = -1;
  int lc_count = 0;
  std::array<LogicalConnector, kMaxLcs> lcs;
};

struct CpTable {
  std::array<ChargingPoint, kMaxCps> cps;
  int num_cps = 0;
};

extern CpTable charging_point_info;

void cp_table_clear();
// Entry at a position, or nullptr outside the table.
ChargingPoint *cp_table_get(int pos);
// Stores a serial number in the next free entry; its position or -1 when the
// table is full (logged).
int cp_table_store(std::string_view serial);
// Marks entry pos as initialised (index = pos) and counts it.
void cp_table_add(int pos);
int cp_table_find_by_serial(std::string_view serial);
// Logical slot of a connector name in entry cp, or -1.
int cp_table_find_lc(int cp, std::string_view name);
// (logical, physical) slots of a physical connector name in entry cp: those
// of logical slot 0 first. False when not found.
bool cp_table_find_pc(int cp, std::string_view name, int &lc, int &pc);
// Name of a physical connector of entry 0, or "" when the slot is empty.
const std::string &pc_name(int lc, int pc);
const std::string &lc_name(int lc);
bool pc_plugged(int lc, int pc);
void pc_set_plugged(int lc, int pc, bool plugged);

// Connector type (0 to 10) of a serial number and factory code.
int connector_type(std::string_view serial, std::string_view factory_code);
// Connector type of the served charging point (entry 0, korvanta factory code).
int served_connector_type();

// Modbus connector number n -> (logical slot, physical slot); false when the
// type defines no such number.
bool connector_to_slots(int type, int n, int &lc, int &pc);
// (logical slot, physical slot) -> Modbus connector number: -1 (physical
// slots 0 and 1 without a number) or 0 (physical slots 2 to 4).
int slots_to_connector(int type, int lc, int pc);

// The same for the served charging point, with their log lines.
bool F_Interface_order_Set_L_P_Indexes(int n, int &lc, int &pc);
int F_Interface_order_Set_Holding_Reg_outlet(int lc, int pc);
// Connector number of a logical connector's first physical connector.
int F_Interface_order_Set_Input_Reg_outlet(int lc);

// Table position and slots of the publisher of an event named
// "<serial>.<connector>.<event>"; -1 where unresolved.
struct Publisher {
  int cp = -1;
  int lc = -1;
  int pc = -1;
};
Publisher resolve_publisher(std::string_view event);

}  // namespace regfeed
