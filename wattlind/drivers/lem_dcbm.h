// LEM DCBM 400/600 DC meters, reached over HTTP on the internal network.
#pragma once

#include <string>

// The last live measurement (shared by all LEM meters, overwritten by each
// poll).
struct lem_live_measure {
  float voltage = 0, current = 0, power = 0;
  float energyImportTotal = 0, energyExportTotal = 0;
  float temperatureH = 0, temperatureL = 0;
};
extern lem_live_measure lem_live;

// "host[:port]" of the meter at position 1 or 2: the built-in address, or
// WATTLIND_LEM1_ADDRESS / WATTLIND_LEM2_ADDRESS from the environment.
std::string lem_dcbm_address(int position);
// Checks a live-measure reply against its schema and takes its values.
// True when valid (members missing from a valid reply read 0).
bool parse_read_livemeasure_response(const std::string &text);
// Takes the values of a live-measure reply that passed its schema. False for
// a text that is not a JSON object.
bool lem_take_livemeasure(const std::string &text);
