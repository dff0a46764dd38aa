// Root prefix and host name of the unit.
//
// Every absolute path the daemons use goes through station_path(), so a test
// or the simulated station can run under its own directory (STATION_ROOT)
// without touching the machine's /etc or /tmp. The host name is the unit's
// serial number; STATION_HOSTNAME overrides gethostname().
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace station {

// The root prefix: $STATION_ROOT, or "/" when unset or empty.
std::string root();

// Maps an absolute system path ("/etc/config") under the root prefix.
// A relative path is returned unchanged.
std::string path(std::string_view absolute);

// The unit's host name: $STATION_HOSTNAME when set, else gethostname().
std::string hostname();

// Sets the system clock to t (seconds since the epoch). Under a root prefix
// other than "/" (tests, the simulated station) the machine's clock is left
// alone and the time is appended as one decimal line to
// <root>/var/run/clock_set instead. 0, or -1 with errno set.
int set_clock(time_t t);

// The wall clock the daemons reckon their calendar by (daily statistics,
// time-of-day rules): time(nullptr), unless $STATION_WALL_CLOCK sets it for
// a test, in local time (TZ):
//   "at YYYY-MM-DD hh:mm:ss"    stands still at that instant;
//   "from YYYY-MM-DD hh:mm:ss"  starts at that instant when first read in
//                               this process and runs on with the
//                               monotonic clock.
// Any other value is reported once on standard error and the real clock is
// used. The variable is read on every call.
time_t now();
// The same clock in milliseconds since the epoch, so that a timer can land
// on the second a calendar moment falls in.
int64_t now_ms();

// Seconds since the machine started. Under a root prefix other than "/" a
// file <root>/proc/uptime (the kernel's format: seconds first) gives the
// time instead, so a test can start a daemon "just after boot"; without
// that file, and under "/", the kernel's figure. 0, or -1 with errno set.
int uptime(long &seconds);

// Peak resident memory of this process in kilobytes (getrusage), or -1.
// Under a root prefix other than "/" a file <root>/proc/self/status with a
// "VmHWM:" line gives the figure instead, so a test can set it.
long peak_resident_kb();

// Hands the memory this process has freed back to the system (the heap's
// free pages; under AddressSanitizer its allocator's caches), so that it
// shrinks back towards its idle size after a burst. Walks the heap: for
// after a burst, not for every free.
void give_back_memory();

}  // namespace station
