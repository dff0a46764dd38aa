// The charge controller's configuration package, named after the program
// (/etc/config/pilotrix or /etc/config/pilotrixright): wiring, limits,
// authorization mode and the session record that survives a restart.
// One list per section, in the order a new file receives the options.
#pragma once

#include "ucipkg.h"

#define PX_TEXT 64
#define PX_T ucipkg::F_REFUSE_LONG

#define UCI_PILOTRIX_INTERNAL(X, P, S)                                          \
  X(P, S, serialnumber, string, PX_TEXT, "7xxxxxxxxxxx", PX_T)                  \
  X(P, S, logical_connector, string, PX_TEXT, "0", PX_T)                        \
  X(P, S, sw_version, string, PX_TEXT, "1.0", PX_T)                             \
  X(P, S, enabled, bool, 0, true, 0)                                            \
  X(P, S, max_current, int, 0, 63, 0)                                           \
  X(P, S, min_current, int, 0, 0, ucipkg::F_ERR_NOLF)                           \
  X(P, S, deferred_current, int, 0, 63, 0)                                      \
  X(P, S, limited_current, int, 0, 14, 0)                                       \
  X(P, S, remote_validation, bool, 0, false, 0)                                 \
  X(P, S, enabled_deferred_charging, bool, 0, false, 0)                         \
  X(P, S, timeout_remote_validation, int, 0, 65535, 0)                          \
  X(P, S, client_type, int, 0, 0, 0)                                            \
  X(P, S, weekly_scheduler, string, PX_TEXT, "0", PX_T)                         \
  X(P, S, connection_timeout, u16, 0, 180, 0)                                   \
  X(P, S, stop_transaction_on_ev_side_disconnect, u8, 0, 1, 0)                  \
  X(P, S, single_logical_connector, bool, 0, false, 0)                          \
  X(P, S, standby, bool, 0, false, 0)                                           \
  X(P, S, whoami, string, PX_TEXT, "pilotrix", PX_T)                            \
  X(P, S, check_proximity_on_disconnect, bool, 0, true, 0)                      \
  X(P, S, resume_after_blackout, bool, 0, true, 0)                              \
  X(P, S, timeout_overcurrent_120percent, int, 0, 8, 0)

// session.session is first in its section; its setter logs before writing.
#define UCI_PILOTRIX_SESSION_HEAD(X, P, S) X(P, S, session, bool, 0, false, 0)

#define UCI_PILOTRIX_SESSION(X, P, S)                                           \
  X(P, S, waiting_unplug_pending, bool, 0, false, 0)                            \
  X(P, S, tag_uid, string, PX_TEXT, "unknown", PX_T)                            \
  X(P, S, tag_local_validation, ulong, 0, 0, 0)                                 \
  X(P, S, tag_language, int, 0, 0, 0)                                           \
  X(P, S, tag_credit, float, 0, 0.0f, 0)                                        \
  X(P, S, start_deferred_session, ulong, 0, 4294967295u, 0)                     \
  X(P, S, stop_deferred_session, ulong, 0, 4294967295u, 0)                      \
  X(P, S, energy, uint, 0, 0, 0)                                                \
  X(P, S, force_charging_now, bool, 0, false, 0)                                \
  X(P, S, max_proximity_current, u16, 0, 63, 0)                                 \
  X(P, S, start_session, ulong, 0, 4294967295u, 0)                              \
  X(P, S, stop_session, ulong, 0, 4294967295u, 0)                               \
  X(P, S, plugged_connector, u8, 0, 0, 0)                                       \
  X(P, S, suspended, bool, 0, false, 0)

#define UCI_PILOTRIX_RELAYS(X, P, S)                                            \
  X(P, S, accontactor, string, PX_TEXT, "accontactor", PX_T)                    \
  X(P, S, accontactor_schuko, string, PX_TEXT, "none", PX_T)                    \
  X(P, S, otheraccontactor, string, PX_TEXT, "otheraccontactor", PX_T)          \
  X(P, S, aclockconnector, string, PX_TEXT, "aclockconnector", PX_T)            \
  X(P, S, aclockenable, string, PX_TEXT, "aclockenable", PX_T)                  \
  X(P, S, acunlockconnector, string, PX_TEXT, "acunlockconnector", PX_T)        \
  X(P, S, aclockholder, string, PX_TEXT, "aclockholder", PX_T)                  \
  X(P, S, acunlockholder, string, PX_TEXT, "acunlockholder", PX_T)

#define UCI_PILOTRIX_LEDS(X, P, S)                                              \
  X(P, S, red, string, PX_TEXT, "red", PX_T)                                    \
  X(P, S, green, string, PX_TEXT, "green", PX_T)                                \
  X(P, S, blue, string, PX_TEXT, "blue", PX_T)

#define UCI_PILOTRIX_PILOT(X, P, S)                                             \
  X(P, S, pwm_chip, u8, 0, 0, 0)                                                \
  X(P, S, pwm_device, u8, 0, 0, 0)                                              \
  X(P, S, adc_device_type, string, PX_TEXT, "iio", PX_T)                        \
  X(P, S, adc_device, u8, 0, 1, 0)                                              \
  X(P, S, vmax_channel, u8, 0, 2, 0)                                            \
  X(P, S, vmin_channel, u8, 0, 3, 0)

#define UCI_PILOTRIX_PROXIMITY(X, P, S)                                         \
  X(P, S, adc_device, u8, 0, 0, 0)                                              \
  X(P, S, adc_device_type, string, PX_TEXT, "iio", PX_T)                        \
  X(P, S, vproximity_channel, u8, 0, 2, 0)

#define UCI_PILOTRIX_AC(X, P, S)                                                \
  X(P, S, adc_device, u8, 0, 2, 0)                                              \
  X(P, S, r_channel, u8, 0, 9, 0)                                               \
  X(P, S, s_channel, u8, 0, 10, 0)                                              \
  X(P, S, t_channel, u8, 0, 11, 0)                                              \
  X(P, S, pwm_chip, u8, 0, 0, 0)                                                \
  X(P, S, pwm_device, u8, 0, 0, 0)

#define UCI_PILOTRIX_GPIO_INPUTS(X, P, S)                                       \
  X(P, S, input_device, string, PX_TEXT, "gpio_keys", PX_T)                     \
  X(P, S, door_code, u8, 0, 18, 0)                                              \
  X(P, S, manual_emergency_stop_code, u8, 0, 8, 0)                              \
  X(P, S, r_code, u8, 0, 9, 0)                                                  \
  X(P, S, s_code, u8, 0, 10, 0)                                                 \
  X(P, S, t_code, u8, 0, 11, 0)                                                 \
  X(P, S, schuko_code, u8, 0, 255, 0)                                           \
  X(P, S, ac_holder_code, u8, 0, 255, 0)                                        \
  X(P, S, error_diff_code, u8, 0, 255, 0)                                       \
  X(P, S, error_diff_DC_code, u8, 0, 255, 0)                                    \
  X(P, S, schukocontactor_check_code, u8, 0, 255, 0)                            \
  X(P, S, magnetotermico_code, u8, 0, 255, 0)                                   \
  X(P, S, error_varistor_code, u8, 0, 255, 0)                                   \
  X(P, S, cfgs_code, string, PX_TEXT, "0x108, 0x107, 0x106, 0x105", PX_T)

#define UCI_PILOTRIX_DIFF(X, P, S) X(P, S, difftest, string, PX_TEXT, "difftest", PX_T)

// Every section: X(LIST, section).
#define UCI_PILOTRIX_SECTIONS(X)                                                \
  X(UCI_PILOTRIX_INTERNAL, internal)                                            \
  X(UCI_PILOTRIX_SESSION_HEAD, session)                                         \
  X(UCI_PILOTRIX_SESSION, session)                                              \
  X(UCI_PILOTRIX_RELAYS, relays)                                                \
  X(UCI_PILOTRIX_LEDS, leds)                                                    \
  X(UCI_PILOTRIX_PILOT, pilot)                                                  \
  X(UCI_PILOTRIX_PROXIMITY, proximity)                                          \
  X(UCI_PILOTRIX_AC, ac)                                                        \
  X(UCI_PILOTRIX_GPIO_INPUTS, gpio_inputs)                                      \
  X(UCI_PILOTRIX_DIFF, diff)

struct uci_pilotrix_internal {
  UCI_PILOTRIX_INTERNAL(UCIPKG_FIELD, uci_pilotrix, internal)
};
struct uci_pilotrix_session {
  UCI_PILOTRIX_SESSION_HEAD(UCIPKG_FIELD, uci_pilotrix, session)
  UCI_PILOTRIX_SESSION(UCIPKG_FIELD, uci_pilotrix, session)
};
struct uci_pilotrix_relays {
  UCI_PILOTRIX_RELAYS(UCIPKG_FIELD, uci_pilotrix, relays)
};
struct uci_pilotrix_leds {
  UCI_PILOTRIX_LEDS(UCIPKG_FIELD, uci_pilotrix, leds)
};
struct uci_pilotrix_pilot {
  UCI_PILOTRIX_PILOT(UCIPKG_FIELD, uci_pilotrix, pilot)
};
struct uci_pilotrix_proximity {
  UCI_PILOTRIX_PROXIMITY(UCIPKG_FIELD, uci_pilotrix, proximity)
};
struct uci_pilotrix_ac {
  UCI_PILOTRIX_AC(UCIPKG_FIELD, uci_pilotrix, ac)
};
struct uci_pilotrix_gpio_inputs {
  UCI_PILOTRIX_GPIO_INPUTS(UCIPKG_FIELD, uci_pilotrix, gpio_inputs)
};
struct uci_pilotrix_diff {
  UCI_PILOTRIX_DIFF(UCIPKG_FIELD, uci_pilotrix, diff)
};

// Creates /etc/config/<name> when missing, loads it and fills missing options
// with their defaults (in the cache and the package, not yet saved). 0, or -1
// when the package cannot be created or loaded (logged).
int uci_pilotrix_init(const char *name);
int uci_pilotrix_save();
int uci_pilotrix_commit();
// Forgets the package (the next init loads it again).
void uci_pilotrix_free();

#define UCI_PILOTRIX_DECL(LIST, S) LIST(UCIPKG_DECL_MODULE, uci_pilotrix, S)
UCI_PILOTRIX_SECTIONS(UCI_PILOTRIX_DECL)
#undef UCI_PILOTRIX_DECL
