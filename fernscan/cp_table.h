// The table of the charging points on the Modbus line: entry N-1 holds the
// point found at slave id N. The by-index accessors keep indices within the
// table (an index outside gives an empty value and changes nothing).
#pragma once

#include <array>
#include <string>

#include "loop.h"
#include "modbus_link.h"

namespace fernscan {

struct uci_chargingpoint_ctx;
struct uci_chargingpoint_rt_ctx;

constexpr int cp_table_size = 11;

struct cp_lc {
  std::string name;  // "<serial>.<word>"
  int pc_count = 0;
  std::array<std::string, 2> pc_name;
};

struct cp_entry {
  std::string serial;      // 12 characters, empty when unused
  std::string fw_version;  // at most 32 characters
  uci_chargingpoint_ctx *uci = nullptr;
  uci_chargingpoint_rt_ctx *uci_rt = nullptr;
  int modbus_id = 0;  // > 0: holds a point; -1: nothing answered; 0: never probed
  modbus_map map;
  loop::Timeout rt_timer;
  int lc_count = 0;
  std::array<cp_lc, 2> lc;
};

// Empties every entry (closing packages and plug-ins) and the count.
void cp_table_clear();
cp_entry *cp_table_get(int i);
int cp_table_get_count();
void cp_table_set_count(int n);
const char *cp_table_get_serial(int i);
void cp_table_set_serial(int i, const char *sn);
const char *cp_table_get_fw_version(int i);
void cp_table_set_fw_version(int i, const char *fw);
uci_chargingpoint_ctx *cp_table_get_uci(int i);
void cp_table_set_uci(int i, uci_chargingpoint_ctx *ctx);
uci_chargingpoint_rt_ctx *cp_table_get_uci_rt(int i);
void cp_table_set_uci_rt(int i, uci_chargingpoint_rt_ctx *ctx);
int cp_table_get_modbus_id(int i);
void cp_table_set_modbus_id(int i, int id);
// The plug-in record (an empty one for an index outside the table).
modbus_map &cp_table_get_map(int i);
loop::Timeout *cp_table_get_rt_timer(int i);
int cp_table_get_lc_count(int i);
void cp_table_set_lc_count(int i, int n);
const char *cp_table_get_lc_name(int i, int lc);
void cp_table_set_lc_name(int i, int lc, const char *name);
int cp_table_get_pc_count(int i, int lc);
void cp_table_set_pc_count(int i, int lc, int n);
const char *cp_table_get_pc_name(int i, int lc, int pc);
void cp_table_set_pc_name(int i, int lc, int pc, const char *name);

// First entry whose serial starts with the first 12 characters of sn; -1.
int cp_table_find_by_serial(const char *sn);
// Logical connector of entry i with that name: 0 or 1; -1.
int cp_table_find_lc(int i, const char *name);
// Physical connector of entry i with that name: 0 and its indices; -1.
int cp_table_find_pc(int i, const char *name, int &lc, int &pc);

}  // namespace fernscan
