#include "modbusmap.h"

#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "log.h"

namespace regfeed {

Maps maps;

namespace {

// Input registers of the values kept for connectors 1 and 2 (index n - 1).
constexpr int kStatus[2] = {101, 1};
constexpr int kPower[2] = {102, 2};
constexpr int kEnergy[2] = {104, 4};
constexpr int kCost[2] = {106, 6};
constexpr int kCrc[2] = {108, 8};
constexpr int kEnergy2[2] = {121, 21};
constexpr int kSoc[2] = {123, 23};
// Phase currents, interleaved: [n - 1][phase].
constexpr int kCurrent[2][3] = {{36, 40, 44}, {34, 38, 42}};
// Uid registers of connectors 1, 2 and 3.
constexpr int kUid[3] = {10, 110, 210};
constexpr int kUidRegs = 10;

bool has_values(int n) { return n == 1 || n == 2; }
uint16_t *input() { return maps.main ? maps.main->tab_input_registers : nullptr; }

}  // namespace

int modbusmap_init_main() {
  maps.main = modbus_mapping_new(0, 0, kMainRegs, kMainRegs);
  if (!maps.main) {
    std::fprintf(stderr, "Failed to allocate the mapping: %s\n", modbus_strerror(errno));
    return -1;
  }
  maps.main->tab_input_registers[20] = 2;
  maps.main->tab_input_registers[21] = 2;
  maps.main->tab_registers[1002] = 1;
  maps.main->tab_registers[1003] = 8;
  maps.main_shadow.assign(maps.main->tab_registers, maps.main->tab_registers + kMainRegs);
  return 0;
}

int modbusmap_init_map1() {
  maps.map1 = modbus_mapping_new_start_address(0, 0, 0, 0, kMap1Start, kMap1Regs, 0, 0);
  if (!maps.map1) {
    std::fprintf(stderr, "Failed to allocate the mapping1: %s\n", modbus_strerror(errno));
    return -1;
  }
  for (int i = 0; i < 12; ++i) maps.map1->tab_registers[i] = 0xFFFF;
  maps.map1_shadow.assign(maps.map1->tab_registers, maps.map1->tab_registers + kMap1Regs);
  return 0;
}

int modbusmap_init_map2() {
  maps.map2 = modbus_mapping_new_start_address(0, 0, 0, 0, kMap2Start, kMap2Regs, kMap2Start, kMap2Regs);
  if (!maps.map2) {
    std::fprintf(stderr, "Failed to allocate the mapping2: %s\n", modbus_strerror(errno));
    return -1;
  }
  for (int i = 0; i < 6; ++i) maps.map2->tab_registers[i] = 0xFFFF;
  maps.map2_shadow.assign(maps.map2->tab_registers, maps.map2->tab_registers + kMap2Regs);
  return 0;
}

void modbusmap_free() {
  if (maps.main) modbus_mapping_free(maps.main);
  if (maps.map1) modbus_mapping_free(maps.map1);
  if (maps.map2) modbus_mapping_free(maps.map2);
  maps = Maps{};
}

Target request_target(int fc, int a, int q, bool have_map1, bool have_map2) {
  bool rd = fc == MODBUS_FC_READ_HOLDING_REGISTERS || fc == MODBUS_FC_READ_INPUT_REGISTERS ||
            fc == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
  bool one = fc == MODBUS_FC_WRITE_SINGLE_REGISTER;
  if ((rd && a + q <= kMainRegs) || (one && a <= kMainRegs)) return Target::main;
  if (have_map1 && fc != MODBUS_FC_READ_INPUT_REGISTERS) {
    if ((rd && a >= kMap1Start && a + q <= kMap1Start + kMap1Regs) ||
        (one && a >= kMap1Start && a <= kMap1Start + kMap1Regs))
      return Target::map1;
  }
  if (have_map2) {
    if ((rd && a >= kMap2Start && a + q <= kMap2Start + kMap2Regs) ||
        (one && a >= kMap2Start && a <= kMap2Start + kMap2Regs - 1))
      return Target::map2;
    if (fc == MODBUS_FC_READ_INPUT_REGISTERS) LOGINFO("out of map2 limits");
  }
  if (fc == MODBUS_FC_REPORT_SLAVE_ID) return Target::ident;
  return Target::none;
}

void put32_lo(uint16_t *r, int at, uint32_t v) {
  r[at] = static_cast<uint16_t>(v & 0xFFFF);
  r[at + 1] = static_cast<uint16_t>(v >> 16);
}
uint32_t get32_lo(const uint16_t *r, int at) {
  return static_cast<uint32_t>(r[at]) | (static_cast<uint32_t>(r[at + 1]) << 16);
}
void put32_hi(uint16_t *r, int at, uint32_t v) {
  r[at] = static_cast<uint16_t>(v >> 16);
  r[at + 1] = static_cast<uint16_t>(v & 0xFFFF);
}
uint32_t get32_hi(const uint16_t *r, int at) {
  return (static_cast<uint32_t>(r[at]) << 16) | static_cast<uint32_t>(r[at + 1]);
}
uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

int status_code(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "available", "reserved",       "start_session", "deferred charge",
      "charging",  "suspendedevse",  "stop_charging", "waiting plug",
      "waiting unplug", "end_session", "faulted",     "standby"};
  for (size_t i = 0; i < std::size(kWords); ++i)
    if (w == kWords[i]) return static_cast<int>(i) + 1;
  return 0;
}

int order_register(int n) {
  switch (n) {
    case 1: return 2003;
    case 2: return 2001;
    case 3: return 2002;
    default: return -1;
  }
}

void modbusmap_set_status(uint16_t code, int n) {
  if (input() && has_values(n)) input()[kStatus[n - 1]] = code;
}
void modbusmap_set_power(int32_t w, int n) {
  if (input() && has_values(n)) put32_lo(input(), kPower[n - 1], static_cast<uint32_t>(w));
}
void modbusmap_set_energy(uint32_t wh, int n) {
  if (input() && has_values(n)) put32_lo(input(), kEnergy[n - 1], wh);
}
void modbusmap_set_energy2(uint32_t wh, int n) {
  if (input() && has_values(n)) put32_lo(input(), kEnergy2[n - 1], wh);
}
void modbusmap_set_soc(uint16_t percent, int n) {
  if (input() && has_values(n)) input()[kSoc[n - 1]] = percent;
}
void modbusmap_set_current(int phase, float amps, int n) {
  if (input() && has_values(n) && phase >= 0 && phase < 3)
    put32_lo(input(), kCurrent[n - 1][phase], float_bits(amps));
}

double round_cost(double cost) {
  double scaled = cost * 100 + 0.5;
  // Out-of-range values cannot be truncated to an integer: kept as they are.
  if (!std::isfinite(scaled) || std::fabs(scaled) > 9e15) return cost;
  return static_cast<double>(static_cast<int64_t>(scaled)) / 100;
}

void Modbusmap_set_Accumu_Cost_Calculated(double cost, int n) {
  if (input() && has_values(n))
    put32_lo(input(), kCost[n - 1], float_bits(static_cast<float>(round_cost(cost))));
}

void F_Modbusmap_Set_UID_dir(std::string_view uid, int n) {
  if (!input() || n < 1 || n > 3) return;
  if (uid.size() > 2 * kUidRegs) uid = uid.substr(0, 2 * kUidRegs);
  // The registers are cleared first, so a shorter uid leaves nothing of a
  // longer one behind.
  uint16_t *r = input() + kUid[n - 1];
  std::memset(r, 0, kUidRegs * sizeof(uint16_t));
  for (size_t i = 0; i < uid.size(); ++i) {
    uint16_t c = static_cast<uint8_t>(uid[i]);
    r[i / 2] = static_cast<uint16_t>(i % 2 ? r[i / 2] | (c << 8) : c);
  }
}

void modbusmap_clear_uid(int n) {
  if (!input() || n < 1 || n > 3) return;
  std::memset(input() + kUid[n - 1], 0, kUidRegs * sizeof(uint16_t));
}

void Modbusmap_set_plant_power(int phase, int32_t w) {
  if (maps.map2 && phase >= 0 && phase < 3)
    put32_hi(maps.map2->tab_input_registers, 2 * phase, static_cast<uint32_t>(w));
}

void modbusmap_set_cps_available(uint16_t count) {
  if (maps.map2) maps.map2->tab_input_registers[6] = count;
}

void modbusmap_ack(int n, uint16_t code) {
  int reg = order_register(n);
  if (!maps.main || reg < 0) return;
  maps.main->tab_registers[reg] = code;
  maps.main_shadow[static_cast<size_t>(reg)] = code;
}

uint16_t modbusmap_status_get(int n) { return input() && has_values(n) ? input()[kStatus[n - 1]] : 0; }

uint16_t modbusmap_order_get(int n) {
  int reg = order_register(n);
  return maps.main && reg >= 0 ? maps.main->tab_registers[reg] : 0;
}

void modbusmap_update_crc() {
  if (!input()) return;
  for (int c = 0; c < 2; ++c) {
    unsigned char bytes[8];
    for (int i = 0; i < 4; ++i) {
      uint16_t v = input()[kEnergy[c] + i];
      bytes[2 * i] = static_cast<unsigned char>(v & 0xFF);
      bytes[2 * i + 1] = static_cast<unsigned char>(v >> 8);
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, bytes, sizeof bytes);
    put32_lo(input(), kCrc[c], static_cast<uint32_t>(crc));
  }
}

std::array<uint8_t, kIdentBytes> ident_bytes(std::string_view sn) {
  std::array<uint8_t, kIdentBytes> b{};
  for (size_t i = 0; i < 12 && i < sn.size(); ++i) b[i] = static_cast<uint8_t>(sn[i]);
  // Part-number prefix of the board family, by model code.
  std::string_view prefix;
  auto model = [&](std::string_view m) { return sn.substr(0, m.size()) == m; };
  if (model("0T4")) {
    prefix = "KVC-P400";
  } else if (model("7J") || model("7H")) {
    prefix = "KVC-D200";
  } else {
    for (std::string_view m : {"7F", "7D", "7E", "7B", "7C", "7A"})
      if (model(m)) prefix = "KVC-A100";
  }
  for (size_t i = 0; i < prefix.size(); ++i) b[12 + i] = static_cast<uint8_t>(prefix[i]);
  std::string_view unknown = "UNKNOWN";
  for (size_t i = 0; i < unknown.size(); ++i) b[22 + i] = static_cast<uint8_t>(unknown[i]);
  return b;
}

void modbusmap_prepare_ident(std::string_view serial) {
  auto b = ident_bytes(serial);
  maps.ident.fill(0);
  for (size_t i = 0; i < b.size(); ++i) {
    uint16_t v = b[i];
    maps.ident[i / 2] = static_cast<uint16_t>(i % 2 ? maps.ident[i / 2] | (v << 8) : v);
  }
}

}  // namespace regfeed
