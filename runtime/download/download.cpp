#include "download.h"

#include <sys/statvfs.h>

#include "loop.h"

namespace download {

uint64_t bound(const std::string &dir) {
  struct statvfs vfs {};
  if (statvfs(dir.c_str(), &vfs) != 0) return 0;
  const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free_bytes <= kMarginBytes) return 0;
  const uint64_t room = free_bytes - kMarginBytes;
  return room < kMaxBytes ? room : kMaxBytes;
}

long stall_seconds() {
  const long s = kStallSeconds / static_cast<long>(loop::time_scale());
  return s < kStallSecondsMin ? kStallSecondsMin : s;
}

}  // namespace download
