// Circutor D41: DC meter with floating-point registers (order DCBA).
#include <cerrno>
#include <cmath>

#include "drivers.h"
#include "log.h"

namespace {

int circutor_d_41_get_product_indetification(uint16_t &id) {
  LOGINFO("Check CIRCUTOR communication");
  return modbus_read_holding_one(260, id) ? 1 : 0;
}

int circutor_d_41_discover_wattmeter(wattmeter_slot *slot) {
  LOGINFO("Check CIRCUTOR D41");
  uint16_t id = 0;
  if (!circutor_d_41_get_product_indetification(id)) return 0;
  LOGINFO("Check CIRCUTOR identifier [%hu]\n", id);
  if (id != 530) return 0;
  LOGINFO("Discovered powermeter %s", "CIRCUTOR D41");
  wattmeter_discovered(slot, 41, true);
  return 1;
}

uint16_t circutor_d_41_get_refresh_time() {
  LOGINFO("Check CIRCUTOR communication");
  uint16_t value = 99;
  if (modbus_read_holding_one(2093, value)) LOGINFO("Get CIRCUTOR refresh_time [%hu]\n", value);
  return value;
}

int circutor_d_41_set_refresh_time(uint16_t value) { return modbus_write_one(2093, value); }

int circutor_d_41_initialize_wattmeter() {
  uint16_t refresh = circutor_d_41_get_refresh_time();
  if (refresh == 1) return 1;
  LOGINFO("Incorrect refresh time (%hu), updating to %hu", refresh, static_cast<uint16_t>(1));
  wattlind_pause_ms(12);
  if (circutor_d_41_set_refresh_time(1) < 0) {
    LOGERR("Error: Impossible to change Ciructor refresh time. %s", modbus_strerror(errno));
    return 0;
  }
  return 1;
}

int circutor_d_41_get_wattmeter_information(std::string &, std::string &, std::string &, std::string &) {
  LOGINFO("%s", __func__);
  return 1;
}

int circutor_d_41_wattmeter_get_polling_data() {
  if (!modbus_read_holding_into(6, 30, 0)) return 0;
  wattlind_pause_ms(12);
  return 1;
}

// Register r of the measurement block (which starts at register 6).
float block_float(int r) { return modbus_get_float_dcba(wattlind.modbus_data.data() + (r - 6)); }

void circutor_d_41_wattmeter_process_data(wattmeter_data *d) {
  d->v_dc = saturate_abs_double(block_float(6));
  d->v_r = d->v_s = d->v_t = -1;
  float c = std::fabs(block_float(18));
  d->c_dc = std::isnan(c) ? 0.0f : c;
  d->c_r = d->c_s = d->c_t = -1.0f;
  d->power = saturate_abs_double(static_cast<double>(block_float(24)) * 1000.0);
  d->energy = saturate_abs_double(static_cast<double>(block_float(34)) * 1000.0);
}

constexpr wattmeter_ops make_ops() {
  wattmeter_ops o;
  o.discover = circutor_d_41_discover_wattmeter;
  o.initialize = circutor_d_41_initialize_wattmeter;
  o.get_information = circutor_d_41_get_wattmeter_information;
  o.get_polling_data = circutor_d_41_wattmeter_get_polling_data;
  o.process_data = circutor_d_41_wattmeter_process_data;
  return o;
}

}  // namespace

constinit const wattmeter_ops circutor_d_41_ops = make_ops();
