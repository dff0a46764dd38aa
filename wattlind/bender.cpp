#include "bender.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cmath>

#include "drivers.h"
#include "log.h"
#include "wattlind.h"

namespace {
int select(int modbus_id) {
  if (!wattlind.modbus) {
    errno = EBADF;
    return -1;
  }
  wattlind_select(modbus_id);
  modbus_flush(wattlind.modbus);
  return 0;
}

int write_one(int modbus_id, int reg, uint16_t value) {
  if (select(modbus_id) < 0) return -1;
  return modbus_write_registers(wattlind.modbus, reg, 1, &value);
}
}  // namespace

int bender_launch_selftest(int modbus_id) {
  int rc = write_one(modbus_id, 8005, 0x5445);
  if (rc < 0) {
    LOGWARN("bender: launched selftest error modbus_id %hu. errno %i %s", static_cast<uint16_t>(modbus_id), errno,
            modbus_strerror(errno));
    return -1;
  }
  LOGINFO("bender: launched selftest");
  return rc;
}

int bender_set_selftest_timer(int modbus_id, int seconds) {
  LOGINFO("%s", __func__);
  if (write_one(modbus_id, 3021, static_cast<uint16_t>(seconds)) < 0) {
    LOGWARN("bender: selftest timer error modbus_id %hu. errno %i %s", static_cast<uint16_t>(modbus_id), errno,
            modbus_strerror(errno));
    return -1;
  }
  LOGINFO("bender: selftest timer ok %d seconds", seconds);
  return 1;
}

int bender_set_chademo_css_register(int modbus_id, uint16_t value) {
  int rc = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = write_one(modbus_id, 3023, value);
    if (rc >= 0) {
      LOGNOTICE("bender comm OK: Set new chademo/css value %hu", value);
      return rc;
    }
    LOGWARN("bender: enable chademo/css error modbus_id %hu. errno %i %s", static_cast<uint16_t>(modbus_id), errno,
            modbus_strerror(errno));
    wattlind_pause_ms(50);
  }
  return rc;
}

int bender_read_register_3023(int modbus_id, uint16_t &value) {
  if (select(modbus_id) < 0) return -1;
  return modbus_read_registers(wattlind.modbus, 3023, 1, &value);
}

int32_t bender_channel_value(const uint16_t regs[4], uint16_t &alarm, uint16_t &description) {
  float f = modbus_get_float_dcba(regs);
  alarm = regs[2] & 0xff;
  description = regs[3] & 0xff;
  return saturate_abs_double(f);
}

int bender_read_measured_values_register(int modbus_id, int reg, int32_t &value, uint16_t &alarm,
                                         uint16_t &description) {
  uint16_t regs[4] = {};
  int rc = select(modbus_id) < 0 ? -1 : modbus_read_registers(wattlind.modbus, reg, 4, regs);
  if (rc != 4) {
    LOGWARN("bender: error reading measured register %hu modbus_id %hu. errno %i %s", static_cast<uint16_t>(reg),
            static_cast<uint16_t>(modbus_id), errno, modbus_strerror(errno));
    return -1;
  }
  value = bender_channel_value(regs, alarm, description);
  LOGINFO("bender: value %f, alarm %hu, description %hu", static_cast<double>(value), alarm, description);
  return rc;
}

namespace {
int read_channel(int modbus_id, int reg, uint16_t expected, int32_t &value) {
  uint16_t alarm = 0, description = 0;
  int rc = bender_read_measured_values_register(modbus_id, reg, value, alarm, description);
  if (rc < 0) {
    value = -1;
    return rc;
  }
  if (description != expected) LOGWARN("Incorrect channel description %hu != %hu", description, expected);
  return rc;
}
}  // namespace

int bender_get_insulation_R(int modbus_id, int32_t &value) { return read_channel(modbus_id, 1000, 71, value); }
int bender_get_nominal_voltage_register(int modbus_id, int32_t &value) {
  return read_channel(modbus_id, 1008, 76, value);
}
