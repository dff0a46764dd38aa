// Package "regfeed" (section internal) and the one option of the load
// manager's package that selects map 1 or map 2.
#pragma once

#include "ucipkg.h"

#define UCI_REGFEED_INTERNAL(X, P, S)                     \
  X(P, S, backend_enabled, bool, 0, false, 0)             \
  X(P, S, modbus_baudrate, int, 0, 9600, 0)               \
  X(P, S, interface, string, 64, "0.0.0.0:502", 0)        \
  X(P, S, timeout_comm_error_ms, int, 0, 1000, 0)

struct uci_regfeed_internal {
  UCI_REGFEED_INTERNAL(UCIPKG_FIELD, uci_regfeed, internal)
};

// Creates the file when missing, loads the package and adds missing options
// with their defaults. 0, or -1 when it cannot be loaded (the cache then
// holds zero values).
int uci_regfeed_init();
int uci_regfeed_save();
int uci_regfeed_commit();
void uci_regfeed_free();

// Reads max_plant_current of the load manager's package (0 when missing).
void uci_regfeed_init_smart_current();
int uci_regfeed_max_plant_current_get();

UCI_REGFEED_INTERNAL(UCIPKG_DECL_MODULE, uci_regfeed, internal)
