// libFuzzer harness of the spool's frame reader: any bytes as a frame to
// decode, and as the content of a data file with any reader mark, read
// through a spool reader. Nothing may crash, hang or allocate beyond the
// bytes at hand.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "kvspool.h"

namespace {

std::string g_dir;

void put(const std::string &path, const void *p, size_t n) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  if (n && write(fd, p, n) != static_cast<ssize_t>(n)) abort();
  close(fd);
}

}  // namespace

namespace {

// Once per process (libFuzzer and the plain driver alike).
int init() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "spoolfuzzXXXXXX").string();
  if (!mkdtemp(tmpl.data())) abort();
  g_dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int once = init();
  (void)once;
  talvend::kv_set set;
  talvend::kv_set_decode(set, std::string_view(reinterpret_cast<const char *>(data), size));

  // First 4 bytes: the mark; the rest follows the data file's header.
  if (size < 4) return 0;
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directory(g_dir);
  std::string body = "KV+SPOOL";
  body.append(reinterpret_cast<const char *>(data + 4), size - 4);
  put(g_dir + "/kv.100.001-0.sp", body.data(), body.size());
  put(g_dir + "/kv.100.001-0.sr", data, 4);
  talvend::kv_spool_is_empty(g_dir);
  auto reader = talvend::kv_spoolreader_new(g_dir);
  if (!reader) return 0;
  for (int i = 0; i < 64 && talvend::kv_spool_read(*reader, set) == 1; ++i) {
  }
  talvend::kv_spool_ack(*reader);
  talvend::kv_spoolreader_rewind(*reader);
  return 0;
}
