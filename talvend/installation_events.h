// The callbacks of the unit's and the installation's events: the network,
// card reads of two-outlet units, charging points reconnecting or appearing
// on the bus, mains failures, the display's connector choice and the
// progress of software updates.
#pragma once

#include "loop.h"

// Installs the callbacks in the table of subscriptions.
void installation_events_install();
// The reconnect check of a charging point that reconnected.
void connected_update_info_cb(loop::Timeout &t);
