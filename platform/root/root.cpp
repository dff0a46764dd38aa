#include "root.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

int set_clock(time_t t) {
  if (path("/") == "/") {
    struct timeval tv {};
    tv.tv_sec = t;
    return settimeofday(&tv, nullptr);
  }
  std::string dir = path("/var/run");
  mkdir(path("/var").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  int fd = open((dir + "/clock_set").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  std::string line = std::to_string(static_cast<long long>(t)) + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  int saved = errno;
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    errno = n < 0 ? saved : EIO;
    return -1;
  }
  return 0;
}

int uptime(long &seconds) {
  if (path("/") != "/") {
    FILE *f = std::fopen(path("/proc/uptime").c_str(), "re");
    if (f) {
      double up = -1;
      const int n = std::fscanf(f, "%lf", &up);
      std::fclose(f);
      if (n != 1 || up < 0 || up > 1e12) {
        errno = EINVAL;
        return -1;
      }
      seconds = static_cast<long>(up);
      return 0;
    }
  }
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return -1;
  seconds = info.uptime;
  return 0;
}

long peak_resident_kb() {
  if (path("/") != "/") {
    FILE *f = std::fopen(path("/proc/self/status").c_str(), "re");
    if (f) {
      char line[256];
      long kb = -1;
      while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
          kb = std::strtol(line + 6, nullptr, 10);
          break;
        }
      std::fclose(f);
      return kb;
    }
  }
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
  return ru.ru_maxrss;
}

}  // namespace station
