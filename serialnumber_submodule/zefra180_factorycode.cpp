// Decoder of the zefra180 factory code. One source for every generation of
// the parser; SERIALNUMBER_ZEFRA180_GEN selects the one this build carries.
#include "zefra180_factorycode.h"

#include "factorycode_fields.h"
#include "log.h"
#include "model_code.h"

using namespace factorycode;

namespace {

zefra180_factorycode_record rec;

constexpr std::size_t kLength = 40;
#if SERIALNUMBER_ZEFRA180_GEN == SN_GEN_PILOTRIX
[[maybe_unused]] constexpr std::size_t kLengthV1 = 39;
#else
[[maybe_unused]] constexpr std::size_t kLengthV1 = 40;
#endif

// Fields at the same place in every layout: 5-10, 17, 18, 25, 26, 36-40
// (the AC charge controller's version 1 moves the last three, see V1).
void decode_common(std::string_view code) {
  rec.model = at(code, 5) == kZefraModelLetter ? 0 : kUnknown;
  rec.ACsocket = lookup(code, 6, {{'N', 0}, {'M', 1}, {'A', 2}});
#if SERIALNUMBER_ZEFRA180_GEN == SN_GEN_OLDEST
  rec.protectionsDCside = lookup(code, 7, {{'M', 0}, {'A', 1}});
#else
  rec.protectionsDCside = lookup(code, 7, {{'M', 0}, {'A', 2}});
#endif
  rec.power = number(code, 8, 3) * 1000;
  rec.DCholders = lookup(code, 17, {{'1', 0}, {'B', 1}, {'2', 2}});
  rec.advertisingScreen21 = flag(code, 18);
}

void decode_modules_and_sw(std::string_view code, std::size_t modules, std::size_t sw) {
  rec.numModulesLeft = digit(code, modules);
  rec.numModulesRight = digit(code, modules + 1);
  rec.configurationSW = copy(code, sw, sw + 4);
}

void log_common() {
  LOGDEBUG("model %i", rec.model);
  LOGDEBUG("ACsocket %i", rec.ACsocket);
  LOGDEBUG("protectionsDCside %i", rec.protectionsDCside);
  LOGDEBUG("power %i", rec.power);
  LOGDEBUG("leftConnection %i", rec.leftConnection);
  LOGDEBUG("rightConnection %i", rec.rightConnection);
  LOGDEBUG("DCholders %i", rec.DCholders);
}

int check_length(std::string_view code, std::size_t expected, int level) {
  if (code.size() != expected) {
    LOGERR("Parsed %i character, but factory code has %i characters", static_cast<int>(expected),
           static_cast<int>(code.size()));
    return -2;
  }
  LOG_AT(level, "Factory code correctly parsed");
  return 1;
}

// Every field but the version is rewritten by a parse.
void clear_record() {
  uint16_t version = rec.codeVersion;
  rec = zefra180_factorycode_record{};
  rec.codeVersion = version;
}

bool side_is_chademo(uint16_t code) { return code == 1 || code == 2; }

int max_current(uint16_t code) {
  switch (code) {
    case 1: return 125;
    case 2: return 200;
    case 4:
    case 8: return 250;
    default: return -1;
  }
}

}  // namespace

const zefra180_factorycode_record &zefra180_record() { return rec; }

#if SERIALNUMBER_ZEFRA180_GEN == SN_GEN_CURRENT || SERIALNUMBER_ZEFRA180_GEN == SN_GEN_PILOTRIX

int parse_zefra180_factorycode_V0(std::string_view code) {
  clear_record();
  decode_common(code);
  rec.leftConnection = connection(code, 12, {{"H1", 1}, {"C1", 5}});
  rec.rightConnection = connection(code, 14, {{"C1", 4}, {"C2", 8}});
  rec.retractableCables = flag(code, 19);
  rec.visa = lookup(code, 20, {{'Y', 2}});
  rec.comunication = lookup(
      code, 22, {{"4G", 1}, {"4E", 12}, {"4W", 12}, {"CT", 6}, {"DS", 2}, {"NN", 0}, {"SC", 4}});
  decode_modules_and_sw(code, 25, 36);
  rec.kitEnvolvente = lookup(code, 34, {{'0', 0}, {'1', 1}, {'2', 2}});

  LOGDEBUG("codeVersion %i", rec.codeVersion);
  log_common();
  LOGDEBUG("advertisingScreen21 %i", rec.advertisingScreen21);
  LOGDEBUG("retractableCables %i", rec.retractableCables);
  LOGDEBUG("visa %i", rec.visa);
  LOGDEBUG("comunication %i", rec.comunication);
  LOGDEBUG("numModulesLeft %i numModulesRight %i", rec.numModulesLeft, rec.numModulesRight);
  LOGDEBUG("kit envolvente %i", rec.kitEnvolvente);
  LOGDEBUG("configurationSW %s", rec.configurationSW.c_str());
  return check_length(code, kLength, LOG_LEVEL_NOTICE);
}

int parse_zefra180_factorycode_V1(std::string_view code) {
  // The AC charge controller's layout reads everything from visa on one
  // position earlier than the others.
  constexpr std::size_t s = kLength - kLengthV1;
  clear_record();
  decode_common(code);
  rec.leftConnection = connection(code, 12, {{"H1", 1}, {"H2", 2}, {"C1", 4}, {"C2", 8}});
  rec.rightConnection = connection(code, 14, {{"C1", 4}, {"C2", 8}});
  rec.retractableCables = 1;
  rec.cableLength = lookup(code, 19, {{'Y', 2}, {'D', 1}});
  rec.visa = lookup(code, 20 - s,
                    {{'N', 0}, {'1', 1}, {'Y', 2}, {'P', 3}, {'Q', 4}, {'R', 5}, {'S', 6},
                     {'V', 7}, {'W', 8}, {'X', 9}});
  rec.comunication = lookup(code, 22 - s,
                            {{"NN", 0}, {"4G", 1}, {"TK", 3}, {"SC", 4}, {"CT", 6}, {"SW", 8},
                             {"WS", 10}, {"TS", 11}, {"4E", 12}, {"4W", 12}});
  decode_modules_and_sw(code, 25 - s, 36 - s);
  rec.parkingDetector = flag(code, 28 - s);
  rec.dcMeter = lookup(code, 29 - s, {{'0', 0}, {'U', 1}, {'F', 2}, {'E', 3}, {'M', 4}});
  rec.emergencyButton = lookup(code, 30 - s, {{'0', 0}, {'1', 1}, {'2', 2}, {'3', 3}});
  rec.vynils = lookup(code, 33 - s, {{'0', 0}, {'A', 1}, {'E', 2}, {'I', 3}, {'G', 4}});
  rec.kitEnvolvente = lookup(code, 34 - s, {{'0', 0}, {'1', 1}, {'2', 2}, {'3', 3}});

  LOGDEBUG("codeVersion %i", rec.codeVersion);
  log_common();
  LOGDEBUG("advertisingScreen21 %i", rec.advertisingScreen21);
  LOGDEBUG("retractableCables %i", rec.retractableCables);
  LOGDEBUG("cable length %i", rec.cableLength);
  LOGDEBUG("visa %i", rec.visa);
  LOGDEBUG("comunication %i", rec.comunication);
  LOGDEBUG("numModulesLeft %i numModulesRight %i", rec.numModulesLeft, rec.numModulesRight);
  LOGDEBUG("parkingDetector %i", rec.parkingDetector);
  LOGDEBUG("DC meter %i", rec.dcMeter);
  LOGDEBUG("Emergency PB/RING %i", rec.emergencyButton);
  LOGDEBUG("vynils %i", rec.vynils);
  LOGDEBUG("kit envolvente %i", rec.kitEnvolvente);
  LOGDEBUG("configurationSW %s", rec.configurationSW.c_str());
  return check_length(code, kLengthV1, LOG_LEVEL_NOTICE);
}

int parse_zefra180_factorycode(std::string_view code) {
  LOGDEBUG("Factory_code: %.*s", static_cast<int>(code.size()), code.data());
  if (!serialnumber_detail::host_model_is("7A")) {
    LOGERR("Error: this is not a 7A module");
    return -1;
  }
  // A "V" needs its two version digits before the layout can be chosen.
  if (at(code, 1) == 'V' && code.size() < 3) {
    LOGERR("Parsed %i character, but factory code has %i characters", static_cast<int>(kLength),
           static_cast<int>(code.size()));
    return -2;
  }
  rec.codeVersion = version(code);
  switch (rec.codeVersion) {
    case 0: return parse_zefra180_factorycode_V0(code);
    case 1: return parse_zefra180_factorycode_V1(code);
    default:
      LOGWARN("Unknown factory code version %i", rec.codeVersion);
      return 0;
  }
}

int zefra180_code_version() { return rec.codeVersion; }

#else  // the older single-layout parsers

int parse_zefra180_factorycode(std::string_view code) {
  LOGDEBUG("Factory_code: %.*s", static_cast<int>(code.size()), code.data());
  if (!serialnumber_detail::host_model_is("7A")) {
    LOGERR("Error: this is not a 7A module");
    return -1;
  }
  clear_record();
  decode_common(code);
#if SERIALNUMBER_ZEFRA180_GEN == SN_GEN_OLDEST
  rec.leftConnection = connection(code, 12, {{"H1", 1}, {"H2", 2}, {"C1", 3}});
  rec.rightConnection = connection(code, 14, {{"H1", 1}, {"H2", 2}, {"C1", 3}, {"C2", 8}});
  rec.visa = flag(code, 20);
#else
  rec.leftConnection = connection(code, 12, {{"H1", 1}, {"H2", 2}, {"C1", 5}});
  rec.rightConnection = connection(code, 14, {{"H1", 1}, {"H2", 2}, {"C1", 4}, {"C2", 8}});
  rec.visa = lookup(code, 20, {{'N', 0}, {'Y', 1}, {'P', 2}, {'Q', 3}, {'R', 4}, {'S', 5}});
#endif
  rec.retractableCables = flag(code, 19);
  rec.comunication =
      lookup(code, 22, {{"NN", 0}, {"4G", 1}, {"3G", 2}, {"DS", 3}, {"SC", 4}, {"CT", 5}});
  decode_modules_and_sw(code, 25, 36);

  std::string version = copy(code, 1, 3);
  LOGDEBUG("codeVersion %s", version.c_str());
  log_common();
  LOGDEBUG("advertisingScreen21%i", rec.advertisingScreen21);
  LOGDEBUG("retractableCables %i", rec.retractableCables);
  LOGDEBUG("visa %i", rec.visa);
  LOGDEBUG("comunication %i", rec.comunication);
  LOGDEBUG("numModulesLeft %i numModulesRight %i", rec.numModulesLeft, rec.numModulesRight);
  LOGDEBUG("configurationSW %s", rec.configurationSW.c_str());
  return check_length(code, kLength, LOG_LEVEL_WARN);
}

#endif

int zefra180_num_modules_left() { return rec.numModulesLeft; }
int zefra180_num_modules_right() { return rec.numModulesRight; }
int zefra180_num_modules() { return rec.numModulesLeft + rec.numModulesRight; }
int zefra180_num_module_groups() { return (rec.numModulesLeft > 0) + (rec.numModulesRight > 0); }
int zefra180_dc_connections() { return (rec.leftConnection != 0) + (rec.rightConnection != 0); }

int zefra180_power_per_module() {
  int modules = zefra180_num_modules();
  return modules > 0 ? rec.power / modules : 0;
}

bool zefra180_has_left_connection() { return rec.leftConnection != 0; }
bool zefra180_has_right_connection() { return rec.rightConnection != 0; }
bool zefra180_has_ac_socket() { return rec.ACsocket >= 1 && rec.ACsocket <= 98; }
int zefra180_advertising_screen() { return rec.advertisingScreen21; }
bool zefra180_left_is_chademo() { return side_is_chademo(rec.leftConnection); }
bool zefra180_right_is_chademo() { return side_is_chademo(rec.rightConnection); }
bool zefra180_any_chademo() { return zefra180_left_is_chademo() || zefra180_right_is_chademo(); }
int zefra180_left_max_current() { return max_current(rec.leftConnection); }
int zefra180_right_max_current() { return max_current(rec.rightConnection); }

const char *zefra180_connector_type(std::string_view side) {
  uint16_t c = side == "left" ? rec.leftConnection : rec.rightConnection;
  return side_is_chademo(c) ? "chademo" : "ccs";
}

const char *zefra180_connector_side_name(std::string_view side) {
  if (side == "left") return zefra180_left_is_chademo() ? "chademoleft" : "ccsleft";
  return zefra180_right_is_chademo() ? "chademoright" : "ccsright";
}

int zefra180_num_powermeters() {
  return zefra180_has_ac_socket() + zefra180_has_right_connection() +
         zefra180_has_left_connection();
}
