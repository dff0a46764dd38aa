// The bus face of the daemon: the object "wattlind", the senders of its
// events and the registrations of the events it listens to.
#pragma once

#include <cstdint>
#include <string>

namespace bus {
class Context;
}

// Adds the object "wattlind" (set_configuration, get_status). 0 or a status.
int ubus_wattlind_add_object(bus::Context &ctx);
// The per-meter events: start/stop_energy_session, get_energy,
// get_digital_signature with the meter's publisher.
void ubus_wattlind_register_meter_events(bus::Context &ctx, const std::string &publisher);
int ubus_wattlind_get_public_key_register_event_handler(bus::Context &ctx, const std::string &prefix);
int ubus_wattlind_get_public_key_unregister_event_handler(bus::Context &ctx);
int ubus_wattlind_get_warnings_register_event_handler(bus::Context &ctx, const std::string &prefix);

// Senders; prefix is the meter's publisher or the host name.
void ubus_send_energy_event(const std::string &prefix, int32_t energy, int32_t computed_energy,
                            int32_t reactive_energy);
void ubus_send_power_event(const std::string &prefix, int32_t power, int32_t reactive_power);
void ubus_send_voltages_event(const std::string &prefix, int32_t v_r, int32_t v_s, int32_t v_t, int32_t v_dc);
void ubus_send_currents_event(const std::string &prefix, float c_r, float c_s, float c_t, float c_dc);
void ubus_send_grid_metervalues_event(const std::string &prefix, float frequency, float power_factor);
void ubus_send_warning_event(const std::string &prefix, const char *warning, bool onoff);
void ubus_send_digital_signature_event(const std::string &prefix, const std::string &ocmf,
                                       const std::string &public_key);
void ubus_send_powermeter_info_event(const std::string &prefix, int meter);

// Insulation monitors and start buttons.
int ubus_wattlind_get_groundfault_register_event_handler(bus::Context &ctx, const std::string &prefix);
int ubus_wattlind_groundfault_selftest_register_event_handler(bus::Context &ctx, const std::string &prefix);
int ubus_wattlind_get_groundfault_voltage_register_event_handler(bus::Context &ctx, const std::string &prefix);
int ubus_wattlind_get_insulation_r_register_event_handler(bus::Context &ctx, const std::string &prefix);
// Empty prefix: the bare "start_v2g_button".
int ubus_wattlind_start_v2g_button_register_event_handler(bus::Context &ctx, const std::string &prefix);
int ubus_wattlind_start_chademo_button_register_event_handler(bus::Context &ctx);
