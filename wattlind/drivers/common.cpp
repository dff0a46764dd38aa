#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "drivers.h"
#include "log.h"
#include "uci_wattlind.h"

namespace {
uint16_t *slot_ptr(int pos, int count) {
  if (pos < 0 || count <= 0 || static_cast<size_t>(pos + count) > wattlind.modbus_data.size())
    return nullptr;
  return wattlind.modbus_data.data() + pos;
}
}  // namespace

bool modbus_read_input_into(int addr, int count, int pos) {
  uint16_t *dst = slot_ptr(pos, count);
  if (!wattlind.modbus || !dst) return false;
  return modbus_read_input_registers(wattlind.modbus, addr, count, dst) == count;
}

bool modbus_read_holding_into(int addr, int count, int pos) {
  uint16_t *dst = slot_ptr(pos, count);
  if (!wattlind.modbus || !dst) return false;
  return modbus_read_registers(wattlind.modbus, addr, count, dst) == count;
}

bool modbus_read_holding_one(int addr, uint16_t &value) {
  if (!wattlind.modbus) return false;
  uint16_t v = 0;
  if (modbus_read_registers(wattlind.modbus, addr, 1, &v) != 1) return false;
  value = v;
  return true;
}

int modbus_write_one(int addr, uint16_t value) {
  if (!wattlind.modbus) {
    errno = EBADF;
    return -1;
  }
  return modbus_write_register(wattlind.modbus, addr, value);
}

uint16_t modbus_reg(int pos) {
  if (pos < 0 || static_cast<size_t>(pos) >= wattlind.modbus_data.size()) return 0;
  return wattlind.modbus_data[static_cast<size_t>(pos)];
}

int32_t modbus_s32_lo_hi(int pos) {
  return static_cast<int32_t>(static_cast<uint32_t>(modbus_reg(pos)) |
                              static_cast<uint32_t>(modbus_reg(pos + 1)) << 16);
}

int32_t modbus_s32_hi_lo(int pos) {
  return static_cast<int32_t>(static_cast<uint32_t>(modbus_reg(pos)) << 16 |
                              static_cast<uint32_t>(modbus_reg(pos + 1)));
}

int32_t saturate_abs(int64_t v) {
  if (v < 0) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

int32_t saturate_abs_double(double v) {
  if (std::isnan(v)) return 0;
  v = std::fabs(v);
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

bool wattlind_is_ac_charger() {
  std::string sn = wattlind_hostname();
  return sn.size() >= 2 && sn[0] == '7' && (sn[1] == 'J' || sn[1] == 'H');
}

void wattmeter_discovered(wattmeter_slot *slot, int type, bool arm_poll_timer) {
  slot->type = type;
  if (arm_poll_timer) wattlind.poll_timer.set(50);
  uci_wattlind_powermeter_powermeter_type_set(slot->uci_index, type);
  slot->retries = uci_wattlind_internal_num_retries_error_get();
}

namespace {
// mantissa x 10^exponent, truncated towards zero, saturated to [lo, hi].
int64_t scale10(int64_t mantissa, int exponent, int64_t lo, int64_t hi) {
  int64_t v = mantissa;
  for (int e = exponent; e < 0 && v != 0; ++e) v /= 10;
  for (int e = 0; e < exponent && v != 0; ++e) {
    v *= 10;
    if (v > hi || v < lo) break;
  }
  return std::clamp(v, lo, hi);
}
}  // namespace

uint32_t iskra_getT5(int pos) {
  uint32_t raw = static_cast<uint32_t>(modbus_reg(pos)) << 16 | modbus_reg(pos + 1);
  auto exponent = static_cast<int8_t>(raw >> 24);
  auto out = static_cast<uint32_t>(scale10(raw & 0xFFFFFF, exponent, 0, 4294967295LL));
  LOGDEBUG("T5: raw data %X, exponent %hhi, value %i", raw, exponent, static_cast<int>(out));
  return out;
}

int32_t iskra_getT6(int pos) {
  uint32_t raw = static_cast<uint32_t>(modbus_reg(pos)) << 16 | modbus_reg(pos + 1);
  auto exponent = static_cast<int8_t>(raw >> 24);
  int32_t mantissa = static_cast<int32_t>(raw << 8) >> 8;
  auto out = static_cast<int32_t>(scale10(mantissa, exponent, -2147483648LL, 2147483647LL));
  LOGDEBUG("T6: raw data %X, exponent %i, value %i", raw, static_cast<int>(exponent), out);
  return out;
}
