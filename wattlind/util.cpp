#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filewriter.h"
#include "hwutil.h"
#include "log.h"
#include "root.h"
#include "wattlind.h"

int64_t get_unix_timestamp() {
  int64_t now = static_cast<int64_t>(time(nullptr));
  LOGINFO("%ld seconds since epoch", static_cast<long>(now));
  return now;
}

int16_t get_time_offset_minutes() {
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  auto offset = static_cast<int16_t>(lt.tm_gmtoff / 60);
  LOGINFO("offset %hd", offset);
  return offset;
}

namespace {
bool write_all(int fd, const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int write_bytes(const char *path, const void *data, size_t len, bool append) {
  std::string full = station::path(path);
  // A file replaced whole goes through the one writer (its names sit in
  // /tmp); a link planted under the name refuses it, as before.
  struct stat st {};
  if (!append) {
    if (!(::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) &&
        ::write_file_atomic(full, std::string(static_cast<const char *>(data), len), 0644) == 0)
      return 1;
    LOGWARN("file %s can't be opened", path);
    return 0;
  }
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0644);
  if (fd < 0) {
    LOGWARN("file %s can't be opened", path);
    return 0;
  }
  bool ok = write_all(fd, data, len);
  ::close(fd);
  if (!ok) LOGWARN("file %s: short write", path);
  return ok ? 1 : 0;
}
}  // namespace

int write_char_to_file(const char *path, const std::string &text, const char *mode) {
  bool append = mode && mode[0] == 'a';
  return write_bytes(path, text.data(), text.size(), append);
}

int write_char_to_binary_file(const char *path, const std::vector<uint8_t> &bytes) {
  return write_bytes(path, bytes.data(), bytes.size(), false);
}

int write_file_atomic(const char *path, const std::string &text) {
  if (::write_file_atomic(station::path(path), text, 0644) == 0) return 1;
  LOGWARN("file %s can't be opened", path);
  return 0;
}

void hexdump(const uint8_t *bytes, size_t len) {
  for (size_t i = 0; i < len; ++i) LOGINFO("%02x", bytes[i]);
}

void hexdump16(const uint16_t *regs, size_t count) {
  for (size_t i = 0; i < count; ++i) LOGINFO("%04x", regs[i]);
}

std::string charBuffer2hexString(const uint8_t *bytes, size_t len) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  LOGDEBUG("charBuffer2hexString %s", out.c_str());
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

std::vector<uint8_t> hexString2charBuffer(const std::string &text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(hex_digit_value(text[i]) << 4 | hex_digit_value(text[i + 1])));
  return out;
}

void trim_spaces(std::string &text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
}

int split_event_object_name(const std::string &name, std::string &serial, std::string &connector) {
  if (name.rfind("wattlind", 0) == 0) return -1;
  size_t dot = name.find('.');
  if (dot == std::string::npos) return -1;
  serial = name.substr(0, dot);
  if (name.size() > 13) {
    size_t next = name.find('.', 13);
    if (next != std::string::npos && next > dot) connector = name.substr(dot + 1, next - dot - 1);
  }
  return 0;
}

void powermeter_csv_log(int slot, const wattmeter_data &d) {
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &lt);
  char line[192];
  snprintf(line, sizeof line, "%s,%i,%i,%f,%i,%i\n", stamp, slot, d.v_dc,
           static_cast<double>(d.c_dc), d.power, d.energy);
  std::string full = station::path("/root/zefra60_watt_data_log.csv");
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line, strlen(line));
  ::close(fd);
}

int32_t sat32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t float_to_i32(double v) {
  if (v != v) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int64_t elapsed_ms(const struct timespec &start, const struct timespec &end) {
  struct timespec d {};
  timespec_diff(&start, &end, &d);
  return timespec_to_ms(&d);
}

struct timespec wall_now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}
