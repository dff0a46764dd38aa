// The register maps served to the Modbus master: the main map, map 1 (power
// limits per connector) or map 2 (plant power), and the identification
// answer of function code 17. Each map has a live copy (served and written
// by the master) and a shadow copy of its holding registers (what the daemon
// last acted on). Connector numbers without a register are ignored.
#pragma once

#include <modbus/modbus.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace regfeed {

inline constexpr int kMainRegs = 4500;
inline constexpr int kMap1Start = 8000;
inline constexpr int kMap1Regs = 20;
inline constexpr int kMap2Start = 9000;
inline constexpr int kMap2Regs = 20;
inline constexpr int kIdentRegs = 40;
inline constexpr int kIdentBytes = 29;

struct Maps {
  modbus_mapping_t *main = nullptr;
  modbus_mapping_t *map1 = nullptr;
  modbus_mapping_t *map2 = nullptr;
  std::vector<uint16_t> main_shadow;
  std::vector<uint16_t> map1_shadow;
  std::vector<uint16_t> map2_shadow;
  std::array<uint16_t, kIdentRegs> ident{};
};
extern Maps maps;

// Creates the main map with its start values (0, or -1 when it cannot be
// allocated), map 1 or map 2, and frees them all.
int modbusmap_init_main();
int modbusmap_init_map1();
int modbusmap_init_map2();
void modbusmap_free();

// Which map a request belongs to (tested in this order: main, map 1, map 2,
// identification).
enum class Target { none, main, map1, map2, ident };
Target request_target(int fc, int address, int quantity, bool have_map1, bool have_map2);

// 32-bit values in two registers: low word first (main map, map 1) or high
// word first (map 2).
void put32_lo(uint16_t *regs, int at, uint32_t v);
uint32_t get32_lo(const uint16_t *regs, int at);
void put32_hi(uint16_t *regs, int at, uint32_t v);
uint32_t get32_hi(const uint16_t *regs, int at);
uint32_t float_bits(float f);
float bits_float(uint32_t u);

// Status code of a connector state word, 0 for words without one.
int status_code(std::string_view word);
// Order register of connector n (2001..2003), or -1.
int order_register(int n);

// Register writers (input registers unless said otherwise).
void modbusmap_set_status(uint16_t code, int n);
void modbusmap_set_power(int32_t w, int n);
void modbusmap_set_energy(uint32_t wh, int n);
void modbusmap_set_energy2(uint32_t wh, int n);
void modbusmap_set_soc(uint16_t percent, int n);
void modbusmap_set_current(int phase, float amps, int n);
// The cost rounded to 2 decimals.
void Modbusmap_set_Accumu_Cost_Calculated(double cost, int n);
// At most 20 characters, two per register, first in the low byte.
void F_Modbusmap_Set_UID_dir(std::string_view uid, int n);
void modbusmap_clear_uid(int n);
void Modbusmap_set_plant_power(int phase, int32_t w);
void modbusmap_set_cps_available(uint16_t count);
// Acknowledgement code into connector n's order register, live and shadow.
void modbusmap_ack(int n, uint16_t code);
// Status and order registers of connector n (0 when it has none).
uint16_t modbusmap_status_get(int n);
uint16_t modbusmap_order_get(int n);
// CRC-32 of both connectors' energy and cost registers.
void modbusmap_update_crc();
// The rounding of a cost.
double round_cost(double cost);

// The 29 bytes of the identification answer for a serial number.
std::array<uint8_t, kIdentBytes> ident_bytes(std::string_view serial);
// Writes them into the identification map.
void modbusmap_prepare_ident(std::string_view serial);

}  // namespace regfeed
