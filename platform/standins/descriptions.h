// The descriptions of the stand-ins, built into the program from
// descriptions/<daemon>.json.
#pragma once

#include <string>

namespace standins {

// The description of a daemon, or nullptr when there is none.
const char *description(const std::string &daemon);

}  // namespace standins
