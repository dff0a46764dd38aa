// Bounds of every download from a location that a central system or a feed
// names (firmware images, packages, package indexes): a size bound, so that
// no server fills the unit's RAM-backed /tmp, and a time bound without
// progress, so that a stalled server does not hold the update for good.
#pragma once

#include <cstdint>
#include <string>

namespace download {

// The largest file a unit takes: a whole image is flashed into the board's
// root-file-system volume (the largest image of a unit is well under
// 100 MiB); nothing larger can be installed, so nothing larger is fetched.
inline constexpr uint64_t kMaxBytes = 128ull << 20;
// Room left free in the target folder's file system for the rest of the
// station (on a unit /tmp is RAM: run-time packages, logs, spool).
inline constexpr uint64_t kMarginBytes = 16ull << 20;
// A download that moves fewer than kLowSpeedBytes a second for
// kStallSeconds is given up.
inline constexpr long kLowSpeedBytes = 1;
inline constexpr long kStallSeconds = 60;
inline constexpr long kStallSecondsMin = 2;

// The most a download into dir may write: the free space of dir's file
// system less kMarginBytes, at most kMaxBytes; 0 when there is no room (or
// dir cannot be examined).
uint64_t bound(const std::string &dir);

// kStallSeconds shortened by the process's STATION_TIME_SCALE, at least
// kStallSecondsMin (a test's short step time-outs stay the shorter bound).
long stall_seconds();

}  // namespace download
