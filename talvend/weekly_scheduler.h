// A charging point's weekly schedule file,
// /home/talvend/offline/<serial>/weekly_scheduler.ini: up to 64 signed
// numbers, one per line, forming start/end pairs.
#pragma once

#include <vector>

inline constexpr int kWeeklySchedulerNumbers = 64;

// Reads the file and logs each pair; the numbers go to out when given.
// -1 when the file cannot be opened or holds no number, else 0.
int weekly_scheduler_load_and_set(const char *serial, std::vector<long> *out = nullptr);
// Writes the numbers one per line (atomically), stopping at the first pair
// of two zeros or after 64 numbers. -1 when the file cannot be written.
int weekly_scheduler_save(const char *serial, const std::vector<long> &numbers);
