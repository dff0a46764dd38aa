#include "holdings.h"

#include <cstring>
#include <ctime>
#include <string>

#include "cp_table.h"
#include "daemon.h"
#include "log.h"
#include "uci/chargingpoint.h"

namespace fernscan {

uint16_t le_u16(const uint8_t *b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

int32_t le_s32(const uint8_t *b) {
  uint32_t v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
               (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return static_cast<int32_t>(v);
}

int time_of_day(int32_t t) {
  if (t < 0) return -1;
  time_t tt = t;
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

namespace {

enum kind { U16, TEXT, ON, S32, TIME };

// Reads one holding item into a fresh buffer; false on a failed read.
bool read_item(int i, int item, uint8_t (&buf)[MODBUS_MAP_BUF_MAX]) {
  memset(buf, 0, sizeof buf);
  return map_get_holding(cp_table_get_map(i), fernscan.modbus, cp_table_get_modbus_id(i), item, buf, 2, 0,
                         100000) >= 0;
}

std::string text_of(const uint8_t *buf) {
  std::string s;
  for (int k = 0; k < 32 && buf[k]; ++k) s += static_cast<char>(buf[k]);
  return s;
}

}  // namespace

int get_holdings(int i) {
  if (cp_table_get_modbus_id(i) <= 0) return 0;
  uci_chargingpoint_ctx *u = cp_table_get_uci(i);
  uci_chargingpoint_common_modbus_id_set(u, static_cast<uint16_t>(cp_table_get_modbus_id(i)));
  unsigned model = model_of(cp_table_get_serial(i));
  uint8_t b[MODBUS_MAP_BUF_MAX];

#define READ(item) \
  if (!read_item(i, item, b)) return -1
  READ(0);
  uci_chargingpoint_common_language_set(u, le_u16(b));
  READ(6);
  uci_chargingpoint_common_company_set(u, text_of(b).c_str());
  READ(7);
  uci_chargingpoint_common_telf_set(u, text_of(b).c_str());
  READ(8);
  uci_chargingpoint_common_currency_set(u, text_of(b).c_str());
  READ(2);
  uci_chargingpoint_common_local_validation_set(u, le_u16(b));
  READ(19);
  uci_chargingpoint_common_key_set(u, text_of(b).c_str());
  READ(3);
  uci_chargingpoint_common_enable_deferred_charging_set(u, le_u16(b) != 0);
  READ(5);
  uci_chargingpoint_common_enable_remote_validation_set(u, le_u16(b) != 0);
  READ(9);
  uci_chargingpoint_common_timeout_plugin_detection_set(u, le_u16(b));
  READ(10);
  uci_chargingpoint_common_client_set(u, le_s32(b));
  READ(15);
  uci_chargingpoint_common_setpoint_maxcurrent_set(u, le_u16(b));
  READ(16);
  uci_chargingpoint_common_setpoint_mincurrent_set(u, le_u16(b));
  READ(17);
  uci_chargingpoint_common_enable_powermanagement_set(u, le_u16(b) != 0);
  READ(20);
  uci_chargingpoint_common_interoperability_set(u, le_u16(b) != 0);
  READ(18);
  uci_chargingpoint_common_enable_pulsed_socket_lock_set(u, le_u16(b) != 0);
  if (model & M_7L_7K) {
    READ(21);
    int start = time_of_day(le_s32(b));
    if (start < 0) LOGINFO("time start deferred -1");
    LOGINFO("%s time deferred to save to uci: %d", cp_table_get_serial(i), start);
    uci_chargingpoint_common_start_deferred_charge_set(u, start);
    READ(22);
    int finish = time_of_day(le_s32(b));
    if (finish < 0) LOGINFO("time finish deferred -1");
    uci_chargingpoint_common_finish_deferred_charge_set(u, finish);
  }
  if (model == M_7L) {
    READ(23);
    uci_chargingpoint_common_setpoint_limited_current_set(u, le_u16(b));
    READ(24);
    uci_chargingpoint_common_setpoint_deferred_current_set(u, le_u16(b));
  } else {
    READ(26);
    uci_chargingpoint_common_end_session_configuration_set(u, le_u16(b));
  }
  if (model == M_7K) {
    READ(1);
    uci_chargingpoint_common_max_inputcurrent_set(u, le_u16(b));
    READ(25);
    uci_chargingpoint_common_disable_door_set(u, le_u16(b) != 0);
  }
#undef READ
  return cp_table_get_lc_count(i) == 2 ? get_nominal_current_binna(i) : get_nominal_current_single(i);
}

static int nominal_current(int i, int lc) {
  uint8_t b[MODBUS_MAP_BUF_MAX] = {};
  if (map_get_misc(cp_table_get_map(i), fernscan.modbus, cp_table_get_modbus_id(i), lc, 10, b, 2, 0, 100000) < 0)
    return -1;
  uci_chargingpoint_connector_setpoint_nominalcurrent_set(cp_table_get_uci(i), lc + 1, le_u16(b));
  return 0;
}

int get_nominal_current_single(int i) { return nominal_current(i, 0); }

int get_nominal_current_binna(int i) {
  if (nominal_current(i, 0) < 0) return -1;
  return nominal_current(i, 1);
}

}  // namespace fernscan
