// Decoder of the zefrast factory code. SERIALNUMBER_ZEFRAST_GEN selects the
// current parser or the older one (connections, holders and screen only).
#include "zefrast_factorycode.h"

#include "factorycode_fields.h"
#include "log.h"
#include "model_code.h"

using namespace factorycode;

namespace {

zefrast_factorycode_record rec;

bool side_is_chademo(uint16_t code) { return code == 1 || code == 2; }

void decode_connections(std::string_view code) {
  rec.leftConnection = connection(code, 10, {{"H1", 1}, {"H2", 2}, {"C1", 5}, {"C2", 6}});
  rec.rightConnection = connection(code, 12, {{"H1", 1}, {"H2", 2}, {"C1", 5}, {"C2", 6}});
}

int wrong_length(std::size_t expected, std::size_t got) {
  LOGERR("Parsed %i character, but factory code has %i characters", static_cast<int>(expected),
         static_cast<int>(got));
  return -2;
}

}  // namespace

const zefrast_factorycode_record &zefrast_record() { return rec; }

#if SERIALNUMBER_ZEFRAST_GEN == SN_GEN_CURRENT

int parse_zefrast_factorycode(std::string_view code) {
  constexpr std::size_t kLength = 35;
  LOGDEBUG("Factory_code: %.*s", static_cast<int>(code.size()), code.data());
  if (!serialnumber_detail::host_model_is("7B")) {
    LOGERR("Error: this is not a 7B module");
    return -1;
  }
  rec = zefrast_factorycode_record{};
  // The model letter and the power move with the optional "V" prefix.
  bool prefixed = at(code, 1) == 'V';
  rec.codeVersion = version(code);
  std::size_t model_pos = prefixed ? 5 : 2;
  rec.model = at(code, model_pos) == kZefrastModelLetter ? 0 : kUnknown;
  rec.power = number(code, model_pos + 1, 3);
  decode_connections(code);
  rec.DCholders = lookup(code, 15, {{'C', 5}});
  rec.advertisingScreen21 = flag(code, 16);
  rec.retractableCables = flag(code, 17);
  rec.visa = flag(code, 18);
  rec.comunication =
      lookup(code, 20, {{"NN", 0}, {"4G", 1}, {"DS", 2}, {"SC", 5}, {"CT", 6}, {"4E", 12}, {"4W", 12}});
  rec.kitEnvolvente = lookup(code, 29, {{'0', 0}, {'1', 1}});
  rec.configurationSW = copy(code, 31, 35);

  LOGDEBUG("codeVersion %i", rec.codeVersion);
  LOGDEBUG("model %i", rec.model);
  LOGDEBUG("power %i", rec.power);
  LOGDEBUG("leftConnection %i", rec.leftConnection);
  LOGDEBUG("rightConnection %i", rec.rightConnection);
  LOGDEBUG("DCholders %i", rec.DCholders);
  LOGDEBUG("advertisingScreen21 %i", rec.advertisingScreen21);
  LOGDEBUG("retractableCables %i", rec.retractableCables);
  LOGDEBUG("visa %i", rec.visa);
  LOGDEBUG("comunication %i", rec.comunication);
  LOGDEBUG("kit envolvente %i", rec.kitEnvolvente);
  LOGDEBUG("configurationSW %s", rec.configurationSW.c_str());
  if (code.size() != kLength) return wrong_length(kLength, code.size());
  LOGNOTICE("Factory code correctly parsed");
  return 1;
}

int zefrast_code_version() { return rec.codeVersion; }
int zefrast_power() { return rec.power; }
int zefrast_power_blocks() { return rec.power / 200; }
bool zefrast_single_block_single_connection() {
  return zefrast_power_blocks() == 1 && zefrast_dc_connections() == 1;
}

#else

int parse_zefrast_factorycode(std::string_view code) {
  // The older parser checks no length, but its last field is position 16.
  constexpr std::size_t kLastField = 16;
  LOGDEBUG("Factory_code: %.*s", static_cast<int>(code.size()), code.data());
  if (!serialnumber_detail::host_model_is("7B")) {
    LOGERR("Error: this is not a 7B module");
    return -1;
  }
  rec = zefrast_factorycode_record{};
  decode_connections(code);
  rec.DCholders = lookup(code, 15, {{'1', 0}, {'B', 1}, {'2', 2}});
  rec.advertisingScreen21 = flag(code, 16);
  LOGDEBUG("leftConnection %i", rec.leftConnection);
  LOGDEBUG("rightConnection %i", rec.rightConnection);
  LOGDEBUG("DCholders %i", rec.DCholders);
  LOGDEBUG("advertisingScreen21 %i", rec.advertisingScreen21);
  if (code.size() < kLastField) return wrong_length(kLastField, code.size());
  return 1;
}

int zefrast_num_modules() { return rec.numModulesLeft + rec.numModulesRight; }

#endif

int zefrast_num_modules_left() { return rec.numModulesLeft; }
int zefrast_num_modules_right() { return rec.numModulesRight; }
int zefrast_num_module_groups() { return (rec.numModulesLeft > 0) + (rec.numModulesRight > 0); }
int zefrast_dc_connections() { return (rec.leftConnection != 0) + (rec.rightConnection != 0); }
bool zefrast_has_left_connection() { return rec.leftConnection != 0; }
bool zefrast_has_right_connection() { return rec.rightConnection != 0; }
bool zefrast_has_ac_socket() { return rec.ACsocket >= 1 && rec.ACsocket <= 98; }
bool zefrast_left_is_chademo() { return side_is_chademo(rec.leftConnection); }
bool zefrast_any_chademo() {
  return side_is_chademo(rec.leftConnection) || side_is_chademo(rec.rightConnection);
}

const char *zefrast_connector_type(std::string_view side) {
  uint16_t c = side == "left" ? rec.leftConnection : rec.rightConnection;
  return side_is_chademo(c) ? "chademo" : "ccs";
}

const char *zefrast_connector_side_name(std::string_view side) {
  if (side == "left") return side_is_chademo(rec.leftConnection) ? "chademoleft" : "ccsleft";
  return side_is_chademo(rec.rightConnection) ? "chademoright" : "ccsright";
}

int zefrast_num_powermeters() {
  return zefrast_has_ac_socket() + zefrast_has_right_connection() + zefrast_has_left_connection();
}

int zefrast_advertising_screen() { return rec.advertisingScreen21; }
