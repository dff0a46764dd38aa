// What the files of the charge-point machine share: its header and the
// modules its states use.
#pragma once

#include <cstring>
#include <ctime>
#include <string>

#include "authorization.h"
#include "chargingpoint.h"
#include "history.h"
#include "log.h"
#include "ocppchargingpointfsm.h"
#include "onliner.h"
#include "queue.h"
#include "stop_reason.h"
#include "talvend_events.h"
#include "talvend_invokes.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "warnings.h"
#include "whitelist.h"
