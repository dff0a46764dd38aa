// The single MQTT client: creation from the package, connection (plain or
// TLS), the drive from the event loop, provisioning, and the rebuild of the
// link after errors.
#pragma once

#include <string>

namespace skyrelay {

// Takes the folder /tmp/mqtt (its private twin when another user took it),
// then creates the client and starts its connection; while neither can be
// used the link waits and tries again every minute. 0, or -1 when the
// client could not be set up.
int mqtt_start();
int mqtt_init();
// Starts connecting (without blocking the loop); once connected the client
// is attached (mqtt_add_uloop). A failed attempt is followed by another 5 s
// later. 0, or -1 when it cannot start.
int mqtt_connect();
int mqtt_add_uloop();
void mqtt_cleanup();

// Publishes on the telemetry topic with QoS 1. 0 (mid set when given) or
// the library's error.
int mqtt_publish_text(const std::string &text, int *mid);

// A sample or pack could not be published: connected cleared, a sample
// stored 1 s later, a reconnection 5 s later.
void publication_failed();
// The registration could not be published: reconnect in 15 minutes.
void registration_failed();
// Arms the reconnection (a fresh client) after ms.
void reconnect_after(int64_t ms);

// Fields of a provisioning reply; false when it is not a JSON object.
bool parse_provisioning_reply(const std::string &text, std::string &status, std::string &type, std::string &value);

// Exit status the daemon ends with (255 when a client could not be created
// again).
int exit_status();

}  // namespace skyrelay
