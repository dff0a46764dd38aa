// What the other modules use of the state machine wattlindfsm.
#pragma once

// Activates the machine (trigger scheduler); 0 or -1.
int wattlind_fsm_start();
// The machine is in discover_powermeter_module / polling_powermeter.
bool wattlind_fsm_in_discovery();
bool wattlind_fsm_in_polling();
void wattlind_fsm_post_start_energy_session();
void wattlind_fsm_post_stop_energy_session();
