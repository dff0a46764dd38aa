// The backend link's configuration package "talvend" (/etc/config/talvend):
// sections "healthcheck" and "internal", one cached value per option.
// Accessors uci_talvend_<section>_<option>_get/_set/_add, generated from
// uci_talvend.def (behaviour: ucipkg.h): set writes only a change, add
// always; both save, never commit; the cache changes only after the write
// and the save succeeded. A text longer than its option's store is refused.
// The file holds the central system's password: it is kept mode 0600.
#pragma once

#include <string>
#include <vector>

#include "ucipkg.h"
#include "uci_talvend.def"

struct uci_talvend_healthcheck {
  UCI_TALVEND_HEALTHCHECK(UCIPKG_FIELD, uci_talvend, healthcheck)
};
struct uci_talvend_internal {
  UCI_TALVEND_INTERNAL(UCIPKG_FIELD, uci_talvend, internal)
};

// Default of secc_leaf_subject_commonname: "ES*VSK*E" and the host name (at
// most 15 characters of it).
std::string uci_talvend_default_commonname();

// Creates the file when missing (mode 0600, also enforced on an existing
// file), loads the package and writes every missing option's default (not
// saved). 0, or -1 when it cannot be loaded ("/etc/config/talvend is missing
// or corrupt").
int uci_talvend_init();
// 0, or 1 when the package was not loaded; else the store's status.
int uci_talvend_save();
int uci_talvend_commit();
// The values of the list option internal.soap_allowed_peer (the
// addresses besides the central system's that may call the SOAP server);
// empty when it is absent. Read only: the option is never written.
std::vector<std::string> uci_talvend_internal_soap_allowed_peer_get();
// Frees the package and forgets every cached value (tests).
void uci_talvend_free();

UCI_TALVEND_HEALTHCHECK(UCIPKG_DECL_MODULE, uci_talvend, healthcheck)
UCI_TALVEND_INTERNAL(UCIPKG_DECL_MODULE, uci_talvend, internal)
