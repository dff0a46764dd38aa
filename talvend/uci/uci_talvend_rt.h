// The backend link's run-time package "talvend_rt" (/etc/config/talvend_rt):
// one section "internal" of values other programs read (start time, counts,
// link state, SIM identity, external address). Accessors
// uci_talvend_rt_internal_<option>_get/_set/_add (behaviour: ucipkg.h).
// The start-up commits it; afterwards the setters only save, and the package
// is committed again only when its saved delta passes
// uci_talvend_rt_commit_size bytes.
#pragma once

#include "ucipkg.h"
#include "uci_talvend_rt.def"

struct uci_talvend_rt_internal {
  UCI_TALVEND_RT_INTERNAL(UCIPKG_FIELD, uci_talvend_rt, internal)
};

inline constexpr long uci_talvend_rt_commit_size = 100000;

// Creates the file when missing, loads the package and writes the defaults
// of missing options (not saved). 0, or -1 ("/etc/config/talvend_rt is
// missing or corrupt").
int uci_talvend_rt_init();
int uci_talvend_rt_save();
int uci_talvend_rt_commit();
// Commits when the delta in the save directory is larger than
// uci_talvend_rt_commit_size ("commit rt file talvend_rt"). 1 committed, 0
// not needed, -1 when the delta's size cannot be read.
int uci_talvend_rt_commit_if_large();
void uci_talvend_rt_free();

UCI_TALVEND_RT_INTERNAL(UCIPKG_DECL_MODULE, uci_talvend_rt, internal)
