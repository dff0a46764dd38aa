// A package owned by one module, declared the way the daemons' own packages
// are: one list per section, static cache, accessors without a context.
#pragma once

#include "ucipkg.h"

#define UCI_SAMPLE_HEALTHCHECK(X, P, S) X(P, S, max_megabytes_mem, int, 0, 40, 0)

#define UCI_SAMPLE_INTERNAL(X, P, S)                                     \
  X(P, S, enabled, u8, 0, 1, 0)                                          \
  X(P, S, backend_url, string, 640, "ws:", 0)                            \
  X(P, S, heartbeat_interval, u16, 0, 900, 0)                            \
  X(P, S, gzip_enabled, bool, 0, false, 0)                               \
  X(P, S, mode3_costperkwh, float, 0, -1, 0)

struct uci_sample_healthcheck {
  UCI_SAMPLE_HEALTHCHECK(UCIPKG_FIELD, uci_sample, healthcheck)
};
struct uci_sample_internal {
  UCI_SAMPLE_INTERNAL(UCIPKG_FIELD, uci_sample, internal)
};

// 0, or -1 when the package cannot be loaded.
int uci_sample_init();
int uci_sample_commit();
void uci_sample_free();

UCI_SAMPLE_HEALTHCHECK(UCIPKG_DECL_MODULE, uci_sample, healthcheck)
UCI_SAMPLE_INTERNAL(UCIPKG_DECL_MODULE, uci_sample, internal)
