#include "weekly_scheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log.h"
#include "util.h"
#include "whitelist.h"

namespace {

std::string schedule_path(const char *serial) {
  return whitelist_path(serial, "weekly_scheduler.ini");
}

}  // namespace

int weekly_scheduler_load_and_set(const char *serial, std::vector<long> *out) {
  std::string path = schedule_path(serial);
  FILE *fp = path.empty() ? nullptr : fopen(path.c_str(), "re");
  std::vector<long> numbers;
  if (fp) {
    long v;
    while (numbers.size() < kWeeklySchedulerNumbers && fscanf(fp, "%ld", &v) == 1)
      numbers.push_back(v);
    fclose(fp);
  }
  if (numbers.empty()) {
    LOGERR("Error reading weekly_scheduler.ini");
    return -1;
  }
  for (size_t i = 0; i + 1 < numbers.size(); i += 2)
    LOGINFO("[%d]%ld-%ld", static_cast<int>(i / 2), numbers[i], numbers[i + 1]);
  if (out) *out = std::move(numbers);
  return 0;
}

int weekly_scheduler_save(const char *serial, const std::vector<long> &numbers) {
  std::string path = schedule_path(serial);
  if (path.empty()) return -1;
  std::string text;
  size_t n = std::min<size_t>(numbers.size(), kWeeklySchedulerNumbers);
  for (size_t i = 0; i < n; i += 2) {
    if (i + 1 < n && numbers[i] == 0 && numbers[i + 1] == 0) break;
    text += std::to_string(numbers[i]) + "\n";
    if (i + 1 < n) text += std::to_string(numbers[i + 1]) + "\n";
  }
  if (write_file_atomic(path, text, 0644) != 0) {
    LOGERR("Error creatring/writing weekly_scheduler.ini");
    return -1;
  }
  return 0;
}
