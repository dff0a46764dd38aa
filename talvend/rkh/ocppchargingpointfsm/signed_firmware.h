// The signed firmware update the machines ask about: kept by the OCPP-J
// requests of the 1.6 build; OCPP 1.5 has none, so nothing is ever pending.
#pragma once

#if TALVEND_OCPP == 15
#include <string>

inline bool firmware_signed_pending(const char *) { return false; }
inline void firmware_signed_clear(const char *) {}
inline int firmware_signed_verify(const char *, const std::string &, std::string &why) {
  why = "no signed update";
  return 0;
}
#else
#include "services.h"
#endif
