// The insulation-monitor requests and the start buttons.
#include <cstring>

#include "bender.h"
#include "bus.h"
#include "log.h"
#include "util.h"
#include "wattlind.h"
#include "wattlind_ubus.h"

namespace {

// "<serial>.<connector>" of a request event "<serial>.<connector>.<word>".
std::string publisher_of(const std::string &event) {
  size_t dot = event.rfind('.');
  return dot == std::string::npos ? event : event.substr(0, dot);
}

std::string connector_of(const std::string &event) {
  std::string serial, connector;
  split_event_object_name(event, serial, connector);
  return connector;
}

bool bender_id(const std::string &event, int &id) {
  if (!wattlind.get_bender_modbus_id_from_lconn) {
    LOGWARN("There is not a BENDER!!");
    return false;
  }
  id = wattlind.get_bender_modbus_id_from_lconn(connector_of(event).c_str());
  return true;
}

void send_int(const std::string &name, const char *field, int32_t v) {
  if (!wattlind.ubus) return;
  bus::Blob b;
  b.add_int(field, v);
  wattlind.ubus->send_event(name, b);
}

void get_groundfault_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  LOGINFO("%s", __func__);
  const char *hw = "cirprotec";
  if (wattlind.get_bender_modbus_id_from_lconn) {
    uint16_t v = 0;
    int id = wattlind.get_bender_modbus_id_from_lconn(connector_of(event).c_str());
    if (bender_read_register_3023(id, v) == -1)
      LOGINFO("bender: error reading chademo/ccs %d", id);
    else
      hw = "bender";
  }
  if (!wattlind.ubus) return;
  bus::Blob b;
  b.add_string("hw", hw);
  wattlind.ubus->send_event(publisher_of(event) + ".groundfault", b);
}

void groundfault_selftest_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  LOGINFO("%s", __func__);
  int id = 0;
  if (bender_id(event, id)) bender_launch_selftest(id);
}

void get_groundfault_voltage_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  LOGINFO("%s", __func__);
  int id = 0;
  if (!bender_id(event, id)) return;
  int32_t v = -1;
  bender_get_nominal_voltage_register(id, v);
  send_int(publisher_of(event) + ".groundfault_voltage", "voltage", v);
}

void get_insulation_r_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  LOGINFO("%s", __func__);
  int id = 0;
  if (!bender_id(event, id)) return;
  int32_t v = -1;
  bender_get_insulation_R(id, v);
  send_int(publisher_of(event) + ".insulation_resistance", "resistance", v);
}

void start_v2g_button_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  LOGINFO("%s", __func__);
  int id = 0;
  if (wattlind.bender_chademo_ccs && bender_id(event, id)) bender_set_chademo_css_register(id, 0);
}

void start_chademo_button_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &) {
  LOGINFO("%s", __func__);
  if (wattlind.bender_chademo_ccs && wattlind.get_bender_modbus_id_from_lconn)
    bender_set_chademo_css_register(wattlind.get_bender_modbus_id_from_lconn(""), 1);
}

int reg(bus::Context &ctx, const std::string &name, bus::EventHandler cb, const char *failure) {
  int id = ctx.register_event_handler(name, std::move(cb));
  if (id <= 0) LOGERR("%s", failure);
  return id > 0 ? 0 : -1;
}

}  // namespace

int ubus_wattlind_get_groundfault_register_event_handler(bus::Context &ctx, const std::string &prefix) {
  LOGINFO("register %s", (prefix + ".get_groundfault").c_str());
  return reg(ctx, prefix + ".get_groundfault", get_groundfault_event_handler_cb,
             "Couldn't register to get_groundfault events\n");
}
int ubus_wattlind_groundfault_selftest_register_event_handler(bus::Context &ctx, const std::string &prefix) {
  return reg(ctx, prefix + ".groundfault_selftest", groundfault_selftest_event_handler_cb,
             "Couldn't register to groundfault_selftest events\n");
}
int ubus_wattlind_get_groundfault_voltage_register_event_handler(bus::Context &ctx, const std::string &prefix) {
  return reg(ctx, prefix + ".get_groundfault_voltage", get_groundfault_voltage_event_handler_cb,
             "Couldn't register to get_groundfault_voltage events\n");
}
int ubus_wattlind_get_insulation_r_register_event_handler(bus::Context &ctx, const std::string &prefix) {
  return reg(ctx, prefix + ".get_insulation_r", get_insulation_r_event_handler_cb,
             "Couldn't register to get_insulation_r events\n");
}
int ubus_wattlind_start_v2g_button_register_event_handler(bus::Context &ctx, const std::string &prefix) {
  std::string name = prefix.empty() ? "start_v2g_button" : prefix + ".start_v2g_button";
  LOGINFO("register %s", name.c_str());
  return reg(ctx, name, start_v2g_button_event_handler_cb, "Couldn't register to start_v2g_button_event");
}
int ubus_wattlind_start_chademo_button_register_event_handler(bus::Context &ctx) {
  return reg(ctx, "start_chademo_button", start_chademo_button_event_handler_cb,
             "Couldn't register to start_chademo_button events\n");
}
