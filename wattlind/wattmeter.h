// The table of meter slots: type codes, the driver of each type, the
// discovery rotation, and the helpers the state machine uses on a slot.
#pragma once

#include <cstdint>

#include "wattlind.h"

// Empties every slot (timers cancelled).
void wattmeter_reset_slots();
// The type code after `code` in its discovery ring; 999 for an unknown code.
int wattmeter_next_type(int code);
// "unknown" for an unknown code.
const char *wattmeter_model_name(int code);
// True for a code of the table.
bool wattmeter_type_known(int code);
// Sets the slot's type and, for a known code, ac_meter, signing and the
// operations.
void wattmeter_set_driver(int idx, int type);
void wattmeter_try_next_type(int idx);

// A new meter: sections in both packages, slot filled, publisher stored and
// its events registered. The slot index, or -1 when no room is left.
int wattmeter_new(const std::string &hostname, const char *connector, int modbus_id, int default_type);
// The first slot whose connector word equals the text, or -1.
int wattmeter_index_by_publisher(const char *connector);
int wattmeter_uci_index_by_connector(const char *connector);

int wattmeter_restart_signing(wattmeter_slot *slot);
int wattmeter_send_signing_start(wattmeter_slot *slot);
int wattmeter_get_energy(wattmeter_slot *slot, uint32_t *energy);
// Empties the run-time signature and dataset and removes /tmp/ocmf_<idx>.json.
void wattmeter_reset_signature_data(int idx);
// "<publisher>.powermeter_info" for every configured meter.
void wattmeter_send_all_info();
// Posts at most one pending session order (a stop before a start).
void check_start_stop_orders();

// Warning 33 of a meter: into the table and "<publisher>.warning" on.
void wattmeter_raise_comm_warning(int idx);
// "<publisher>.warning" off.
void wattmeter_clear_comm_warning(int idx);
// True when the table holds the meter's communication warning.
bool wattmeter_has_comm_warning(int idx);
// "powermeter comm error <connector>"
std::string wattmeter_comm_issue(int idx);
