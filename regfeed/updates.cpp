#include "updates.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "cptable.h"
#include "hwutil.h"
#include "log.h"
#include "loop.h"
#include "modbusmap.h"
#include "ubus_regfeed.h"
#include "uci_regfeed.h"

namespace regfeed {

std::array<int32_t, 3> V_outlet0 = {230, -1, -1};
std::array<int32_t, 3> V_outlet1 = {230, -1, -1};

namespace {

bool smart_current_pending = false;
uint16_t smart_current_saved = 0;
std::array<bool, 5> master_started{};
std::array<master_decision, 5> master_decisions{};
// When each decision began (steady clock, ms): the backend link decides
// within its 90 s wait for an answer, so one still open long after that
// (the backend link restarted meanwhile) is taken as none.
std::array<int64_t, 5> master_decision_since{};
constexpr int64_t kMasterDecisionMs = 120000;

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void comm_timeout_cb(loop::Timeout &);
void comm2_timeout_cb(loop::Timeout &);
loop::Timeout comm_timeout{comm_timeout_cb};
loop::Timeout comm2_timeout{comm2_timeout_cb};

uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The request's address and register count (1 for function code 6). False
// for a request the library refused (malformed, or beyond the map): it wrote
// nothing, so nothing is taken from it.
bool written_range(const uint8_t *req, int len, int offset, int map_start, int map_regs, int &address,
                   int &count) {
  if (len < offset + 5) return false;
  int fc = req[offset];
  address = u16(req + offset + 1);
  if (fc == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    count = 1;
  } else {
    count = u16(req + offset + 3);
    if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || len < offset + 6 + 2 * count ||
        req[offset + 5] != 2 * count)
      return false;
  }
  return address >= map_start && address + count <= map_start + map_regs;
}

// Holding register of the main map changed by the master: live != shadow;
// the shadow takes the live value.
bool take_changed(int reg, uint16_t &value) {
  uint16_t live = maps.main->tab_registers[reg];
  uint16_t &shadow = maps.main_shadow[static_cast<size_t>(reg)];
  value = live;
  if (live == shadow) return false;
  shadow = live;
  return true;
}

// The float at reg (low word first) when its first register was written.
bool take_float(int reg, int address, int count, double &value) {
  if (reg < address || reg >= address + count) return false;
  value = bits_float(get32_lo(maps.main->tab_registers, reg));
  maps.main_shadow[static_cast<size_t>(reg)] = maps.main->tab_registers[reg];
  maps.main_shadow[static_cast<size_t>(reg) + 1] = maps.main->tab_registers[reg + 1];
  return true;
}

void order(int n, uint16_t value) {
  switch (value) {
    case 4: start_authorization(n); break;
    case 14: F_Commun_Standby(n); break;
    case 16: make_available(n); break;
    case 17: make_standby(n); break;
    default: break;
  }
}

// The object names of connector n: false when n has no connector.
bool connector_names(int n, int &lc, int &pc, std::string &pconn) {
  if (!F_Interface_order_Set_L_P_Indexes(n, lc, pc)) return false;
  pconn = pc_name(lc, pc);
  if (pconn.empty()) {
    LOGWARN("no physical connector for outlet %d", n);
    return false;
  }
  return true;
}

void comm_timeout_cb(loop::Timeout &) {
  ChargingPoint *cp = cp_table_get(0);
  for (int l = 0; l < kMaxLcs; ++l) {
    const LogicalConnector &lc = cp->lcs[static_cast<size_t>(l)];
    if (lc.name.empty()) continue;
    for (int p = 0; p < lc.pc_count && p < kMaxPcs; ++p) {
      int n = F_Interface_order_Set_Holding_Reg_outlet(l, p);
      if (modbusmap_order_get(n) == 4 && master_session(n)) {
        LOGINFO("set hold standby, close auth due to comm error");
        F_Commun_Standby(n);
      }
    }
  }
}

void comm2_timeout_cb(loop::Timeout &) {
  LOGINFO("timeout comm power timeout, limit power to 0");
  F_Interface_Event_Smart_Current_Total(300);
  if (!maps.map2) return;
  for (int i = 0; i < 6; ++i) {
    maps.map2->tab_registers[i] = 0;
    maps.map2_shadow[static_cast<size_t>(i)] = 0;
  }
}

}  // namespace

void master_session_clear(int n) {
  if (n >= 0 && n < static_cast<int>(master_started.size())) master_started[static_cast<size_t>(n)] = false;
}
bool master_session(int n) {
  return n >= 0 && n < static_cast<int>(master_started.size()) && master_started[static_cast<size_t>(n)];
}

master_decision master_decision_of(int n) {
  if (n < 0 || n >= static_cast<int>(master_decisions.size())) return master_decision::none;
  const auto k = static_cast<size_t>(n);
  if (master_decisions[k] != master_decision::none && steady_ms() - master_decision_since[k] > kMasterDecisionMs) {
    LOGINFO("no decision on the master's start of connector %d came: none awaited", n);
    master_decisions[k] = master_decision::none;
  }
  return master_decisions[k];
}
void master_decision_set(int n, master_decision d) {
  if (n < 0 || n >= static_cast<int>(master_decisions.size())) return;
  const auto k = static_cast<size_t>(n);
  if (d == master_decision::deciding) master_decision_since[k] = steady_ms();
  master_decisions[k] = d;
}

bool smart_current_is_pending() { return smart_current_pending; }

int outlet_max_current() {
  // An outlet of an unknown model is held to the largest current any of
  // the station's models carries.
  constexpr int kLargestOutletA = 580;
  const ChargingPoint *cp = cp_table_get(0);
  int max = cp && !cp->serial.empty() ? serialnumber2maxcurrent(cp->serial.c_str(), nullptr) : -1;
  return max > 0 ? max : kLargestOutletA;
}

int check_written_values(const uint8_t *req, int len, int offset) {
  if (!maps.main || len <= offset) return 0;
  int fc = req[offset];
  if (fc != MODBUS_FC_WRITE_SINGLE_REGISTER && fc != MODBUS_FC_WRITE_MULTIPLE_REGISTERS) return 0;
  int address = 0, count = 0;
  if (!written_range(req, len, offset, 0, kMainRegs, address, count)) return 0;
  const uint8_t *values = req + offset + (fc == MODBUS_FC_WRITE_SINGLE_REGISTER ? 3 : 6);
  auto written = [&](int reg) { return reg >= address && reg < address + count; };
  // What the register holds once the request is stored.
  auto after = [&](int reg) { return written(reg) ? u16(values + 2 * (reg - address)) : maps.main->tab_registers[reg]; };
  auto refuse = [&](int reg, const char *what) {
    LOG_LIMITED_LINE(LOG_LEVEL_WARN, "write to holding %d refused: %s", reg, what);
    return static_cast<int>(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  };
  for (int reg : {2001, 2002, 2003}) {
    if (!written(reg)) continue;
    uint16_t v = after(reg);
    if (v != 0 && v != 4 && v != 14 && v != 16 && v != 17 && v != 18) return refuse(reg, "not an order code");
  }
  for (int reg : {3002, 3003})
    if (written(reg) && after(reg) > outlet_max_current()) return refuse(reg, "current beyond the outlet's limit");
  for (int reg : {4002, 4004, 4006, 4008}) {
    if (!written(reg) && !written(reg + 1)) continue;
    uint16_t pair[2] = {after(reg), after(reg + 1)};
    float f = bits_float(get32_lo(pair, 0));
    bool price = reg == 4002 || reg == 4004;
    if (!std::isfinite(f)) return refuse(reg, "not a finite number");
    if (f < 0 && (price || f != -1.0f)) return refuse(reg, price ? "a price below 0" : "a credit below 0");
  }
  return 0;
}

void updates_stop() {
  comm_timeout.cancel();
  comm2_timeout.cancel();
}

int check_updated_values(const uint8_t *req, int len, int offset) {
  if (!maps.main || len <= offset) return -1;
  if (uci_regfeed_internal_backend_enabled_get())
    comm_timeout.set(uci_regfeed_internal_timeout_comm_error_ms_get());
  int fc = req[offset];
  if (fc == MODBUS_FC_READ_HOLDING_REGISTERS || fc == MODBUS_FC_READ_INPUT_REGISTERS) {
    modbusmap_update_crc();
    return 0;
  }
  if (fc != MODBUS_FC_WRITE_SINGLE_REGISTER && fc != MODBUS_FC_WRITE_MULTIPLE_REGISTERS) return -1;
  int address = 0, count = 0;
  if (!written_range(req, len, offset, 0, kMainRegs, address, count)) return -1;
  LOGINFO("address: %d, num regs: %d", address, count);
  for (int i = 0; i < 5; ++i) LOGDEBUG("%u", static_cast<unsigned>(req[offset + i]));

  uint16_t v;
  static constexpr struct {
    int reg;
    int n;
  } kOrders[] = {{2001, 2}, {2002, 3}, {2003, 1}};
  for (const auto &o : kOrders)
    if (take_changed(o.reg, v)) order(o.n, v);

  double f;
  if (take_float(4002, address, count, f)) {
    LOGINFO("enery price 1 modbus holding: %f", f);
    int lc, pc;
    if (F_Interface_order_Set_L_P_Indexes(2, lc, pc) && !lc_name(lc).empty()) send_energy_price(lc_name(lc), f);
  }
  if (take_float(4006, address, count, f)) {
    LOGINFO("accum cost max 1 modbus holding: %f", f);
    int lc, pc;
    if (F_Interface_order_Set_L_P_Indexes(2, lc, pc) && !lc_name(lc).empty()) send_credit(lc_name(lc), f);
  }
  if (take_float(4004, address, count, f)) {
    LOGINFO("enery price 2 modbus holding: %f", f);
    int lc, pc;
    if (F_Interface_order_Set_L_P_Indexes(1, lc, pc) && !lc_name(lc).empty()) send_energy_price(lc_name(lc), f);
  }
  if (take_float(4008, address, count, f)) {
    LOGINFO("accum cost max 2 modbus holding: %f", f);
    int lc, pc;
    if (F_Interface_order_Set_L_P_Indexes(1, lc, pc) && !lc_name(lc).empty()) send_credit(lc_name(lc), f);
  }

  if (take_changed(4010, v)) F_Commun_Standby(0);
  if (take_changed(3002, v)) smart_current_shared(v);
  if (take_changed(3003, v)) smart_current_connector1(v);
  return 0;
}

void start_authorization(int n) {
  int lc, pc;
  std::string pconn;
  if (!connector_names(n, lc, pc, pconn)) return;
  if (n >= 0 && n < static_cast<int>(master_started.size())) master_started[static_cast<size_t>(n)] = true;
  // With the backend link authorizing, the start is its decision.
  if (uci_regfeed_internal_backend_enabled_get()) master_decision_set(n, master_decision::deciding);
  send_authorization_in_progress(pconn);
  send_open_authorization(pconn);
}

void F_Commun_Standby(int n) {
  int lc, pc;
  std::string pconn;
  if (!connector_names(n, lc, pc, pconn)) return;
  master_decision_set(n, master_decision::none);
  int status = modbusmap_status_get(F_Interface_order_Set_Input_Reg_outlet(lc));
  LOGINFO("FSM_outlet: %d", status);
  if (status != 8) {
    send_close_authorization(pconn);
    return;
  }
  const std::string &lconn = lc_name(lc);
  for (int tries = 0; tries < 4; ++tries) {
    LOGINFO("try to invoke cancel_plugin lconn: %s", lconn.c_str());
    if (ubus_set_fsm(lconn, "cancel_plugin") != bus::STATUS_TIMEOUT) break;
  }
}

void make_available(int n) {
  int lc, pc;
  std::string pconn;
  if (connector_names(n, lc, pc, pconn)) ubus_set_fsm(pconn, "available");
}

void make_standby(int n) {
  int lc, pc;
  std::string pconn;
  if (connector_names(n, lc, pc, pconn)) ubus_set_fsm(pconn, "standby");
}

void smart_current_connector1(uint16_t amps) {
  int lc, pc;
  std::string pconn;
  if (connector_names(1, lc, pc, pconn)) send_smart_current(pconn, amps);
}

void smart_current_shared(uint16_t v) {
  int lc1 = -1, pc1 = -1;
  std::string p1;
  bool have1 = connector_names(1, lc1, pc1, p1);
  if (have1) {
    std::string_view word = std::string_view(p1).substr(std::min<size_t>(p1.size(), 13));
    if (word.starts_with("mennekes")) {
      send_smart_current(p1, v);
      return;
    }
  }
  bool f1 = have1 && pc_plugged(lc1, pc1);
  if (smart_current_pending) v = smart_current_saved;
  if (f1) {
    smart_current_pending = false;
    send_smart_current(p1, v);
  }
  int lc2 = -1, pc2 = -1;
  std::string p2;
  bool f2 = connector_names(2, lc2, pc2, p2) && pc_plugged(lc2, pc2);
  if (f2) {
    smart_current_pending = false;
    send_smart_current(p2, v);
  } else if (!f1) {
    smart_current_pending = true;
    smart_current_saved = v;
  }
}

void smart_current_plugged() {
  if (smart_current_pending) smart_current_shared(smart_current_saved);
}

int map1_updated_values(const uint8_t *req, int len, int offset) {
  if (!maps.map1 || len <= offset) return -1;
  int fc = req[offset];
  if (fc != MODBUS_FC_WRITE_SINGLE_REGISTER && fc != MODBUS_FC_WRITE_MULTIPLE_REGISTERS) return -1;
  int address, count;
  if (!written_range(req, len, offset, kMap1Start, kMap1Regs, address, count)) return -1;
  // Connector 2 at 8000-8005, connector 1 at 8006-8011.
  static constexpr struct {
    int first;
    int n;
  } kBlocks[] = {{0, 2}, {6, 1}};
  for (const auto &b : kBlocks) {
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
      int at = b.first + 2 * i;
      uint32_t live = get32_lo(maps.map1->tab_registers, at);
      if (live != get32_lo(maps.map1_shadow.data(), at)) {
        put32_lo(maps.map1_shadow.data(), at, live);
        changed = true;
      }
    }
    if (!changed) continue;
    int32_t smallest = -1;
    for (int i = 0; i < 3; ++i) {
      auto w = static_cast<int32_t>(get32_lo(maps.map1->tab_registers, b.first + 2 * i));
      if (w >= 0 && (smallest < 0 || w < smallest)) smallest = w;
    }
    if (smallest >= 0) power_limit(b.n, smallest);
  }
  return 0;
}

void power_limit(int n, int32_t watts) {
  const std::array<int32_t, 3> &v = n == 1 ? V_outlet0 : V_outlet1;
  int32_t volts;
  if (v[0] > 1)
    volts = v[0];
  else if (v[1] > 1)
    volts = v[1];
  else
    return;
  int lc, pc;
  if (!F_Interface_order_Set_L_P_Indexes(n, lc, pc) || lc_name(lc).empty()) return;
  send_smart_current(lc_name(lc), watts / volts);
}

void F_Interface_Event_Smart_Current_Total(int32_t watts) {
  int32_t amps;
  if (V_outlet0[0] >= 2) {
    amps = watts / V_outlet0[0];
    LOGINFO("smart_current calculated is: %d", amps);
  } else if (V_outlet0[1] >= 2) {
    amps = watts / V_outlet0[1];
    LOGINFO("smart_current calculated is: %d", amps);
  } else if (V_outlet0[0] == -1) {
    amps = watts / 230;
    LOGINFO("smart_current calculated zefra is: %d", amps);
  } else {
    amps = 1;
  }
  if (amps == 0) amps = 1;
  send_plant_smart_current(amps);
}

int map2_updated_values(const uint8_t *req, int len, int offset) {
  if (!maps.map2 || len <= offset) return -1;
  comm2_timeout.set(20000);
  int fc = req[offset];
  if (fc != MODBUS_FC_WRITE_SINGLE_REGISTER && fc != MODBUS_FC_WRITE_MULTIPLE_REGISTERS) return -1;
  int address, count;
  if (!written_range(req, len, offset, kMap2Start, kMap2Regs, address, count)) return -1;
  bool changed = false;
  for (int i = 0; i < 3; ++i) {
    uint32_t live = get32_hi(maps.map2->tab_registers, 2 * i);
    if (live != get32_hi(maps.map2_shadow.data(), 2 * i)) {
      put32_hi(maps.map2_shadow.data(), 2 * i, live);
      changed = true;
    }
  }
  if (!changed) return 0;
  bool any = false;
  int32_t smallest = 0;
  for (int i = 0; i < 3; ++i) {
    auto d = static_cast<int32_t>(get32_hi(maps.map2->tab_registers, 2 * i));
    if (d == -1) continue;
    LOGINFO("power delta  delta phase %d is: %d", i, d);
    if (!any || d < smallest) {
      smallest = d;
      any = true;
      LOGINFO("min_power delta calculated is: %d", smallest);
    }
  }
  if (any) F_Interface_Event_Smart_Current_Total(smallest);
  return 0;
}

}  // namespace regfeed
