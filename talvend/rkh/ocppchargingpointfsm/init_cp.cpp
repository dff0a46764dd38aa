#include "log.h"
#include "ocppchargingpointfsm.h"
#include "talvend_global.h"
#include "talvend_subscriptions.h"

namespace cp_fsm {

// Every machine starts here; the state restore and the idle states follow
// from it.
static void entry_init_cp(hsm::Machine &m) {
  auto &fsm = static_cast<OcppChargingPointFsm &>(m);
  LOGINFO("%s %d-%d->%d", __func__, fsm.cp_index, fsm.lconn_index, fsm.slot);
  if (talvend.ubus) talvend_subscribe_connector(*talvend.ubus, fsm.cp_index, fsm.lconn_index);
}

constinit const hsm::State init_cp = {
    .name = "init_cp",
    .entry = entry_init_cp,
};

}  // namespace cp_fsm
