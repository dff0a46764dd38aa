// The daemon's bus side: its connection, the calls it makes into the
// connector, point and load-manager objects, the events it sends and
// handles, and its own object "regfeed".
#pragma once

#include <string>

#include "bus.h"

namespace regfeed {

// The daemon's one bus connection.
bus::Context &ubus();

// ---- calls (status of the call; 3 when the object cannot be looked up) ----
int ubus_get_logical_connector(const std::string &object, std::string &logical);
int ubus_get_configuration(const std::string &serial);
int ubus_get_fsm(const std::string &lconn, std::string &fsm);
int ubus_set_fsm(const std::string &object, const char *word);
int ubus_quelmard_get_status();

// ---- events sent ----
// The uid that stands for the master in authorization events.
inline constexpr const char *kPseudoTagUid = "7e0b91c4";
void send_authorization_in_progress(const std::string &pconn);
void send_open_authorization(const std::string &pconn);
void send_close_authorization(const std::string &pconn);
void send_smart_current(const std::string &object, int32_t amps);
void send_energy_price(const std::string &lconn, double price);
void send_credit(const std::string &lconn, double credit);
void send_plant_smart_current(int32_t amps);

// ---- events handled ----
// "hmi.selected_connector", "plant.power_consumption", "ubus.object.add",
// "rfid.tag".
void register_installation_handlers();
// The handlers of a logical / physical connector object.
void register_lconn_handlers(const std::string &name);
void register_pconn_handlers(const std::string &name);

// ---- the object "regfeed" ----
int ubus_add_regfeed_object();

}  // namespace regfeed
