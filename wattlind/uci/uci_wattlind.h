// The configuration package "wattlind": line settings, number of meters, fan,
// signed-record defaults and one "powermeter" section per meter (at most 10,
// index = slot index). Getters return the cached values; setters write only
// a changed value and save the package (never commit).
#pragma once

#include <cstdint>

#include "ucipkg.h"

#define UCI_WATTLIND_INTERNAL(X, P, S)              \
  X(P, S, enabled, bool, 0, true, 0)                \
  X(P, S, test_mode, bool, 0, false, 0)             \
  X(P, S, modbus_interface, string, 66, "/dev/ttyS2", 0) \
  X(P, S, modbus_baudrate, int, 0, 9600, 0)         \
  X(P, S, powermeters, u8, 0, 2, 0)                 \
  X(P, S, num_retries_error, int, 0, 4, 0)

#define UCI_WATTLIND_FAN(X, P, S)       \
  X(P, S, fan_type, int, 0, 999, 0)     \
  X(P, S, modbus_id, int, 0, 6, 0)      \
  X(P, S, maximum_speed, int, 0, 2950, 0)

#define UCI_WATTLIND_GPIO_INPUTS(X, P, S) X(P, S, fan_status_key, u8, 0, 4, 0)

#define UCI_WATTLIND_OCMF(X, P, S)              \
  X(P, S, FV, string, 64, "1.0", 0)             \
  X(P, S, GI, string, 64, "Gateway", 0)         \
  X(P, S, GS, string, 64, "123456789", 0)       \
  X(P, S, GV, string, 64, "1.0", 0)             \
  X(P, S, IS, bool, 0, true, 0)                 \
  X(P, S, IL, string, 67, "NONE", 0)            \
  X(P, S, IF, int, 0, 1, 0)                     \
  X(P, S, IT, string, 64, "ISO1443", 0)         \
  X(P, S, ID, string, 64, "1F2D3A4F5506C7", 0)  \
  X(P, S, CT, string, 64, "EVSEID", 0)          \
  X(P, S, CI, string, 64, "Charge-box-ID", 0)

// Options of one meter section.
#define UCI_WATTLIND_POWERMETER(X, P, S)         \
  X(P, S, powermeter_type, int, 0, 0, 0)         \
  X(P, S, modbus_id, int, 0, 0, 0)               \
  X(P, S, publisher, string, 64, "wattlind", 0)  \
  X(P, S, energy_offset, int, 0, 0, 0)           \
  X(P, S, reactive_energy_offset, int, 0, 0, 0)

struct uci_wattlind_internal {
  UCI_WATTLIND_INTERNAL(UCIPKG_FIELD, uci_wattlind, internal)
};
struct uci_wattlind_fan {
  UCI_WATTLIND_FAN(UCIPKG_FIELD, uci_wattlind, fan)
};
struct uci_wattlind_gpio_inputs {
  UCI_WATTLIND_GPIO_INPUTS(UCIPKG_FIELD, uci_wattlind, gpio_inputs)
};
struct uci_wattlind_OCMF {
  UCI_WATTLIND_OCMF(UCIPKG_FIELD, uci_wattlind, OCMF)
};
struct uci_wattlind_powermeter {
  UCI_WATTLIND_POWERMETER(UCIPKG_FIELD, uci_wattlind, powermeter)
};

inline constexpr int kWattlindMaxMeters = 10;

// Creates <root>/etc/config/wattlind empty when missing, loads it, adds the
// fixed sections and reads or defaults their options. 0, or -1.
int uci_wattlind_init();
int uci_wattlind_save();
int uci_wattlind_commit();
void uci_wattlind_free();

// The meter section named after the connector (type "powermeter") in the
// next free record: its index, or -1 when all 10 are taken.
int uci_wattlind_powermeter_add(const char *connector);
// Number of meter records in use.
int uci_wattlind_powermeter_count();

UCI_WATTLIND_INTERNAL(UCIPKG_DECL_MODULE, uci_wattlind, internal)
UCI_WATTLIND_FAN(UCIPKG_DECL_MODULE, uci_wattlind, fan)
UCI_WATTLIND_GPIO_INPUTS(UCIPKG_DECL_MODULE, uci_wattlind, gpio_inputs)
UCI_WATTLIND_OCMF(UCIPKG_DECL_MODULE, uci_wattlind, OCMF)

// Accessors of the meter records, by index (0..9); getters of an unused
// index give the zero value, setters -1.
UCI_WATTLIND_POWERMETER(UCIPKG_DECL_MODULE_SLOT, uci_wattlind, powermeter)
