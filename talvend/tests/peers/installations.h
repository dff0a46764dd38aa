// Bus descriptions (ubus-peer form) of the daemons around the backend link,
// for the installations the daemon tests discover: each charging point is
// its point object (serial) and one object per physical connector
// ("<serial>.<word>") answering get_logical_connector.
#pragma once

#include <string>
#include <vector>

namespace peers {

struct outlet {
  std::string object_word;   // "<serial>.<object_word>"
  std::string logical_word;  // its get_logical_connector answer; empty: no answer
};

// One charging point's objects (members of the "objects" array, no
// brackets): the point with set_configuration and the outlets.
std::string point(const std::string &serial, const std::vector<outlet> &outlets);
// The unit services: "cellmond" info, "renovad" get_configuration, "uci"
// get (release) of this unit and "<serial>/uci" of each remote serial.
std::string services(const std::vector<std::string> &remote_serials = {});
// "owsd.ubusproxy" list with one member per serial.
std::string owsd(const std::vector<std::string> &serials);
// A whole description of the objects, joined.
std::string description(const std::vector<std::string> &parts);

}  // namespace peers
