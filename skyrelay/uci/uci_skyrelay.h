// Package "skyrelay" (sections device and samples), the one option of the
// backend link's package that the registration reports, and the defaults of
// the geolocation service's package "placefixd".
#pragma once

#include <string>

#include "ucipkg.h"

// Build-time defaults: the broker, the provisioning credentials and the
// geolocation token are settings with these values unless configured.
#ifndef SKYRELAY_DEFAULT_HOST
#define SKYRELAY_DEFAULT_HOST "mqtt.nimbrel.example"
#endif
#ifndef SKYRELAY_PROVISION_KEY
#define SKYRELAY_PROVISION_KEY "k7mzq2wvx9ltb4ncr8pd"
#endif
#ifndef SKYRELAY_PROVISION_SECRET
#define SKYRELAY_PROVISION_SECRET "tr5bw8xkm3pvq6zla2hy"
#endif
#ifndef PLACEFIXD_DEFAULT_TOKEN
#define PLACEFIXD_DEFAULT_TOKEN "b9c41d7f30a6e2"
#endif

#define UCI_SKYRELAY_DEVICE(X, P, S)                                   \
  X(P, S, name, string, 0, "hostname", 0)                              \
  X(P, S, master, bool, 0, false, 0)                                   \
  X(P, S, lite, bool, 0, true, 0)                                      \
  X(P, S, client_id, string, 0, "none", 0)                             \
  X(P, S, host, string, 0, SKYRELAY_DEFAULT_HOST, 0)                   \
  X(P, S, port, int, 0, 1882, 0)                                       \
  X(P, S, version_protocol, string, 0, "", 0)                          \
  X(P, S, default_topic, string, 0, "v1/devices/mqtt/telemetry", 0)    \
  X(P, S, user, string, 0, "provision", ucipkg::F_NOLOAD)              \
  X(P, S, password, string, 0, "", 0)                                  \
  X(P, S, ca_certificate, string, 0, "", 0)                            \
  X(P, S, client_certificate, string, 0, "", 0)                        \
  X(P, S, client_privatekey, string, 0, "", 0)                         \
  X(P, S, provision_key, string, 0, SKYRELAY_PROVISION_KEY, 0)         \
  X(P, S, provision_secret, string, 0, SKYRELAY_PROVISION_SECRET, 0)

#define UCI_SKYRELAY_SAMPLES(X, P, S)         \
  X(P, S, sample_period, int, 0, 60, 0)       \
  X(P, S, max_days, int, 0, 2, 0)

struct uci_skyrelay_device {
  UCI_SKYRELAY_DEVICE(UCIPKG_FIELD, uci_skyrelay, device)
};
struct uci_skyrelay_samples {
  UCI_SKYRELAY_SAMPLES(UCIPKG_FIELD, uci_skyrelay, samples)
};

// Creates the file (mode 0600: it holds the access token) when missing,
// loads the package, adds missing options with their defaults and commits.
// A missing user also starts provisioning. 0, or -1 when it cannot be loaded.
int uci_skyrelay_init();
int uci_skyrelay_commit();
void uci_skyrelay_free();

UCI_SKYRELAY_DEVICE(UCIPKG_DECL_MODULE, uci_skyrelay, device)
UCI_SKYRELAY_SAMPLES(UCIPKG_DECL_MODULE, uci_skyrelay, samples)

// The backend link's package, read only: backend_url of section internal
// ("" when missing). The package is never written.
int uci_talvend_init();
const char *uci_talvend_internal_backend_url_get();

// The geolocation service's package: missing options get their defaults and
// the package is committed. 0, or -1 when it cannot be loaded.
int uci_placefixd_init();
