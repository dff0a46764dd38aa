// The run-time package "wattlind_rt" under <root>/tmp/.config: the last
// published values of every meter, the signed-billing material and the
// meters' identity, saved as changes at every change so that a
// restarted daemon finds them. Meter records have the meter's slot index.
#pragma once

#include "ucipkg.h"

#define UCI_WATTLIND_RT_INTERNAL(X, P, S)   \
  X(P, S, start_energy, u8, 0, 255, 0)      \
  X(P, S, stop_energy, u8, 0, 255, 0)       \
  X(P, S, tag_uid, string, 66, "0", 0)

#define UCI_WATTLIND_RT_POWERMETER(X, P, S)                  \
  X(P, S, energy, int, 0, 0, 0)                              \
  X(P, S, reactive_energy, int, 0, 0, 0)                     \
  X(P, S, computed_energy, float, 0, 0.0f, 0)                \
  X(P, S, tx_computed_energy, int, 0, 0, 0)                  \
  X(P, S, power, int, 0, 0, 0)                               \
  X(P, S, reactive_power, int, 0, 0, 0)                      \
  X(P, S, PF, float, 0, 0.0f, 0)                             \
  X(P, S, Frequency, float, 0, 0.0f, 0)                      \
  X(P, S, v_r, int, 0, 0, 0)                                 \
  X(P, S, v_s, int, 0, 0, 0)                                 \
  X(P, S, v_t, int, 0, 0, 0)                                 \
  X(P, S, v_dc, int, 0, 0, 0)                                \
  X(P, S, c_r, float, 0, 0.0f, 0)                            \
  X(P, S, c_s, float, 0, 0.0f, 0)                            \
  X(P, S, c_t, float, 0, 0.0f, 0)                            \
  X(P, S, c_dc, float, 0, 0.0f, 0)                           \
  X(P, S, adjust_offset_energy, bool, 0, false, 0)           \
  X(P, S, adjust_offset_reactive_energy, bool, 0, false, 0)  \
  X(P, S, json_dataset, string, 1024, "0", 0)                \
  X(P, S, signature, string, 512, "0", 0)                    \
  X(P, S, public_key, string, 256, "0", 0)                   \
  X(P, S, model, string, 64, "unknown", 0)                   \
  X(P, S, serialnumber, string, 64, "unknown", 0)            \
  X(P, S, sw_version, string, 64, "unknown", 0)              \
  X(P, S, hw_version, string, 64, "unknown", 0)

struct uci_wattlind_rt_internal {
  UCI_WATTLIND_RT_INTERNAL(UCIPKG_FIELD, uci_wattlind_rt, internal)
};
struct uci_wattlind_rt_powermeter {
  UCI_WATTLIND_RT_POWERMETER(UCIPKG_FIELD, uci_wattlind_rt, powermeter)
};

// Creates <root>/tmp/.config/wattlind_rt empty when missing, loads it, adds
// the section "internal" and reads or defaults its options. 0, or -1.
int uci_wattlind_rt_init();
int uci_wattlind_rt_save();
int uci_wattlind_rt_commit();
// The package's file of saved changes, in the folder the store saves it to
// ("" before init).
std::string uci_wattlind_rt_change_file();
void uci_wattlind_rt_free();
// The meter's run-time section (type "powermeter") in the next record; the
// index, which matches the one uci_wattlind_powermeter_add gave, or -1.
int uci_wattlind_rt_powermeter_add(const char *connector);

UCI_WATTLIND_RT_INTERNAL(UCIPKG_DECL_MODULE, uci_wattlind_rt, internal)

// Accessors of the meter records, by index, as in package "wattlind".
UCI_WATTLIND_RT_POWERMETER(UCIPKG_DECL_MODULE_SLOT, uci_wattlind_rt, powermeter)
