// A charging point's configuration package "<serial>o" in /etc/config:
// its identity and settings ("common") and per logical connector the
// session state that survives a restart (numbered sections 1 to 3).
// Accessors: uci_chargingpoint_common_<option>_get/_set/_add(ctx[, value])
// and uci_chargingpoint_connector_<option>_get/_set/_add(ctx, slot[, value]),
// generated from chargingpoint.def (behaviour: ucipkg.h).
#pragma once

#include "chargingpoint.def"
#include "ucipkg.h"

struct uci_chargingpoint_common {
  UCI_CHARGINGPOINT_COMMON(UCIPKG_FIELD, uci_chargingpoint, common)
};
struct uci_chargingpoint_connector {
  UCI_CHARGINGPOINT_CONNECTOR(UCIPKG_FIELD, uci_chargingpoint, connector)
};
struct uci_chargingpoint_ctx
    : ucipkg::slotted_ctx<uci_chargingpoint_common, uci_chargingpoint_connector> {};

// Creates (empty, when missing) and loads the package, writes the defaults
// of missing options and caches every option of "common". nullptr when the
// name is not a valid package name or the package cannot be loaded.
uci_chargingpoint_ctx *uci_chargingpoint_init(const char *package);
// Creates or loads a connector section in the first free slot and saves the
// package. The slot (1 to 3), or -1 when every slot is taken.
int uci_chargingpoint_add_connector(uci_chargingpoint_ctx *ctx, const char *section);
int uci_chargingpoint_save(uci_chargingpoint_ctx *ctx);
int uci_chargingpoint_commit(uci_chargingpoint_ctx *ctx);
void uci_chargingpoint_free(uci_chargingpoint_ctx *ctx);

UCI_CHARGINGPOINT_COMMON(UCIPKG_DECL_FIXED, uci_chargingpoint, common)
UCI_CHARGINGPOINT_CONNECTOR(UCIPKG_DECL_SLOT, uci_chargingpoint, connector)
