// Socomec C31: DC meter identified by "SOCO" in the low bytes of four
// registers; 32-bit values high word first.
#include "drivers.h"
#include "log.h"

namespace {

int socomec_c_31_get_product_indetification(std::string &text) {
  uint16_t regs[4];
  if (!wattlind.modbus || modbus_read_registers(wattlind.modbus, 50000, 4, regs) != 4) return 0;
  text.clear();
  for (uint16_t r : regs) text += static_cast<char>(r & 0xff);
  LOGINFO("socomec_c_31_get_product_indetification %s", text.c_str());
  return 1;
}

int socomec_c_31_discover_wattmeter(wattmeter_slot *slot) {
  LOGINFO("Check SOCOMEC C31");
  LOGINFO("Check SOCOMEC communication");
  std::string text;
  if (!socomec_c_31_get_product_indetification(text)) return 0;
  LOGINFO("Check SOCOMEC identifier %s", text.c_str());
  if (text != std::string("SOCO", 4)) return 0;
  LOGINFO("Discovered powermeter %s", "SOCOMEC C31");
  wattmeter_discovered(slot, 31, true);
  return 1;
}

int socomec_c_31_initialize_wattmeter() { return 1; }

int socomec_c_31_get_wattmeter_information(std::string &, std::string &, std::string &, std::string &) {
  LOGINFO("%s", __func__);
  return 1;
}

int socomec_c_31_wattmeter_get_polling_data() {
  if (!modbus_read_holding_into(18438, 12, 0)) return 0;
  wattlind_pause_ms(12);
  if (!modbus_read_holding_into(19843, 2, 12)) return 0;
  wattlind_pause_ms(12);
  return 1;
}

void socomec_c_31_wattmeter_process_data(wattmeter_data *d) {
  d->v_dc = saturate_abs(modbus_s32_hi_lo(0) / 100);
  d->v_r = d->v_s = d->v_t = -1;
  d->c_dc = static_cast<float>(saturate_abs(modbus_s32_hi_lo(6)) / 1000.0);
  d->c_r = d->c_s = d->c_t = -1.0f;
  d->power = saturate_abs(modbus_s32_hi_lo(10));
  d->energy = saturate_abs(static_cast<int64_t>(modbus_s32_hi_lo(12)) * 1000);
  LOGDEBUG("e %d p %d c %f v %d", d->energy, d->power, static_cast<double>(d->c_dc), d->v_dc);
}

constexpr wattmeter_ops make_ops() {
  wattmeter_ops o;
  o.discover = socomec_c_31_discover_wattmeter;
  o.initialize = socomec_c_31_initialize_wattmeter;
  o.get_information = socomec_c_31_get_wattmeter_information;
  o.get_polling_data = socomec_c_31_wattmeter_get_polling_data;
  o.process_data = socomec_c_31_wattmeter_process_data;
  return o;
}

}  // namespace

constinit const wattmeter_ops socomec_c_31_ops = make_ops();
