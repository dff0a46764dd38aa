// The callbacks of the connector events: what the controllers, meters and
// payment daemons publish about an outlet becomes the run-time and session
// records of its logical connector, signals of its charge-point machine and
// StatusNotification and DataTransfer messages.
#pragma once

#include <string>

#include "bus.h"
#include "ocppchargingpointfsm.h"

// The address of a logical connector named by an event.
struct lc_address {
  int cp = -1;
  int lc = -1;
  int slot = -1;
  int pkg = -1;   // connector section of the point's packages (lc + 1)
  int side = -1;  // physical side (event_path_to_pc)
  cp_fsm::Fsm *m = nullptr;
};

// "<serial>.<connector>.<word>": the logical connector of that name. The
// serial is the text before the first dot when it is a serial number; the
// connector name runs to the first dot from position 13 on. True with a
// machine.
bool event_path_to_lc(const std::string &event, lc_address &a);
// The same for the name of a physical connector; a is left as it was when
// none matches.
bool event_path_to_pc(const std::string &event, lc_address &a);

// Installs the callbacks in the table of subscriptions.
void connector_events_install();

void illegal_vehicle_sensor_cb(loop::Timeout &t);
