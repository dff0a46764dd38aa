// The unit's model code: the first two characters of its serial number, the
// host name (internal to the module).
#pragma once

#include <string>
#include <string_view>

#include "root.h"

namespace serialnumber_detail {

// True when serial begins with the two-character model code.
inline bool model_is(std::string_view serial, std::string_view model) {
  return serial.size() >= 2 && serial.substr(0, 2) == model;
}

// The host name, read afresh on every call, as a 24-byte buffer holds it
// (at most 23 characters).
inline std::string host() {
  std::string h = station::hostname();
  if (h.size() > 23) h.resize(23);
  return h;
}

inline bool host_model_is(std::string_view model) { return model_is(host(), model); }

}  // namespace serialnumber_detail
