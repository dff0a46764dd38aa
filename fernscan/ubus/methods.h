// The methods of the poller's bus objects.
#pragma once

#include <string>
#include <vector>

#include "bus.h"

namespace fernscan {

// Methods of the daemon object "fernscan".
std::vector<bus::Method> daemon_methods();
// Methods of a connector object of the given type ("logicalconn_object",
// "physicalconn_object", "plconn_object") and name.
std::vector<bus::Method> connector_methods(const std::string &name, const std::string &type);

}  // namespace fernscan
