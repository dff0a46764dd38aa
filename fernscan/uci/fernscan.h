// The daemon's own packages: "fernscan" in /etc/config (the last completed
// discovery's count; the gateway address and switch, read by nobody) and
// "fernscan_rt" in /tmp/.config (the current discovery's count and the next
// wait for a silent gateway). Accessors uci_fernscan_internal_<opt>_get /
// _set / _add and uci_fernscan_rt_internal_<opt>_... (see ucipkg.h); 8-bit
// values are stored modulo 256.
#pragma once

#include "ucipkg.h"

namespace fernscan {

#define UCI_FERNSCAN_INTERNAL(X, P, S)                     \
  X(P, S, enabled, u8, 0, 1, 0)                            \
  X(P, S, modbus_interface, string, 64, "127.0.0.1:502", 0) \
  X(P, S, chargingpoints, u8, 0, 0, 0)

#define UCI_FERNSCAN_RT_INTERNAL(X, P, S) \
  X(P, S, silence_seconds, u8, 0, 10, 0)  \
  X(P, S, chargingpoints, u8, 0, 0, 0)

struct uci_fernscan_internal {
  UCI_FERNSCAN_INTERNAL(UCIPKG_FIELD, uci_fernscan, internal)
};
struct uci_fernscan_rt_internal {
  UCI_FERNSCAN_RT_INTERNAL(UCIPKG_FIELD, uci_fernscan_rt, internal)
};

// 0, or -1 when the package cannot be loaded.
int uci_fernscan_init();
int uci_fernscan_save();
int uci_fernscan_commit();
int uci_fernscan_rt_init();
int uci_fernscan_rt_save();
// Unloads both packages (tests).
void uci_fernscan_free();

UCI_FERNSCAN_INTERNAL(UCIPKG_DECL_MODULE, uci_fernscan, internal)
UCI_FERNSCAN_RT_INTERNAL(UCIPKG_DECL_MODULE, uci_fernscan_rt, internal)

}  // namespace fernscan
