#include "talvendfsm.h"

#include "log.h"

namespace talvend_fsm {

static void talvendfsm_init(hsm::Machine &m) { LOGINFO("%s", m.name); }

TalvendFsm talvendfsm("talvendfsm", 0, init, talvendfsm_init);

bool talvendfsm_is_chasing() { return talvendfsm.current == &chasing_charging_points; }

}  // namespace talvend_fsm
