// A charging point's run-time package "<serial>ort" in /tmp/.config (gone
// after a reboot): link state, pending firmware transfer and per logical
// connector its state word, measurements and transaction flags.
// Accessors: uci_chargingpoint_rt_common_<option>_get/_set/_add(ctx[, value])
// and uci_chargingpoint_rt_connector_<option>_get/_set/_add(ctx, slot[, value]),
// generated from chargingpoint_rt.def (behaviour: ucipkg.h), with
// uci_chargingpoint_rt_save / _commit / _free.
#pragma once

#include "chargingpoint_rt.def"
#include "ucipkg.h"

UCIPKG_DECLARE_SLOTTED(uci_chargingpoint_rt, UCI_CHARGINGPOINT_RT_COMMON, common,
                       UCI_CHARGINGPOINT_RT_CONNECTOR, connector)

// Size of the saved changes above which the package is committed.
constexpr long uci_chargingpoint_rt_commit_size = 100000;

// Creates the file (empty, when missing) and loads the package from
// /tmp/.config, writes the defaults of missing options and caches every
// option of "common" (not saved). nullptr when the name is not a valid
// package name or the package cannot be loaded.
uci_chargingpoint_rt_ctx *uci_chargingpoint_rt_init(const char *package);
// As uci_chargingpoint_add_connector.
int uci_chargingpoint_rt_add_connector(uci_chargingpoint_rt_ctx *ctx, const char *section);
// Save directory of the pending changes (a system path).
int uci_chargingpoint_rt_set_savedir(uci_chargingpoint_rt_ctx *ctx, const char *dir);
// Commits the package when its saved changes have grown past
// uci_chargingpoint_rt_commit_size bytes (logging "commit rt file <sn>").
// 1 committed, 0 not needed, -1 when the size cannot be read ("stat error
// on sn <sn>").
int uci_chargingpoint_rt_commit_if_large(uci_chargingpoint_rt_ctx *ctx, const char *sn);
