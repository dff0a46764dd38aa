#include "cptable.h"

#include "korvanta.h"
#include "log.h"

namespace regfeed {

CpTable charging_point_info;

void cp_table_clear() { charging_point_info = CpTable{}; }

ChargingPoint *cp_table_get(int pos) {
  if (pos < 0 || pos >= kMaxCps) return nullptr;
  return &charging_point_info.cps[static_cast<size_t>(pos)];
}

int cp_table_store(std::string_view serial) {
  for (int i = 0; i < kMaxCps; ++i) {
    ChargingPoint &cp = charging_point_info.cps[static_cast<size_t>(i)];
    if (cp.serial.empty()) {
      cp.serial = std::string(serial);
      return i;
    }
  }
  LOGWARN("charging-point table full, %.*s ignored", static_cast<int>(serial.size()), serial.data());
  return -1;
}

void cp_table_add(int pos) {
  ChargingPoint *cp = cp_table_get(pos);
  if (!cp) return;
  cp->index = pos;
  ++charging_point_info.num_cps;
}

int cp_table_find_by_serial(std::string_view serial) {
  if (serial.empty()) return -1;
  for (int i = 0; i < kMaxCps; ++i)
    if (charging_point_info.cps[static_cast<size_t>(i)].serial == serial) return i;
  return -1;
}

int cp_table_find_lc(int cp, std::string_view name) {
  ChargingPoint *c = cp_table_get(cp);
  if (!c || name.empty()) return -1;
  for (int l = 0; l < kMaxLcs; ++l)
    if (c->lcs[static_cast<size_t>(l)].name == name) return l;
  return -1;
}

bool cp_table_find_pc(int cp, std::string_view name, int &lc, int &pc) {
  ChargingPoint *c = cp_table_get(cp);
  if (!c || name.empty()) return false;
  for (int l = 0; l < kMaxLcs; ++l)
    for (int p = 0; p < kMaxPcs; ++p)
      if (c->lcs[static_cast<size_t>(l)].pcs[static_cast<size_t>(p)].name == name) {
        lc = l;
        pc = p;
        return true;
      }
  return false;
}

static PhysicalConnector *pc_at(int lc, int pc) {
  if (lc < 0 || lc >= kMaxLcs || pc < 0 || pc >= kMaxPcs) return nullptr;
  return &charging_point_info.cps[0].lcs[static_cast<size_t>(lc)].pcs[static_cast<size_t>(pc)];
}

const std::string &pc_name(int lc, int pc) {
  static const std::string none;
  PhysicalConnector *p = pc_at(lc, pc);
  return p ? p->name : none;
}

const std::string &lc_name(int lc) {
  static const std::string none;
  if (lc < 0 || lc >= kMaxLcs) return none;
  return charging_point_info.cps[0].lcs[static_cast<size_t>(lc)].name;
}

bool pc_plugged(int lc, int pc) {
  PhysicalConnector *p = pc_at(lc, pc);
  return p && p->plugged;
}

void pc_set_plugged(int lc, int pc, bool plugged) {
  if (PhysicalConnector *p = pc_at(lc, pc)) p->plugged = plugged;
}

// The older connector-type function of this daemon: the factory code only
// matters for 7J and 7H.
int connector_type(std::string_view sn, std::string_view fc) {
  auto model = [&](std::string_view m) { return sn.size() >= 2 && sn.substr(0, 2) == m; };
  if (model("7K")) return 2;
  if (model("7F")) return 3;
  if (model("7J") || model("7H")) {
    std::string_view t = fc.size() >= 14 ? fc.substr(12, 2) : std::string_view{};
    return t == "S5" || t == "N5" ? 5 : 4;
  }
  if (model("7L") || model("7N")) return 1;
  if (model("7E")) return 6;
  if (model("7D")) return 7;
  if (model("7C")) return 8;
  if (model("7B")) return 9;
  if (model("7A")) return 10;
  return 0;
}

int served_connector_type() {
  return connector_type(charging_point_info.cps[0].serial, uci_korvanta_factory_code_get());
}

namespace {

struct Slots {
  int8_t lc;
  int8_t pc;
};
constexpr Slots kNone{-1, -1};
constexpr int kTypes = 12;

// Modbus connector number 0..4 -> (logical, physical) slots, per type.
constexpr Slots kConnectorSlots[kTypes][5] = {
    {{0, 0}, {0, 1}, {0, 0}, kNone, kNone},   // 0
    {{0, 0}, {0, 0}, kNone, kNone, kNone},    // 1
    {{0, 0}, {0, 1}, {0, 0}, {1, 0}, {1, 1}}, // 2
    {{0, 0}, {1, 0}, {0, 0}, {0, 1}, kNone},  // 3
    {{0, 0}, {1, 0}, {0, 0}, kNone, kNone},   // 4
    {{0, 0}, {1, 0}, {0, 0}, {1, 1}, kNone},  // 5
    {{0, 0}, {0, 0}, {0, 1}, kNone, kNone},   // 6
    {{0, 0}, {0, 0}, kNone, kNone, kNone},    // 7
    {{0, 0}, {1, 0}, {0, 0}, kNone, kNone},   // 8
    {{0, 0}, {0, 1}, {0, 0}, kNone, kNone},   // 9
    {{0, 0}, {0, 0}, {1, 0}, kNone, kNone},   // 10
    {{0, 0}, {2, 0}, {0, 0}, {1, 0}, kNone},  // 11
};

// (logical, physical) slots (0,0), (0,1), (1,0), (1,1) -> connector number.
constexpr int8_t kSlotConnector[kTypes][4] = {
    {2, 1, -1, -1}, {1, -1, -1, -1}, {2, 1, 3, 4},   {2, 3, 1, -1},
    {2, -1, 1, -1}, {2, -1, 1, 3},   {1, 2, -1, -1}, {1, -1, -1, -1},
    {2, -1, 1, -1}, {2, 1, -1, -1},  {1, -1, 2, -1}, {2, -1, 3, -1},
};

}  // namespace

bool connector_to_slots(int type, int n, int &lc, int &pc) {
  if (type < 0 || type >= kTypes || n < 0 || n > 4) return false;
  Slots s = kConnectorSlots[type][n];
  if (s.lc < 0) return false;
  lc = s.lc;
  pc = s.pc;
  return true;
}

int slots_to_connector(int type, int lc, int pc) {
  if (type < 0 || type >= kTypes || lc < 0 || lc > 1 || pc < 0) return -1;
  if (pc >= 2) return pc < kMaxPcs ? 0 : -1;
  return kSlotConnector[type][lc * 2 + pc];
}

bool F_Interface_order_Set_L_P_Indexes(int n, int &lc, int &pc) {
  if (!connector_to_slots(served_connector_type(), n, lc, pc)) {
    LOGDEBUG("no connector slots for outlet %d", n);
    return false;
  }
  LOGDEBUG("lc_index: %d, pc_index: %d", lc, pc);
  return true;
}

int F_Interface_order_Set_Holding_Reg_outlet(int lc, int pc) {
  int type = served_connector_type();
  LOGDEBUG("con type is: %d", type);
  int n = slots_to_connector(type, lc, pc);
  LOGDEBUG("outlet from lc_index: %d , pc_index: %d calculated is: %d", lc, pc, n);
  return n;
}

int F_Interface_order_Set_Input_Reg_outlet(int lc) {
  int type = served_connector_type();
  LOGDEBUG("con type is: %d", type);
  int n = slots_to_connector(type, lc, 0);
  LOGDEBUG("outlet only from lc_index: %d , calculated is: %d", lc, n);
  return n;
}

Publisher resolve_publisher(std::string_view event) {
  Publisher r;
  size_t dot = event.find('.');
  if (dot == std::string_view::npos || dot > 12) return r;
  r.cp = cp_table_find_by_serial(event.substr(0, dot));
  if (r.cp < 0) return r;
  // The connector name ends at the first '.' after the thirteenth character.
  size_t end = event.size() > 13 ? event.find('.', 13) : std::string_view::npos;
  std::string_view name = end == std::string_view::npos ? event : event.substr(0, end);
  r.lc = cp_table_find_lc(r.cp, name);
  if (r.lc >= 0) return r;
  int lc = -1, pc = -1;
  if (cp_table_find_pc(r.cp, name, lc, pc)) {
    r.lc = lc;
    r.pc = pc;
  }
  return r;
}

}  // namespace regfeed
