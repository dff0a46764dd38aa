#include "wattlind.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "root.h"

wattlind_ctx wattlind;

void wattlind_pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void wattlind_select(int modbus_id) {
  wattlind.selected_modbus_id = modbus_id;
  if (wattlind.modbus) modbus_set_slave(wattlind.modbus, modbus_id);
}

const char *wattlind_modbus_error() { return modbus_strerror(errno); }

std::string wattlind_hostname() {
  std::string h = station::hostname();
  if (h.size() > 32) h.resize(32);
  return h;
}

bool wattlind_report_slave_id(std::string &out) {
  if (!wattlind.modbus) return false;
  uint8_t buf[MODBUS_MAX_PDU_LENGTH] = {};
  int n = modbus_report_slave_id(wattlind.modbus, 128, buf);
  if (n <= 0) return false;
  out.clear();
  for (int i = 0; i < n && i < 128; ++i)
    if (buf[i] >= 0x20 && buf[i] < 0x7f) out += static_cast<char>(buf[i]);
  return true;
}

void wattlind_modbus_flush() {
  if (wattlind.modbus) modbus_flush(wattlind.modbus);
}
