// Calls into the connector objects of the unit.
#pragma once

#include <string>

namespace paymerd {

// `get_logical_connector` (400 ms, up to 4 calls while it times out): the
// connector word, or "" when the object is not a physical connector.
std::string invoke_get_logical_connector(const std::string &object);
// `get_plugged` (200 ms): 1, 0, or -1 when the call failed.
int invoke_get_plugged(const std::string &object);
// `set_configuration` on a new logical connector (400 ms).
void invoke_set_configuration(const std::string &object);
// `get_fsm` (200 ms): the state word, "" when the call failed.
std::string invoke_get_fsm(const std::string &object);

}  // namespace paymerd
