// The daemon's bus connection for the machine's files, which also see the
// spool's namespace of the same name as the daemon record.
#include "ocppchargingpointfsm.h"
#include "talvend_global.h"

namespace cp_fsm {

bus::Context *cp_bus() { return talvend.ubus; }

}  // namespace cp_fsm
