// Senders of the daemon's events.
#include "bus.h"
#include "log.h"
#include "uci_wattlind_rt.h"
#include "wattlind.h"
#include "wattlind_ubus.h"

namespace {
// Event names are limited to 128 bytes, as the receivers expect.
std::string event_name(const std::string &prefix, const char *suffix) {
  std::string name = prefix + "." + suffix;
  if (name.size() > 127) name.resize(127);
  return name;
}

void send(const std::string &prefix, const char *suffix, const bus::Blob &msg) {
  if (!wattlind.ubus) return;
  wattlind.ubus->send_event(event_name(prefix, suffix), msg);
}
}  // namespace

void ubus_send_energy_event(const std::string &prefix, int32_t energy, int32_t computed_energy,
                            int32_t reactive_energy) {
  bus::Blob b;
  b.add_int("energy", energy);
  b.add_int("computed_energy", computed_energy);
  b.add_int("reactive_energy", reactive_energy);
  send(prefix, "energy", b);
}

void ubus_send_power_event(const std::string &prefix, int32_t power, int32_t reactive_power) {
  bus::Blob b;
  b.add_int("power", power);
  b.add_int("reactive_power", reactive_power);
  send(prefix, "power", b);
}

void ubus_send_voltages_event(const std::string &prefix, int32_t v_r, int32_t v_s, int32_t v_t, int32_t v_dc) {
  bus::Blob b;
  if (v_dc != -1) {
    b.add_int("v_dc", v_dc);
  } else {
    b.add_int("v_r", v_r);
    b.add_int("v_s", v_s);
    b.add_int("v_t", v_t);
  }
  send(prefix, "voltages", b);
}

void ubus_send_currents_event(const std::string &prefix, float c_r, float c_s, float c_t, float c_dc) {
  bus::Blob b;
  if (c_dc != -1.0f) {
    b.add_double("c_dc", c_dc);
  } else {
    b.add_double("c_r", c_r);
    b.add_double("c_s", c_s);
    b.add_double("c_t", c_t);
  }
  send(prefix, "currents", b);
}

void ubus_send_grid_metervalues_event(const std::string &prefix, float frequency, float power_factor) {
  bus::Blob b;
  b.add_double("Frequency", frequency);
  b.add_double("Power_Factor", power_factor);
  send(prefix, "grid_metervalues", b);
}

void ubus_send_warning_event(const std::string &prefix, const char *warning, bool onoff) {
  bus::Blob b;
  b.add_string("warnings", warning);
  b.add_bool("onoff", onoff);
  send(prefix, "warning", b);
}

void ubus_send_digital_signature_event(const std::string &prefix, const std::string &ocmf,
                                       const std::string &public_key) {
  bus::Blob b;
  b.add_string("ocmf", ocmf);
  b.add_string("public_key", public_key);
  send(prefix, "digital_signature", b);
}

void ubus_send_powermeter_info_event(const std::string &prefix, int meter) {
  bus::Blob b;
  b.add_string("model", uci_wattlind_rt_powermeter_model_get(meter));
  b.add_string("serialnumber", uci_wattlind_rt_powermeter_serialnumber_get(meter));
  b.add_string("sw_version", uci_wattlind_rt_powermeter_sw_version_get(meter));
  b.add_string("hw_version", uci_wattlind_rt_powermeter_hw_version_get(meter));
  b.add_string("public_key", uci_wattlind_rt_powermeter_public_key_get(meter));
  send(prefix, "powermeter_info", b);
}
