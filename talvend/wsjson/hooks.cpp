// The daemon's start and end of the OCPP-J transport.
#include "chargingpoint.h"
#include "log.h"
#include "uci_talvend_rt.h"
#include "wsjson.h"

// Declared in talvend.h, whose daemon context cannot share a unit with the
// spool's namespace.
void talvend_transport_start();
void talvend_transport_teardown();

void talvend_transport_start() {
  if (!ws_io_is_json_backend()) return;
  ws_io_init();
  int n = uci_talvend_rt_internal_chargingpoints_get();
  for (int i = 0; i < n && i < kChargingPoints; ++i)
    if (!cp_serial(i).empty()) ws_io_open(i);
}

void talvend_transport_teardown() { ws_io_teardown(); }
