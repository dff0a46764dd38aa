#include "cp_table.h"

#include <cstring>

#include "uci/chargingpoint.h"
#include "warnings.h"

namespace fernscan {

namespace {

std::array<cp_entry, cp_table_size> table;
int count = 0;
modbus_map empty_map;

bool in_table(int i) { return i >= 0 && i < cp_table_size; }
bool in_lc(int lc) { return lc >= 0 && lc < 2; }
cp_entry *entry(int i) { return in_table(i) ? &table[static_cast<size_t>(i)] : nullptr; }
cp_lc *lc_of(int i, int lc) { return in_table(i) && in_lc(lc) ? &table[static_cast<size_t>(i)].lc[static_cast<size_t>(lc)] : nullptr; }

}  // namespace

void cp_table_clear() {
  for (int i = 0; i < cp_table_size; ++i) {
    cp_entry &e = table[static_cast<size_t>(i)];
    e.rt_timer.cancel();
    uci_chargingpoint_free(e.uci);
    uci_chargingpoint_rt_free(e.uci_rt);
    modbus_map_close(e.map);
    e.serial.clear();
    e.fw_version.clear();
    e.uci = nullptr;
    e.uci_rt = nullptr;
    e.modbus_id = 0;
    e.lc_count = 0;
    e.lc = {};
    for (int lc = 0; lc < 2; ++lc) ::warnings_reset(i, lc);
  }
  count = 0;
}

cp_entry *cp_table_get(int i) { return entry(i); }
int cp_table_get_count() { return count; }
void cp_table_set_count(int n) { count = n; }

const char *cp_table_get_serial(int i) { return in_table(i) ? table[static_cast<size_t>(i)].serial.c_str() : ""; }
void cp_table_set_serial(int i, const char *sn) {
  if (cp_entry *e = entry(i)) e->serial = std::string(sn ? sn : "").substr(0, 12);
}
const char *cp_table_get_fw_version(int i) { return in_table(i) ? table[static_cast<size_t>(i)].fw_version.c_str() : ""; }
void cp_table_set_fw_version(int i, const char *fw) {
  if (cp_entry *e = entry(i)) e->fw_version = std::string(fw ? fw : "").substr(0, 32);
}
uci_chargingpoint_ctx *cp_table_get_uci(int i) { return in_table(i) ? table[static_cast<size_t>(i)].uci : nullptr; }
void cp_table_set_uci(int i, uci_chargingpoint_ctx *ctx) {
  if (cp_entry *e = entry(i)) e->uci = ctx;
}
uci_chargingpoint_rt_ctx *cp_table_get_uci_rt(int i) { return in_table(i) ? table[static_cast<size_t>(i)].uci_rt : nullptr; }
void cp_table_set_uci_rt(int i, uci_chargingpoint_rt_ctx *ctx) {
  if (cp_entry *e = entry(i)) e->uci_rt = ctx;
}
int cp_table_get_modbus_id(int i) { return in_table(i) ? table[static_cast<size_t>(i)].modbus_id : 0; }
void cp_table_set_modbus_id(int i, int id) {
  if (cp_entry *e = entry(i)) e->modbus_id = id;
}
modbus_map &cp_table_get_map(int i) {
  if (cp_entry *e = entry(i)) return e->map;
  empty_map = modbus_map{};
  return empty_map;
}
loop::Timeout *cp_table_get_rt_timer(int i) { return in_table(i) ? &table[static_cast<size_t>(i)].rt_timer : nullptr; }
int cp_table_get_lc_count(int i) { return in_table(i) ? table[static_cast<size_t>(i)].lc_count : 0; }
void cp_table_set_lc_count(int i, int n) {
  if (cp_entry *e = entry(i)) e->lc_count = n;
}
const char *cp_table_get_lc_name(int i, int lc) {
  cp_lc *l = lc_of(i, lc);
  return l ? l->name.c_str() : "";
}
void cp_table_set_lc_name(int i, int lc, const char *name) {
  if (cp_lc *l = lc_of(i, lc)) l->name = std::string(name ? name : "").substr(0, 64);
}
int cp_table_get_pc_count(int i, int lc) {
  cp_lc *l = lc_of(i, lc);
  return l ? l->pc_count : 0;
}
void cp_table_set_pc_count(int i, int lc, int n) {
  if (cp_lc *l = lc_of(i, lc)) l->pc_count = n;
}
const char *cp_table_get_pc_name(int i, int lc, int pc) {
  cp_lc *l = lc_of(i, lc);
  return l && in_lc(pc) ? l->pc_name[static_cast<size_t>(pc)].c_str() : "";
}
void cp_table_set_pc_name(int i, int lc, int pc, const char *name) {
  cp_lc *l = lc_of(i, lc);
  if (l && in_lc(pc)) l->pc_name[static_cast<size_t>(pc)] = std::string(name ? name : "").substr(0, 64);
}

int cp_table_find_by_serial(const char *sn) {
  if (!sn || !*sn) return -1;
  for (int i = 0; i < cp_table_size; ++i) {
    const std::string &s = table[static_cast<size_t>(i)].serial;
    if (!s.empty() && strncmp(s.c_str(), sn, 12) == 0) return i;
  }
  return -1;
}

int cp_table_find_lc(int i, const char *name) {
  if (!in_table(i) || !name) return -1;
  for (int lc = 0; lc < 2; ++lc)
    if (!table[static_cast<size_t>(i)].lc[static_cast<size_t>(lc)].name.empty() &&
        table[static_cast<size_t>(i)].lc[static_cast<size_t>(lc)].name == name)
      return lc;
  return -1;
}

int cp_table_find_pc(int i, const char *name, int &lc, int &pc) {
  if (!in_table(i) || !name) return -1;
  for (int l = 0; l < 2; ++l)
    for (int p = 0; p < 2; ++p) {
      const std::string &n = table[static_cast<size_t>(i)].lc[static_cast<size_t>(l)].pc_name[static_cast<size_t>(p)];
      if (!n.empty() && n == name) {
        lc = l;
        pc = p;
        return 0;
      }
    }
  return -1;
}

}  // namespace fernscan
