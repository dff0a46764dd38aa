// What the master's requests change: orders, setpoints, prices and credits
// of the main map, the power limits of map 1, the plant power of map 2, and
// the supervision of a master that falls silent.
#pragma once

#include <array>
#include <cstdint>

namespace regfeed {

// Voltages of phases 1 to 3 (-1 unknown) of connector 1 (V_outlet0) and
// connector 2 (V_outlet1).
extern std::array<int32_t, 3> V_outlet0;
extern std::array<int32_t, 3> V_outlet1;

// Checks what a main-map write request would store against what each
// register means: an order code the map knows (2001-2003), a current the
// outlet can carry (3002, 3003), a price that is a finite number not below 0
// (4002, 4004), a credit that is one or -1, none (4006, 4008). A float is
// judged whole, with the register the request leaves as it is. 0 when the
// write may go ahead, else the exception it gets (nothing is written).
int check_written_values(const uint8_t *req, int len, int offset);
// The largest current in A the served outlets can carry.
int outlet_max_current();
// After a main-map request (req: the whole ADU, offset: its header length).
// -1 for function codes other than 3, 4, 6 and 16, else 0.
int check_updated_values(const uint8_t *req, int len, int offset);
// After a map-1 / map-2 request. -1 for codes that write nothing.
int map1_updated_values(const uint8_t *req, int len, int offset);
int map2_updated_values(const uint8_t *req, int len, int offset);

// Connector actions for Modbus connector n.
void start_authorization(int n);
void F_Commun_Standby(int n);
void make_available(int n);
void make_standby(int n);
// Setpoint of register 3002 (shared outlets) and 3003 (connector 1).
void smart_current_shared(uint16_t amps);
void smart_current_connector1(uint16_t amps);
// Power limit of map 1 for connector n.
void power_limit(int n, int32_t watts);
// Plant current for a power in W ("plant.smart_current").
void F_Interface_Event_Smart_Current_Total(int32_t watts);

// A vehicle was plugged in: a pending shared-outlet setpoint is sent again.
void smart_current_plugged();
bool smart_current_is_pending();

// Sessions started by the master's order 4, per connector number; only
// these are stopped when the master falls silent.
void master_session_clear(int n);
bool master_session(int n);

// A master's start that the backend link decides (backend_enabled): until
// the decision, and after a grant until the controller starts again, the
// backend link holds the controller back, so the controller's "available"
// or "waiting unplug" is no end of the master's session. Per connector
// number: decided (none), being decided, granted.
enum class master_decision { none, deciding, granted };
master_decision master_decision_of(int n);
void master_decision_set(int n, master_decision d);

// Stops the supervision time-outs (at the end of the process).
void updates_stop();

}  // namespace regfeed
