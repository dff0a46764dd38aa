// The connectors are known and the terminal confirmed: start the connector
// machines and the request machine. The machine stays here.
#include "cptable.h"
#include "events.h"
#include "log.h"
#include "paymerdfsm.h"
#include "paymerdlconnfsm.h"
#include "requestsfsm.h"

namespace paymerd::mainfsm {

namespace {
void entry_init_lconnectors(hsm::Machine &) {
  LOGINFO("%s\n", __func__);
  ChargingPointInfo &cp = charging_point_info;
  if (!cp.name.empty()) {
    LOGINFO("[%d] %s", 0, cp.name.c_str());
    for (int i = 0; i < cp.lconn_count; i++) {
      LOGINFO("\t%d-%d->%d", 0, i, i);
      lconnfsm::start_connector_machine(0, i, i);
    }
  }
  reqfsm::rkh_requestsfsm_start();
  lconnfsm::run_early_payments();
}

void exit_init_lconnectors(hsm::Machine &) { LOGINFO("%s\n", __func__); }
}  // namespace

constinit const hsm::State init_lconnectors = {
    .name = "init_lconnectors", .entry = entry_init_lconnectors, .exit = exit_init_lconnectors};

}  // namespace paymerd::mainfsm
