#include "root.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
extern "C" void __sanitizer_purge_allocator(void);
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

namespace {

// What $STATION_WALL_CLOCK said when last read.
struct WallClock {
  std::string text;  // the variable's value
  bool valid = false;
  bool runs = false;
  time_t start = 0;
  struct timespec since {};  // monotonic time at the first read
};

// "at|from YYYY-MM-DD hh:mm:ss" in local time, or false.
bool parse_wall_clock(const std::string &text, WallClock &c) {
  char mode[5] = {};
  struct tm tm {};
  int used = -1;
  if (std::sscanf(text.c_str(), "%4s %4d-%2d-%2d %2d:%2d:%2d%n", mode, &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) != 7 ||
      used != static_cast<int>(text.size()))
    return false;
  if (std::strcmp(mode, "at") != 0 && std::strcmp(mode, "from") != 0) return false;
  if (tm.tm_year < 1970 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 59)
    return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const struct tm asked = tm;
  time_t t = mktime(&tm);
  // mktime() carries a day past the month's end into the next month.
  if (t == static_cast<time_t>(-1) || tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) return false;
  c.runs = mode[0] == 'f';
  c.start = t;
  return true;
}

}  // namespace

int64_t now_ms() {
  const char *v = std::getenv("STATION_WALL_CLOCK");
  struct timespec real {};
  if (v == nullptr || *v == '\0') {
    clock_gettime(CLOCK_REALTIME, &real);
    return static_cast<int64_t>(real.tv_sec) * 1000 + real.tv_nsec / 1000000;
  }
  static std::mutex mutex;
  static WallClock wall;
  std::lock_guard<std::mutex> lock(mutex);
  if (wall.text != v) {
    wall.text = v;
    wall.valid = parse_wall_clock(wall.text, wall);
    clock_gettime(CLOCK_MONOTONIC, &wall.since);
    if (!wall.valid)
      std::fprintf(stderr, "STATION_WALL_CLOCK \"%s\" is not \"at|from YYYY-MM-DD hh:mm:ss\": real clock used\n",
                   wall.text.c_str());
  }
  if (!wall.valid) {
    clock_gettime(CLOCK_REALTIME, &real);
    return static_cast<int64_t>(real.tv_sec) * 1000 + real.tv_nsec / 1000000;
  }
  const int64_t start = static_cast<int64_t>(wall.start) * 1000;
  if (!wall.runs) return start;
  struct timespec mono {};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  long long ns = (mono.tv_sec - wall.since.tv_sec) * 1000000000LL + (mono.tv_nsec - wall.since.tv_nsec);
  return start + ns / 1000000LL;
}

time_t now() { return static_cast<time_t>(now_ms() / 1000); }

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

void give_back_memory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace station
