#include "discovery.h"

#include <modbus/modbus.h>

#include <cstring>

#include "cp_table.h"
#include "daemon.h"
#include "log.h"
#include "ubus/objects.h"
#include "uci/chargingpoint.h"

namespace fernscan {

namespace {

// Printable form of outside text for the log.
std::string printable(const uint8_t *p, int n) {
  std::string s;
  for (int i = 0; i < n && p[i]; ++i) s += (p[i] >= 0x20 && p[i] < 0x7f) ? static_cast<char>(p[i]) : '?';
  return s;
}

struct layout {
  const char *plugin;
  int lc_count;
  const char *lc_word[2];
  int pc_count[2];
  const char *pc_word[2][2];
  bool combined;  // the logical connector is also its only physical one
};

constexpr layout layout_7k = {"/usr/lib/libmodbus_map_binna.so", 2,
                              {"schukomennekesleft", "schukomennekesright"}, {2, 2},
                              {{"schukoleft", "mennekesleft"}, {"schukoright", "mennekesright"}}, false};
constexpr layout layout_schuko = {"/usr/lib/libmodbus_map_burgan.so", 1, {"schuko", nullptr}, {1, 0},
                                  {{"schuko", nullptr}, {nullptr, nullptr}}, true};
constexpr layout layout_mennekes = {"/usr/lib/libmodbus_map_burgan.so", 1, {"mennekes", nullptr}, {1, 0},
                                    {{"mennekes", nullptr}, {nullptr, nullptr}}, true};
constexpr layout layout_other = {"/usr/lib/libmodbus_map_burgan.so", 1, {"schukomennekes", nullptr}, {2, 0},
                                 {{"schuko", "mennekes"}, {nullptr, nullptr}}, false};

const layout &layout_of(const std::string &sn) {
  std::string m = sn.substr(0, 2);
  if (m == "7K") return layout_7k;
  if (m == "7W" || m == "7V" || m == "7U") return layout_schuko;
  if (m == "7N" || m == "7T" || m == "7L") return layout_mennekes;
  return layout_other;
}

}  // namespace

int parse_slave_id(int slave, const uint8_t *answer, int n, std::string &serial, std::string &fw) {
  if (!answer || n < 14 || n > 64) {
    LOGERR("Report slave id %d error, bytes %d, keep on...", slave, n);
    return -1;
  }
  for (int k = 2; k < 14; ++k) {
    uint8_t c = answer[k];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
      LOGERR("report slave id %d: serial number [%s] is not 12 characters of 0-9 A-Z, keep on...", slave,
             printable(answer + 2, 12).c_str());
      return -1;
    }
  }
  serial.assign(reinterpret_cast<const char *>(answer + 2), 12);
  fw.clear();
  for (int k = 14; k < n && fw.size() < 32 && answer[k] != 0; ++k) fw += static_cast<char>(answer[k]);
  return 0;
}

int check_descubrimiento(int slave, int &new_configuration) {
  const int i = slave - 1;
  if (i < 0 || i >= cp_table_size) return 0;
  cp_table_set_modbus_id(i, -1);
  if (!fernscan.modbus || modbus_set_slave(fernscan.modbus, slave) != 0) {
    LOGERR("Invalid broacast address\n");
    return 0;
  }
  if (stopping()) return 0;
  uint8_t answer[256] = {};
  int n = modbus_report_slave_id(fernscan.modbus, 255, answer);
  if (n < 0) {
    LOGINFO("report slave id %d error keep on...", slave);
    return 0;
  }
  std::string serial, fw;
  if (parse_slave_id(slave, answer, n, serial, fw) != 0) return 0;
  LOGINFO("sn+fw [%s]\n", printable(answer + 2, n - 2 < 46 ? n - 2 : 46).c_str());
  cp_table_set_modbus_id(i, slave);

  if (serial == cp_table_get_serial(i)) {
    LOGINFO("same chargingpoint at same modbusid");
    return 1;
  }
  new_configuration = 1;
  int known = cp_table_find_by_serial(serial.c_str());
  if (*cp_table_get_serial(i) || known >= 0) {
    // Bus objects and subscriptions are made once per point: a changed
    // installation starts afresh.
    LOGINFO("newlan -> restart fernscan due to ubus event handler registrations");
    fernscan_exit(0);
  }

  cp_table_set_serial(i, serial.c_str());
  LOGINFO("sn %s", serial.c_str());
  cp_table_set_fw_version(i, fw.c_str());
  LOGINFO("fw %s", fw.c_str());
  LOGINFO("uci_init %s", serial.c_str());
  uci_chargingpoint_ctx *uci = uci_chargingpoint_init(serial.c_str());
  cp_table_set_uci(i, uci);
  uci_chargingpoint_common_serialnumber_set(uci, serial.c_str());
  uci_chargingpoint_common_modbus_id_set(uci, static_cast<uint16_t>(slave));
  uci_chargingpoint_common_sw_version_set(uci, fw.c_str());
  std::string rt_name = serial + "_rt";
  uci_chargingpoint_rt_ctx *rt = uci_chargingpoint_rt_init(rt_name.c_str());
  cp_table_set_uci_rt(i, rt);

  const layout &l = layout_of(serial);
  if (modbus_map_open(l.plugin, cp_table_get_map(i)) != 0) LOGERR("Error loading default modbus map");

  cp_table_set_lc_count(i, l.lc_count);
  for (int lc = 0; lc < l.lc_count; ++lc) {
    cp_table_set_lc_name(i, lc, (serial + "." + l.lc_word[lc]).c_str());
    cp_table_set_pc_count(i, lc, l.pc_count[lc]);
    for (int pc = 0; pc < l.pc_count[lc]; ++pc)
      cp_table_set_pc_name(i, lc, pc, (serial + "." + l.pc_word[lc][pc]).c_str());
    uci_chargingpoint_connector_add(uci, l.lc_word[lc]);
    int slot = uci_chargingpoint_rt_connector_add(rt, l.lc_word[lc]);
    if (&l == &layout_other) {
      uci_chargingpoint_rt_connector_connector_id_set(rt, slot, 0);
      uci_chargingpoint_rt_connector_fsm_set(rt, slot, 1);
    }
  }

  for (int lc = 0; lc < l.lc_count; ++lc) {
    if (l.combined) {
      add_connector_object(cp_table_get_lc_name(i, lc), "plconn_object");
      continue;
    }
    add_connector_object(cp_table_get_lc_name(i, lc), "logicalconn_object");
    for (int pc = 0; pc < l.pc_count[lc]; ++pc)
      add_connector_object(cp_table_get_pc_name(i, lc, pc), "physicalconn_object");
  }
  add_point_object(serial.c_str());
  LOGINFO("new lan configuration");
  return 1;
}

void dump_discovery() {
  LOGINFO("dump_discovery");
  int count = cp_table_get_count();
  LOGINFO("%d cps", count);
  int shown = 0;
  for (int i = 0; i < cp_table_size && shown < count; ++i) {
    if (!*cp_table_get_serial(i)) continue;
    ++shown;
    LOGINFO("%s modbusid %d", cp_table_get_serial(i), cp_table_get_modbus_id(i));
    int lcs = cp_table_get_lc_count(i);
    LOGINFO("  lcs %d", lcs);
    for (int lc = 0; lc < lcs && lc < 2; ++lc) {
      LOGINFO("  %s", cp_table_get_lc_name(i, lc));
      int pcs = cp_table_get_pc_count(i, lc);
      LOGINFO("    (%d,%d)pcs %d", i, lc, pcs);
      for (int pc = 0; pc < pcs && pc < 2; ++pc) LOGINFO("    %s", cp_table_get_pc_name(i, lc, pc));
    }
  }
}

}  // namespace fernscan
