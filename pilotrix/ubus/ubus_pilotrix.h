// The charge controller on the bus: the events it publishes and its one
// call (senders), its connector objects and their methods, and the events
// it follows (subscriptions and handlers).
#pragma once

#include <optional>
#include <string>

namespace bus {
class Context;
struct Attr;
}

// A text argument of a method or event: absent when missing, of another
// type, or longer than 63 bytes (refused with a log line naming what).
std::optional<std::string> bus_text(const std::optional<bus::Attr> &a, const char *what);

// The connection every sender uses (nullptr: the senders do nothing).
void pilotrix_bus_set(bus::Context *ctx);
bus::Context *pilotrix_bus();

// ---- senders; each returns the bus status, which no caller examines ----
// connector: nullptr for none.
int ubus_publish_fsm(const char *fsm, const char *connector = nullptr);
int ubus_publish_uid(const std::string &uid);
int ubus_publish_warning(const std::string &text, bool on);
int ubus_publish_get_warnings();
int ubus_publish_session_stats(const std::string &open_date, const std::string &close_date, const std::string &uid,
                               int energy);
// pilot and count: -1 leaves the field out.
int ubus_publish_pilot(const std::string &pc, int pilot, int count);
int ubus_publish_plugged(const std::string &pc, bool plugged);
int ubus_publish_offered(const std::string &pc, int c_ac, int c_dc, int power);
int ubus_publish_authorization_in_progress(const std::string &pc, const std::string &uid, const std::string &from);
int ubus_publish_open_authorization(const std::string &pc, const std::string &uid, bool accepted,
                                    const std::string &reason, const std::string &from);
int ubus_publish_start_energy_session(const std::string &tag_uid);
int ubus_publish_stop_energy_session();
// get_fsm of the partner: its word into out (left empty on failure). 3
// when the object is unknown, else the call's status.
int ubus_get_fsm_invoke(const std::string &name, std::string &out, int timeout_ms);
// Sets the publishing entries of links() to these senders.
void ubus_publish_links_install();

// ---- connector objects ----
// Registers the logical and two physical objects (several outlets) or the
// combined one. Returns 0.
int ubus_pilotrix_add_objects(bus::Context &ctx, const std::string &logical);
// The connector state word of the current state ("unknown" for the others).
const char *pilotrix_fsm_word();
// The reply of get_plugged on the object named object_name.
void pilotrix_plugged_reply(const std::string &object_name, bool &plugged, std::string &connector);

// ---- subscriptions ----
// Makes the subscriptions in their order (failures logged).
void ubus_pilotrix_subscribe_all(bus::Context &ctx);
// Takes a setpoint of the load manager (amps): the pilot, "%s.offered" and
// SETPOINT follow; a session suspended by the backend link takes 0 A.
void pilotrix_apply_smart_current(int amps);
// The last setpoint of a controller outside the load manager, which stays in
// force until it sends another (-1: none came).
int pilotrix_standing_setpoint();
// With remote validation the backend link decides every start: true (and
// spent) when its acceptance came since the last start. An accepted
// authorization of a requester that opens sessions itself (Modbus master,
// payment reader, vehicle side) records the idTag but grants nothing; a
// refusal takes a grant back.
bool pilotrix_take_start_grant();
// Removes them again at the end of the loop.
void ubus_pilotrix_unsubscribe_all(bus::Context &ctx);
// The partner's fsm events (set_configuration switches them).
int ubus_pilotrix_fsm_register_event_handler(bus::Context &ctx, const std::string &partner);
int ubus_pilotrix_fsm_unregister_event_handler(bus::Context &ctx);
