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

// Settings and status of the meter at a position: the transfer's result code
// (0 success); a reply is checked against its schema and what it holds is
// logged.
int lem_dcbm_400_600_read_settings(int position);
int lem_dcbm_400_600_read_status(int position);
bool parse_read_settings_response(const std::string &text);
bool parse_read_status_response(const std::string &text);
// Log what a settings or status reply that passed its schema holds. False
// for a text that is not a JSON object.
bool lem_take_settings(const std::string &text);
bool lem_take_status(const std::string &text);
// Requests with a JSON body: new settings (PUT /v1/settings), the start of a
// legal transaction (POST /v1/legal) and its end (PUT /v1/legal with the
// transaction id). The transfer's result code; an HTTP error status fails.
int lem_dcbm_400_600_write_settings(int position, const std::string &json);
int lem_dcbm_400_600_write_startTransaction(int position, const std::string &json);
int lem_dcbm_400_600_write_stopTransaction(int position, int transaction_id);
