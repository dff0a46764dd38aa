#include "paymerdlconnfsm.h"

#include <span>

#include "cptable.h"
#include "log.h"
#include "uci_paymerd.h"

namespace paymerd::lconnfsm {

std::array<PaymerdLconnFsm, kMachines> paymerdlconnfsms;

namespace {
void paymerdlconnfsm_init(hsm::Machine &m) {
  LOGINFO("%s\n", "paymerdlconnfsm_init");
  auto &c = static_cast<PaymerdLconnFsm &>(m);
  c.preauth_amount = uci_paymerd_internal_pre_amount_get();
  c.final_cost = 0;
  c.state_index = 0;
}
}  // namespace

void paymerdlconnfsm_setup() {
  for (PaymerdLconnFsm &m : paymerdlconnfsms) {
    m.name = "paymerdlconnfsm";
    m.initial = &init_lconn;
    m.init = paymerdlconnfsm_init;
  }
}

int start_connector_machine(int cp, int lc, int slot) {
  uint32_t packed = (static_cast<uint32_t>(cp) << 24) | (static_cast<uint32_t>(lc) << 16) |
                    (static_cast<uint32_t>(slot) & 0xffff);
  return rkh_cp_hk_start(std::span<PaymerdLconnFsm>(paymerdlconnfsms), packed, kPrioBase);
}

static PaymerdLconnFsm *machine_of(int lc) {
  if (lc < 0) return nullptr;
  int slot = get_logical_connector_rkh_index(0, lc);
  if (slot < 0 || slot >= kMachines) return nullptr;
  PaymerdLconnFsm &m = paymerdlconnfsms[static_cast<size_t>(slot)];
  return m.registered ? &m : nullptr;
}

PaymerdLconnFsm *get_lconnfsm_by_physical_connector(const std::string &name) {
  int lc = -1, pc = -1;
  if (!find_physical_connector(0, name, lc, pc)) return nullptr;
  return machine_of(lc);
}

PaymerdLconnFsm *get_lconnfsm_by_event_name(const std::string &event) {
  int pc = 0;
  int lc = find_lconn_by_event_name(event, pc);
  PaymerdLconnFsm *m = machine_of(lc);
  if (!m) {
    LOGWARN("no connector machine for event %s, ignored\n", event.c_str());
    return nullptr;
  }
  m->pconn_index = pc;
  return m;
}

int get_lconnfsm_state_by_physical_connector(const std::string &name) {
  PaymerdLconnFsm *m = get_lconnfsm_by_physical_connector(name);
  return m ? m->state_index : -1;
}

}  // namespace paymerd::lconnfsm
