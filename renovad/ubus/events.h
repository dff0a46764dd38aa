// Bus traffic of renovad's machine: the progress events it sends, the
// request events it handles (for the unit and, on plant controllers, for
// every discovered charging point) and the discovery of those points.
#pragma once

#include <string>
#include <vector>

#include "bus.h"

namespace renovad {

inline constexpr size_t kMaxChargingPoints = 30;

// The connection every event goes through.
void events_init(bus::Context &ctx);
bus::Context *ubus();

// "<publisher>.downloading" {version}, and so on.
void send_downloading(const char *version);
void send_download(const char *status);
void send_installing();
void send_installed(const char *status);
void send_verifying();
void send_verified(const char *status);
void send_warning(bool on);

// Runs the request that came while an update ran, now that the machine is
// ready again (from the next loop turn); nothing when none waits.
void replay_waiting_request();

// True for a plant controller's host name (0T4..., 0T3...).
bool is_plant_controller(const std::string &host);
// Subscribes the five request events for the host name (and on plant
// controllers "ubus.object.add"). Failures are logged.
void subscribe_requests(const std::string &host);
// Looks up the charging points on the bus and subscribes their requests.
void discover_chargingpoints();
const std::vector<std::string> &charging_points();

}  // namespace renovad
