// The package "renovad" (state word, schedule, feed and image address, the
// flag of a flash in progress) and the package manager's feed file
// /etc/opkg/opkg.conf, which follows the feed address.
#pragma once

#include "ucipkg.h"

#define UCI_RENOVAD_COMMON(X, P, S)                        \
  X(P, S, state, string, 0, "ready", 0)                    \
  X(P, S, request, string, 0, "0", 0)                      \
  X(P, S, publisher, string, 0, "renovad", 0)              \
  X(P, S, automagically, bool, 0, false, 0)                \
  X(P, S, auto_expr, string, 0, "0 0 0 * * *", 0)          \
  X(P, S, url, string, 0, "", 0)                           \
  X(P, S, user, string, 0, "", 0)                          \
  X(P, S, password, string, 0, "", 0)                      \
  X(P, S, proxy_url, string, 0, "", 0)                     \
  X(P, S, proxy_user, string, 0, "", 0)                    \
  X(P, S, proxy_password, string, 0, "", 0)

#define UCI_RENOVAD_OPKG(X, P, S)              \
  X(P, S, feeds_source, string, 0, "", 0)      \
  X(P, S, feeds_packages, string, 0, "Packages", 0)

#define UCI_RENOVAD_SYSUPGRADE(X, P, S)                      \
  X(P, S, sysupgrade_preserve_list, string, 0, "0", 0)       \
  X(P, S, booting_from_sysupgrade, bool, 0, false, 0)

struct uci_renovad_common {
  UCI_RENOVAD_COMMON(UCIPKG_FIELD, uci_renovad, common)
};
struct uci_renovad_opkg {
  UCI_RENOVAD_OPKG(UCIPKG_FIELD, uci_renovad, opkg)
};
struct uci_renovad_sysupgrade {
  UCI_RENOVAD_SYSUPGRADE(UCIPKG_FIELD, uci_renovad, sysupgrade)
};

UCI_RENOVAD_COMMON(UCIPKG_DECL_MODULE, uci_renovad, common)
UCI_RENOVAD_OPKG(UCIPKG_DECL_MODULE, uci_renovad, opkg)
UCI_RENOVAD_SYSUPGRADE(UCIPKG_DECL_MODULE, uci_renovad, sysupgrade)

// Creates the file when missing, loads the package and adds what is missing
// with its defaults. 0, or -1 when it cannot be loaded (the getters then
// give the defaults and the setters fail).
int uci_renovad_init();
// Saves and commits the package. 0 or -1.
int uci_renovad_commit();
void uci_renovad_free();

// Rewrites the feed file from feeds_source and url, or, for an address
// holding "korvrev", copies the factory feed file over it. 0 or -1.
int build_from_uci_opkg_conf();
// Reads feed name and address back from the feed file into the package.
// 0 or -1 (the package keeps its values).
int merge_source_and_url();
