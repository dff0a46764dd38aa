// Decoder of the zefra60 factory code. SERIALNUMBER_ZEFRA60_GEN selects the
// current parser or the older one (other payment-terminal table).
#include "zefra60_factorycode.h"

#include "factorycode_fields.h"
#include "log.h"
#include "model_code.h"

#if SERIALNUMBER_ZEFRA60_GEN != SN_GEN_NONE

using namespace factorycode;

namespace {

zefra60_factorycode_record rec;
constexpr std::size_t kLength = 40;

bool side_is_chademo(uint16_t code) { return code == 1 || code == 2; }

}  // namespace

const zefra60_factorycode_record &zefra60_record() { return rec; }

int parse_zefra60_factorycode(std::string_view code) {
  LOGDEBUG("Factory_code: %.*s", static_cast<int>(code.size()), code.data());
  if (!serialnumber_detail::host_model_is("7G")) {
    LOGERR("Error: this is not a 7G module");
    return -1;
  }
  rec = zefra60_factorycode_record{};
  rec.codeVersion = copy(code, 1, 3);
  rec.model = at(code, 5) == kZefraModelLetter ? 0 : kUnknown;
  rec.power = number(code, 6, 2) * 1000;
  rec.protectionsDCside = lookup(code, 8, {{'M', 0}, {'B', 1}, {'A', 2}, {'R', 3}, {'D', 4}});
  rec.DCMeterCertification = lookup(code, 9, {{'0', 0}, {'M', 1}, {'E', 2}, {'U', 3}, {'F', 4}});
  rec.ACsocket = lookup(code, 10, {{'N', 0}, {'M', 1}, {'A', 2}});
  rec.leftConnection = connection(code, 12, {{"H1", 1}, {"C1", 3}});
  rec.rightConnection = connection(code, 14, {{"C1", 3}});
  rec.DCholders = lookup(code, 17, {{'0', 3}, {'L', 4}});
  rec.cableLength = lookup(code, 18, {{'0', 0}});
#if SERIALNUMBER_ZEFRA60_GEN == SN_GEN_OLDER
  rec.visa = lookup(code, 20, {{'N', 0}, {'1', 6}, {'2', 7}});
#else
  rec.visa = lookup(code, 20,
                    {{'N', 0}, {'1', 2}, {'2', 9}, {'3', 6}, {'4', 8}, {'5', 5}, {'R', 5},
                     {'6', 4}, {'9', 4}, {'7', 7}, {'A', 7}, {'8', 3}, {'B', 3}});
#endif
  rec.option24 = flag(code, 24);
  rec.option25 = flag(code, 25);
  rec.option26 = flag(code, 26);
  rec.configurationSW = copy(code, 36, 40);

  LOGDEBUG("codeVersion %s", rec.codeVersion.c_str());
  LOGDEBUG("model %i", rec.model);
  LOGDEBUG("power %i", rec.power);
  LOGDEBUG("protectionsDCside %i", rec.protectionsDCside);
  LOGDEBUG("DCMeterCertification %i", rec.DCMeterCertification);
  LOGDEBUG("ACsocket %i", rec.ACsocket);
  LOGDEBUG("leftConnection %i", rec.leftConnection);
  LOGDEBUG("rightConnection %i", rec.rightConnection);
  LOGDEBUG("DCholders %i", rec.DCholders);
  LOGDEBUG("cableLength %i", rec.cableLength);
  LOGDEBUG("visa %i", rec.visa);
  LOGDEBUG("configurationSW %s", rec.configurationSW.c_str());

  if (code.size() != kLength) {
    LOGERR("Parsed %i character, but factory code has %i characters", static_cast<int>(kLength),
           static_cast<int>(code.size()));
    return -2;
  }
#if SERIALNUMBER_ZEFRA60_GEN == SN_GEN_OLDER
  LOGWARN("Factory code correctly parsed");
#else
  LOGNOTICE("Factory code correctly parsed");
#endif
  return 1;
}

int zefra60_num_modules() { return 2; }
int zefra60_num_modules_left() { return 1; }
int zefra60_num_modules_right() { return 1; }
int zefra60_num_module_groups() { return 2; }
int zefra60_dc_connections() { return (rec.leftConnection != 0) + (rec.rightConnection != 0); }
int zefra60_power_per_module() { return rec.power / 2; }
bool zefra60_has_left_connection() { return rec.leftConnection != 0; }
bool zefra60_has_right_connection() { return rec.rightConnection != 0; }
bool zefra60_has_ac_socket() { return rec.ACsocket >= 1 && rec.ACsocket <= 98; }
bool zefra60_left_is_chademo() { return side_is_chademo(rec.leftConnection); }
bool zefra60_right_is_chademo() { return side_is_chademo(rec.rightConnection); }
bool zefra60_any_chademo() { return zefra60_left_is_chademo() || zefra60_right_is_chademo(); }

int zefra60_left_max_current() {
  switch (rec.leftConnection) {
    case 1: return 125;
    case 3:
    case 7: return 150;
    default: return -1;
  }
}

int zefra60_right_max_current() {
  return rec.rightConnection == 3 || rec.rightConnection == 7 ? 150 : -1;
}

const char *zefra60_connector_type(std::string_view side) {
  uint16_t c = side == "left" ? rec.leftConnection : rec.rightConnection;
  return c == 1 ? "chademo" : "ccs";
}

const char *zefra60_connector_side_name(std::string_view side) {
  if (side == "left") return rec.leftConnection == 1 ? "chademoleft" : "ccsleft";
  return rec.rightConnection == 1 ? "chademoright" : "ccsright";
}

int zefra60_num_powermeters() {
  return zefra60_has_ac_socket() + zefra60_has_right_connection() + zefra60_has_left_connection();
}

int zefra60_advertising_screen() { return 0; }

#endif
