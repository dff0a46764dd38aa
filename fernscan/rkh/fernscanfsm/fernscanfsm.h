// The poller's machine: wait for a silent line, discover the points, read
// their configuration, then poll them cycle after cycle.
#pragma once

#include "hsm.h"
#include "rkh.h"

namespace fernscan {

enum : hsm::Signal {
  TIMEOUT_STATE = 1,
  SILENCE = 2,
  TOO_MUCH_MODBUS_ERRORS = 3,
  DISCOVERY = 4,
  N_CHARGING_POINTS = 5,
  ALL_CHARGING_POINTS_CONFIGURED = 6,
  UPDATE_FIRMWARE = 7,
  UPDATE_FIRMWARE_DONE = 8,
};
HSM_EVENT(TIMEOUT_STATE)
HSM_EVENT(SILENCE)
HSM_EVENT(TOO_MUCH_MODBUS_ERRORS)
HSM_EVENT(DISCOVERY)
HSM_EVENT(N_CHARGING_POINTS)
HSM_EVENT(ALL_CHARGING_POINTS_CONFIGURED)
HSM_EVENT(UPDATE_FIRMWARE)
HSM_EVENT(UPDATE_FIRMWARE_DONE)

struct FernscanFsm : hsm::Machine {
  using hsm::Machine::Machine;
  rkh_uloop_timer state_timer;
};

extern const hsm::State init, wait_silence, discovery, init_charging_points, polling_charging_points,
    update_firmware;
extern FernscanFsm fernscanfsm;

// Queue size of the machine.
inline constexpr size_t kFernscanQueue = 32;

// Clock check of the first initialisation (see init_charging_points.cpp).
void check_modem_date();

}  // namespace fernscan
