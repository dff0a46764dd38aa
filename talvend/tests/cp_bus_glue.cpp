// Gives the daemon record the test's bus connection (kept apart from the
// files that see the spool's namespace).
#include "talvend_global.h"

void cp_test_set_bus(bus::Context *ctx) { talvend.ubus = ctx; }
