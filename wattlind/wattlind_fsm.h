// What the other modules use of the state machine wattlindfsm.
#pragma once

#include <string>

// Activates the machine (trigger scheduler); 0 or -1.
int wattlind_fsm_start();
// The machine is in discover_powermeter_module / polling_powermeter.
bool wattlind_fsm_in_discovery();
bool wattlind_fsm_in_polling();
void wattlind_fsm_post_start_energy_session();
void wattlind_fsm_post_stop_energy_session();

namespace bus {
class Context;
class Blob;
}
// Handlers of "<pc>.start_energy_session", "<pc>.stop_energy_session" and
// "<pc>.get_digital_signature".
void start_energy_session_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg);
void stop_energy_session_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg);
void get_digital_signature_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg);
