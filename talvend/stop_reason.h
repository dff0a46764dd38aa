// The stop reason of a session as the StopTransaction record carries it
// (the OCPP 1.6 Reason enumeration, by position). OCPP 1.5 has no stop
// reason: its build never records one (available resets the option, 255).
#pragma once

#include "uci_chargingpoint_rt.h"

enum stop_reason : int {
  kReasonEmergencyStop = 0,
  kReasonEVDisconnected = 1,
  kReasonHardReset = 2,
  kReasonLocal = 3,
  kReasonOther = 4,
  kReasonPowerLoss = 5,
  kReasonReboot = 6,
  kReasonRemote = 7,
  kReasonSoftReset = 8,
  kReasonUnlockCommand = 9,
  kReasonDeAuthorized = 10,
};

// Records the stop reason of connector c (package index); nothing in the
// OCPP 1.5 build.
inline void record_stop_reason([[maybe_unused]] uci_chargingpoint_rt_ctx *rt, [[maybe_unused]] int c,
                               [[maybe_unused]] stop_reason reason) {
#if TALVEND_OCPP != 15
  uci_chargingpoint_rt_connector_stop_reason_set(rt, c, static_cast<uint8_t>(reason));
#endif
}
