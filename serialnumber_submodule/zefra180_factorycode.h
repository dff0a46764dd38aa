// Factory code of the zefra180 line (model code 7A): a 40-character code
// (39 in the AC charge controller's version-1 layout) decoded into one
// module-wide record, and the questions the daemons ask about it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "serialnumber_variant.h"

// The decoded code. Coded fields hold the value of their table, 99 for a
// character outside it. Zero at start; every parse of a 7A unit rewrites it.
struct zefra180_factorycode_record {
  uint16_t codeVersion = 0;
  uint16_t model = 0;
  uint16_t ACsocket = 0;
  uint16_t protectionsDCside = 0;
  int32_t power = 0;
  uint16_t leftConnection = 0;
  uint16_t rightConnection = 0;
  uint16_t DCholders = 0;
  uint8_t advertisingScreen21 = 0;
  uint8_t retractableCables = 0;
  uint16_t cableLength = 0;
  uint16_t visa = 0;
  uint16_t comunication = 0;
  uint16_t numModulesLeft = 0;
  uint16_t numModulesRight = 0;
  uint8_t parkingDetector = 0;
  uint16_t dcMeter = 0;
  uint16_t emergencyButton = 0;
  uint16_t vynils = 0;
  uint16_t kitEnvolvente = 0;
  std::string configurationSW{};  // at most 5 characters

  bool operator==(const zefra180_factorycode_record &) const = default;
};

// The record as last decoded.
const zefra180_factorycode_record &zefra180_record();

// Decodes code when the host name is a 7A unit. Returns 1 parsed, -1 not a
// 7A unit (record untouched), -2 wrong length, 0 unknown layout version.
int parse_zefra180_factorycode(std::string_view code);
#if SERIALNUMBER_ZEFRA180_GEN == SN_GEN_CURRENT || SERIALNUMBER_ZEFRA180_GEN == SN_GEN_PILOTRIX
// The two layouts; return 1, or -2 when the code's length is not the layout's.
int parse_zefra180_factorycode_V0(std::string_view code);
int parse_zefra180_factorycode_V1(std::string_view code);
// The layout version of the last code.
int zefra180_code_version();
#endif

int zefra180_num_modules();
int zefra180_num_modules_left();
int zefra180_num_modules_right();
// Sides with at least one power module (0 to 2).
int zefra180_num_module_groups();
// Sides with a DC connection (0 to 2).
int zefra180_dc_connections();
// Rated power per module in W; 0 without modules.
int zefra180_power_per_module();
bool zefra180_has_left_connection();
bool zefra180_has_right_connection();
bool zefra180_has_ac_socket();
int zefra180_advertising_screen();
bool zefra180_any_chademo();
bool zefra180_left_is_chademo();
bool zefra180_right_is_chademo();
// Maximum current in A of a side's connection, -1 when unknown.
int zefra180_left_max_current();
int zefra180_right_max_current();
// "chademo" or "ccs" for side "left", else for the right side.
const char *zefra180_connector_type(std::string_view side);
// "chademoleft"/"ccsleft" for side "left", "chademoright"/"ccsright" else.
const char *zefra180_connector_side_name(std::string_view side);
// Energy meters: one per DC connection plus one for the AC socket.
int zefra180_num_powermeters();
