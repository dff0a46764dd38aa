// ocppchargingpointfsm: one charge-point machine per logical connector, in
// the sixty slots of ocppchargingpointfsms; slot k runs at priority k + 1,
// after the daemon machine.
#pragma once

#include <array>
#include <span>

#include "hsm.h"
#include "rkh.h"

namespace cp_fsm {

inline constexpr int kMachines = 60;

struct OcppChargingPointFsm : ConnectorMachine {
  using ConnectorMachine::ConnectorMachine;
};

// The state every machine starts in; the idle, authorization and session
// states hang below it.
extern const hsm::State init_cp;

extern std::array<OcppChargingPointFsm, kMachines> ocppchargingpointfsms;

// Starts the machine of slot for charging point cp, logical connector lc.
// 0, or -1 (logged) for a slot outside the table or already started.
int cp_fsm_start(int cp, int lc, int slot);

// The started machine of a slot, nullptr (logged) when the slot is outside
// the table or its machine was not started.
OcppChargingPointFsm *cp_fsm_of_slot(int slot);
// The started machine of a slot and its indexes: charging point, logical
// connector and package connector (logical + 1); nullptr as above, the
// indexes then untouched. Any index pointer may be null.
OcppChargingPointFsm *cp_fsm_get_ids(int slot, int *cp, int *lc, int *pkg);
// The machine whose logical connector record holds this timer field;
// nullptr (logged) when no record holds it or its machine is not started.
OcppChargingPointFsm *cp_fsm_of_timer(const void *field);

}  // namespace cp_fsm
