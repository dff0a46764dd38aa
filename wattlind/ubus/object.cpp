// The object "wattlind" and the handlers of the events the daemon listens to.
#include <cstring>
#include <ctime>

#include "bus.h"
#include "log.h"
#include "modbus_rtu.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "util.h"
#include "warnings_table.h"
#include "wattlind.h"
#include "wattlind_fsm.h"
#include "wattlind_ubus.h"
#include "wattmeter.h"

namespace {

const bus::Policy kSetConfigurationPolicy[] = {{"debuglevel", bus::INT32}};

int set_configuration(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  auto args = bus::parse(msg, kSetConfigurationPolicy);
  if (args[0]) {
    int level = args[0]->i32();
    LOGINFO("debuglevel %d\n", level);
    wattlind.log_level = level;
    log_set_level(level);
    modbus_rtu_set_debug(level >= 7);
  }
  ctx.reply(req, bus::Blob{});
  return bus::STATUS_OK;
}

int get_status(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  bus::Blob r;
  r.add_int("Baudrate", uci_wattlind_internal_modbus_baudrate_get());
  r.add_string("Interface", uci_wattlind_internal_modbus_interface_get());
  int count = uci_wattlind_internal_powermeters_get();
  r.add_u16("NumPowermeters", static_cast<uint16_t>(count));
  for (int i = 0; i < count && i < kWattlindMaxMeters; ++i) {
    size_t t = r.open_table(std::to_string(i + 1));
    int type = uci_wattlind_powermeter_powermeter_type_get(i);
    r.add_u16("modbusID", static_cast<uint16_t>(uci_wattlind_powermeter_modbus_id_get(i)));
    r.add_u16("Type", static_cast<uint16_t>(type));
    r.add_string("Model", wattmeter_model_name(type));
    r.add_string("Connector", uci_wattlind_powermeter_publisher_get(i));
    r.add_int("power", uci_wattlind_rt_powermeter_power_get(i));
    r.add_int("reactive_power", uci_wattlind_rt_powermeter_reactive_power_get(i));
    r.add_int("energy", uci_wattlind_rt_powermeter_energy_get(i));
    int32_t computed = float_to_i32(uci_wattlind_rt_powermeter_computed_energy_get(i));
    r.add_int("computed_energy", computed < 0 ? 0 : computed);
    r.add_int("energy_offset", uci_wattlind_powermeter_energy_offset_get(i));
    r.add_int("reactive_energy", uci_wattlind_rt_powermeter_reactive_energy_get(i));
    r.add_int("reactive_energy_offset", uci_wattlind_powermeter_reactive_energy_offset_get(i));
    if (uci_wattlind_rt_powermeter_v_dc_get(i) == -1) {
      r.add_int("v_r", uci_wattlind_rt_powermeter_v_r_get(i));
      r.add_int("v_s", uci_wattlind_rt_powermeter_v_s_get(i));
      r.add_int("v_t", uci_wattlind_rt_powermeter_v_t_get(i));
    } else {
      r.add_int("v_dc", uci_wattlind_rt_powermeter_v_dc_get(i));
    }
    if (uci_wattlind_rt_powermeter_c_dc_get(i) == -1.0f) {
      r.add_double("c_r", uci_wattlind_rt_powermeter_c_r_get(i));
      r.add_double("c_s", uci_wattlind_rt_powermeter_c_s_get(i));
      r.add_double("c_t", uci_wattlind_rt_powermeter_c_t_get(i));
    } else {
      r.add_double("c_dc", uci_wattlind_rt_powermeter_c_dc_get(i));
    }
    const std::string &name = wattlind.wattmeters[static_cast<size_t>(i)].name;
    for (const warning_entry *w = warnings_next(nullptr); w; w = warnings_next(w)) {
      if (name.empty() || w->origin != name) continue;
      char when[64] = "";
      ctime_r(&w->date, when);
      r.add_string("Warning", std::string("date: ") + when + " issue: " + w->issue);
    }
    r.close(t);
  }
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

bus::Object wattlind_object{
    .name = "wattlind",
    .type = "wattlind_object",
    .methods = {{"set_configuration", {{"debuglevel", bus::INT32}}, set_configuration},
                {"get_status", {}, get_status}},
    .on_subscribe = [](bus::Context &, bus::Object &o) {
      LOGINFO("Subscribers active: %d\n", o.has_subscribers ? 1 : 0);
    },
};

int public_key_handler = 0;

// The meter of a per-meter event, or -1.
int meter_of_event(const std::string &event) {
  std::string serial, connector;
  if (split_event_object_name(event, serial, connector) != 0) return -1;
  return wattmeter_index_by_publisher(connector.c_str());
}

void get_energy_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  LOGINFO("%s", __func__);
  int i = meter_of_event(event);
  if (i < 0) return;
  int32_t energy = uci_wattlind_rt_powermeter_energy_get(i);
  int32_t offset = uci_wattlind_powermeter_energy_offset_get(i);
  LOGINFO("%d - %d", energy, offset);
  int32_t computed = float_to_i32(uci_wattlind_rt_powermeter_computed_energy_get(i));
  ubus_send_energy_event(uci_wattlind_powermeter_publisher_get(i), sat32(int64_t{energy} - offset),
                         sat32(int64_t{computed} - offset),
                         sat32(int64_t{uci_wattlind_rt_powermeter_reactive_energy_get(i)} -
                               uci_wattlind_powermeter_reactive_energy_offset_get(i)));
}

void get_public_key_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  LOGINFO("%s, type %s", __func__, event.c_str());
  wattmeter_send_all_info();
}

void get_warnings_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &) {
  LOGINFO("%s", __func__);
  if (wattlind_fsm_in_discovery()) {
    LOGINFO("dont send warnings at discover powermeter module state");
    return;
  }
  for (const warning_entry *w = warnings_next(nullptr); w; w = warnings_next(w)) {
    int i = wattmeter_index_by_publisher(w->origin.c_str());
    if (i < 0) continue;
    LOGINFO("new index %d", i);
    ubus_send_warning_event(uci_wattlind_powermeter_publisher_get(i), "33 - powermeter comm error", true);
  }
}

int register_one(bus::Context &ctx, const std::string &name, bus::EventHandler cb, const char *failure) {
  int id = ctx.register_event_handler(name, std::move(cb));
  if (id <= 0) LOGERR("%s", failure);
  return id;
}

}  // namespace

int ubus_wattlind_add_object(bus::Context &ctx) { return ctx.add_object(wattlind_object); }

void ubus_wattlind_register_meter_events(bus::Context &ctx, const std::string &publisher) {
  register_one(ctx, publisher + ".start_energy_session", start_energy_session_event_handler_cb,
               "Couldn't register to start_energy_session events\n");
  register_one(ctx, publisher + ".stop_energy_session", stop_energy_session_event_handler_cb,
               "Couldn't register to stop_energy_session_event events\n");
  register_one(ctx, publisher + ".get_energy", get_energy_event_handler_cb,
               "Couldn't register to get_energy events\n");
  LOGINFO("register %s", (publisher + ".get_digital_signature").c_str());
  register_one(ctx, publisher + ".get_digital_signature", get_digital_signature_event_handler_cb,
               "Couldn't register to get_digital_signature_event\n");
}

int ubus_wattlind_get_public_key_register_event_handler(bus::Context &ctx, const std::string &prefix) {
  public_key_handler = register_one(ctx, prefix + ".get_public_key", get_public_key_event_handler_cb,
                                    "Couldn't register to get_public_key events\n");
  return public_key_handler > 0 ? 0 : -1;
}

int ubus_wattlind_get_public_key_unregister_event_handler(bus::Context &ctx) {
  if (public_key_handler <= 0) return 0;
  int r = ctx.unregister_event_handler(public_key_handler);
  if (r != 0) LOGERR("Couldn't unregister to get_public_key events\n");
  public_key_handler = 0;
  return r;
}

int ubus_wattlind_get_warnings_register_event_handler(bus::Context &ctx, const std::string &prefix) {
  return register_one(ctx, prefix + ".get_warnings", get_warnings_event_handler_cb,
                      "Couldn't register to get_warnings events\n") > 0
             ? 0
             : -1;
}
