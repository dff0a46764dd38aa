#include "ocppchargingpointfsm.h"

#include "chargingpoint.h"
#include "log.h"

namespace cp_fsm {

namespace {

void cp_fsm_init(hsm::Machine &m) { LOGINFO("%s", m.name); }

template <size_t... I>
std::array<OcppChargingPointFsm, kMachines> make_table(std::index_sequence<I...>) {
  return {OcppChargingPointFsm("ocppchargingpointfsm", static_cast<uint8_t>(I + 1), init_cp,
                               cp_fsm_init)...};
}

}  // namespace

std::array<OcppChargingPointFsm, kMachines> ocppchargingpointfsms =
    make_table(std::make_index_sequence<kMachines>{});

int cp_fsm_start(int cp, int lc, int slot) {
  if (cp < 0 || cp >= kChargingPoints || lc < 0 || lc >= kLogicalConnectors || slot < 0 ||
      slot >= kMachines) {
    LOGERR("no machine for %d-%d->%d", cp, lc, slot);
    return -1;
  }
  uint32_t packed = static_cast<uint32_t>(cp) << 24 | static_cast<uint32_t>(lc) << 16 |
                    static_cast<uint32_t>(slot);
  return rkh_cp_hk_start(std::span<OcppChargingPointFsm>(ocppchargingpointfsms), packed);
}

OcppChargingPointFsm *cp_fsm_of_slot(int slot) {
  if (slot < 0 || slot >= kMachines) {
    LOGERR("machine slot %d outside the table", slot);
    return nullptr;
  }
  OcppChargingPointFsm &m = ocppchargingpointfsms[static_cast<size_t>(slot)];
  if (!m.registered) {
    LOGERR("machine slot %d not started", slot);
    return nullptr;
  }
  return &m;
}

OcppChargingPointFsm *cp_fsm_get_ids(int slot, int *cp, int *lc, int *pkg) {
  OcppChargingPointFsm *m = cp_fsm_of_slot(slot);
  if (!m) return nullptr;
  if (cp) *cp = m->cp_index;
  if (lc) *lc = m->lconn_index;
  if (pkg) *pkg = m->connector;
  return m;
}

OcppChargingPointFsm *cp_fsm_of_timer(const void *field) {
  int i = 0, j = 0;
  if (cp_lc_of_field(field, &i, &j) != 0) {
    LOGERR("timer of no logical connector");
    return nullptr;
  }
  return cp_fsm_of_slot(cp_lc_fsm_index(i, j));
}

}  // namespace cp_fsm
