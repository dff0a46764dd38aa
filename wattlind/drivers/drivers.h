// The meter drivers: one table of operations per register layout, and the
// register helpers they share.
#pragma once

#include <modbus/modbus.h>

#include <cstdint>

#include "wattlind.h"

extern const wattmeter_ops carlo_gavazzi_em111_ops;
extern const wattmeter_ops carlo_gavazzi_em511_ops;
extern const wattmeter_ops carlo_gavazzi_em3XX_ops;
extern const wattmeter_ops carlo_gavazzi_em530_em540_ops;
extern const wattmeter_ops iskra_wm3m4c_ops;
extern const wattmeter_ops circutor_d_41_ops;
extern const wattmeter_ops socomec_c_31_ops;
extern const wattmeter_ops lem_dcbm_400_600_ops;

// Reads `count` input (function 4) or holding (function 3) registers from
// `addr` into wattlind.modbus_data at `pos`. True when all arrived.
bool modbus_read_input_into(int addr, int count, int pos);
bool modbus_read_holding_into(int addr, int count, int pos);
// One holding register, or false.
bool modbus_read_holding_one(int addr, uint16_t &value);
// Writes one holding register (function 6). The library's result.
int modbus_write_one(int addr, uint16_t value);
// Register of the shared buffer (0 beyond its end).
uint16_t modbus_reg(int pos);
// Two registers as a signed 32-bit value, low word first / high word first.
int32_t modbus_s32_lo_hi(int pos);
int32_t modbus_s32_hi_lo(int pos);
// |v| saturated to the 32-bit range.
int32_t saturate_abs(int64_t v);
int32_t saturate_abs_double(double v);

// True on an AC charger (model code 7J or 7H).
bool wattlind_is_ac_charger();
// The slot found by discovery: type stored, retries reloaded.
void wattmeter_discovered(wattmeter_slot *slot, int type, bool arm_poll_timer);

// The Iskra number formats of a register pair of the shared buffer.
uint32_t iskra_getT5(int pos);
int32_t iskra_getT6(int pos);
