#include "root.h"

#include <unistd.h>

#include <cstdlib>

namespace station {

std::string root() {
  const char *r = std::getenv("STATION_ROOT");
  if (r == nullptr || *r == '\0') return "/";
  return r;
}

std::string path(std::string_view absolute) {
  if (absolute.empty() || absolute.front() != '/') return std::string(absolute);
  std::string r = root();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") return std::string(absolute);
  return r + std::string(absolute);
}

std::string hostname() {
  const char *h = std::getenv("STATION_HOSTNAME");
  if (h != nullptr && *h != '\0') return h;
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace station
