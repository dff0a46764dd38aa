// A charging point's configuration package "<serial>o" in /etc/config:
// its identity and settings ("common") and per logical connector the
// session state that survives a restart (numbered sections 1 to 3).
// Accessors: uci_chargingpoint_common_<option>_get/_set/_add(ctx[, value])
// and uci_chargingpoint_connector_<option>_get/_set/_add(ctx, slot[, value]),
// generated from chargingpoint.def (behaviour: ucipkg.h), with
// uci_chargingpoint_save / _commit / _free.
#pragma once

#include "chargingpoint.def"
#include "ucipkg.h"

UCIPKG_DECLARE_SLOTTED(uci_chargingpoint, UCI_CHARGINGPOINT_COMMON, common,
                       UCI_CHARGINGPOINT_CONNECTOR, connector)

// Creates (empty, when missing) and loads the package, writes the defaults
// of missing options and caches every option of "common". nullptr when the
// name is not a valid package name or the package cannot be loaded.
uci_chargingpoint_ctx *uci_chargingpoint_init(const char *package);
// Creates or loads a connector section in the first free slot and saves the
// package. The slot (1 to 3), or -1 when every slot is taken.
int uci_chargingpoint_add_connector(uci_chargingpoint_ctx *ctx, const char *section);
