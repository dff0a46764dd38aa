// Switched outputs of the outlet (contactors, socket lock, cable holder),
// LED-class outputs opened by name for one operation each, with a feedback
// check after every contactor switching.
#pragma once

#include <string>

// Relay indexes (feedback timers).
enum : int {
  RELAY_ACCONTACTOR = 0,
  RELAY_ACCONTACTOR_SCHUKO = 1,
  RELAY_ACLOCKCONNECTOR = 2,
  RELAY_ACLOCKENABLE = 3,
  RELAY_ACUNLOCKCONNECTOR = 4,
  RELAY_ACLOCKHOLDER = 5,
  RELAY_ACUNLOCKHOLDER = 6,
};

// Prepares the seven feedback timers and the cable-holder timer.
void relays_init_check_timers();
// Switches the output off / on; a check delay above 0 (re)arms the feedback
// check of the index. 0 or -1.
int relay_open(const std::string &name, int index, int check_ms);
int relay_close(const std::string &name, int index, int check_ms);
// One pulse of ms milliseconds. 0 or -1.
int relay_one_shot(const std::string &name, int index, int ms);
// The output's brightness (0 or 1), -1 on any failure.
int relay_get(const std::string &name);
// At least 2 characters and not "none".
bool relay_is_configured(const std::string &name);
void ac_holder_lock(int ms);
void ac_holder_unlock(int ms);
void connector_lock(int ms);
void connector_unlock(int ms);
// Reaction to the cable-holder switch (7F, 7E, 7D models only).
void check_and_lock_unlock_ac_holder(bool lock);
// The feedback check of an index (the timers' callback).
void check_relay_value_cb(int index);
// Opens the contactors: AC contactor (index 0), then the schuko contactor when
// configured (index 1), each with its check after check_ms.
void open_contactors(int check_ms);
// LED names; the LED operations change nothing.
int leds_init();
int leds_set();
int leds_off();
// True when the host's model code is 7F, 7E or 7D (tethered cable holder).
bool host_has_cable_holder();
// Forgets pending timers (tests, exit).
void relays_stop_timers();
