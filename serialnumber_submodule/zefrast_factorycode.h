// Factory code of the zefrast line (model code 7B): a 35-character code
// decoded into one module-wide record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "serialnumber_variant.h"

// The decoded code. Coded fields hold the value of their table, 99 for a
// character outside it. ACsocket and the module counts are never decoded
// and stay 0. Zero at start; every parse of a 7B unit rewrites it.
struct zefrast_factorycode_record {
  uint16_t codeVersion = 0;
  uint16_t model = 0;
  uint16_t ACsocket = 0;
  int32_t power = 0;  // as written, not multiplied
  uint16_t leftConnection = 0;
  uint16_t rightConnection = 0;
  uint16_t DCholders = 0;
  uint8_t advertisingScreen21 = 0;
  uint8_t retractableCables = 0;
  uint8_t visa = 0;
  uint16_t comunication = 0;
  uint16_t numModulesLeft = 0;
  uint16_t numModulesRight = 0;
  uint16_t kitEnvolvente = 0;
  std::string configurationSW{};  // at most 5 characters

  bool operator==(const zefrast_factorycode_record &) const = default;
};

const zefrast_factorycode_record &zefrast_record();

// Decodes code when the host name is a 7B unit. Returns 1 parsed, -1 not a
// 7B unit (record untouched), -2 wrong length (the older parser: too short
// for its fields).
int parse_zefrast_factorycode(std::string_view code);

#if SERIALNUMBER_ZEFRAST_GEN == SN_GEN_CURRENT
int zefrast_code_version();
int zefrast_power();
// Power in blocks of 200.
int zefrast_power_blocks();
// One power block and exactly one DC connection.
bool zefrast_single_block_single_connection();
#else
int zefrast_num_modules();
#endif
int zefrast_num_modules_left();
int zefrast_num_modules_right();
int zefrast_num_module_groups();
int zefrast_dc_connections();
bool zefrast_has_left_connection();
bool zefrast_has_right_connection();
bool zefrast_has_ac_socket();
bool zefrast_any_chademo();
bool zefrast_left_is_chademo();
const char *zefrast_connector_type(std::string_view side);
const char *zefrast_connector_side_name(std::string_view side);
int zefrast_num_powermeters();
int zefrast_advertising_screen();
