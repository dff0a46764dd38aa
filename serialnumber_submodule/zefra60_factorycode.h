// Factory code of the zefra60 line (model code 7G): a 40-character code
// decoded into one module-wide record. The line has two power modules, one
// per side, and no advertising screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "serialnumber_variant.h"

#if SERIALNUMBER_ZEFRA60_GEN != SN_GEN_NONE

// The decoded code. Coded fields hold the value of their table, 99 for a
// character outside it. Zero at start; every parse of a 7G unit rewrites it.
struct zefra60_factorycode_record {
  std::string codeVersion{};  // the first three characters
  uint16_t model = 0;
  int32_t power = 0;
  uint16_t protectionsDCside = 0;
  uint16_t DCMeterCertification = 0;
  uint16_t ACsocket = 0;
  uint16_t leftConnection = 0;
  uint16_t rightConnection = 0;
  uint16_t DCholders = 0;
  uint16_t cableLength = 0;
  uint16_t visa = 0;
  uint8_t option24 = 0;  // "Y" at positions 24, 25 and 26
  uint8_t option25 = 0;
  uint8_t option26 = 0;
  std::string configurationSW{};  // at most 5 characters

  bool operator==(const zefra60_factorycode_record &) const = default;
};

const zefra60_factorycode_record &zefra60_record();

// Decodes code when the host name is a 7G unit. Returns 1 parsed, -1 not a
// 7G unit (record untouched), -2 wrong length.
int parse_zefra60_factorycode(std::string_view code);

int zefra60_num_modules();
int zefra60_num_modules_left();
int zefra60_num_modules_right();
int zefra60_num_module_groups();
int zefra60_dc_connections();
int zefra60_power_per_module();
bool zefra60_has_left_connection();
bool zefra60_has_right_connection();
bool zefra60_has_ac_socket();
bool zefra60_any_chademo();
bool zefra60_left_is_chademo();
bool zefra60_right_is_chademo();
// Maximum current in A of a side's connection, -1 when unknown.
int zefra60_left_max_current();
int zefra60_right_max_current();
// "chademo" when that side's code is exactly 1, else "ccs".
const char *zefra60_connector_type(std::string_view side);
const char *zefra60_connector_side_name(std::string_view side);
int zefra60_num_powermeters();
int zefra60_advertising_screen();

#endif
