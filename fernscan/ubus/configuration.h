// The configuration methods of the connector objects and the methods of the
// point object of a polled charging point.
#pragma once

#include <string>
#include <vector>

#include "bus.h"

namespace fernscan {

// set_configuration and get_configuration of a logical or combined object.
bus::Method connector_set_configuration(const std::string &object);
bus::Method connector_get_configuration(const std::string &object);
// The four methods of the point object.
std::vector<bus::Method> point_methods(const std::string &serial);

// The 2-letter code of a language index ("unknown" above 7), and the index
// of a code (0 when unknown).
const char *language_code(int index);
int language_index(const char *code);

}  // namespace fernscan
