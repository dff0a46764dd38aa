// State external_smartcharging of quelmardfsm.
#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"

namespace quelmard {

static void entry_external_smartcharging(hsm::Machine &) { LOGWARN("entry external_smartcharging"); }
static void exit_external_smartcharging(hsm::Machine &) { LOGWARN("exit external_smartcharging"); }
constinit const hsm::State external_smartcharging = {.name = "external_smartcharging",
                                                     .entry = entry_external_smartcharging,
                                                     .exit = exit_external_smartcharging};

}  // namespace quelmard
