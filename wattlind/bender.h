// Bender insulation monitors on the RS-485 line: self-test, self-test
// period, CHAdeMO/CCS selection and the measured channels. Each call
// selects the monitor's slave id and flushes the line first.
#pragma once

#include <cstdint>

int bender_launch_selftest(int modbus_id);
int bender_set_selftest_timer(int modbus_id, int seconds);
// Up to 3 attempts, 50 ms apart; the last result.
int bender_set_chademo_css_register(int modbus_id, uint16_t value);
int bender_read_register_3023(int modbus_id, uint16_t &value);
// A channel of 4 registers: |float| truncated, alarm and description bytes.
// The read's result (-1 on failure).
int bender_read_measured_values_register(int modbus_id, int reg, int32_t &value, uint16_t &alarm,
                                         uint16_t &description);
// Insulation resistance (channel 1000) and nominal voltage (1008); -1 in
// value when the read fails.
int bender_get_insulation_R(int modbus_id, int32_t &value);
int bender_get_nominal_voltage_register(int modbus_id, int32_t &value);
// The channel's value from its four registers.
int32_t bender_channel_value(const uint16_t regs[4], uint16_t &alarm, uint16_t &description);
