// Helpers of the spool tests: a temporary spool directory, records, and data
// files written by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kvspool.h"

namespace spooltest {

namespace fs = std::filesystem;

struct SpoolDir : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/kvspoolXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    talvend::kv_spool_set_dir_limit(1073741824);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string &name) const { return dir + "/" + name; }
  bool exists(const std::string &name) const { return fs::exists(path(name)); }

  // Names of the files in the directory ending in suffix, sorted.
  std::vector<std::string> files(const std::string &suffix) const {
    std::vector<std::string> out;
    for (auto &e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename();
      if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline talvend::kv_set record(const std::string &id, std::size_t pad = 0) {
  talvend::kv_set s;
  talvend::kv_add(s, "action", "/MeterValues");
  talvend::kv_add(s, "id", id);
  if (pad) talvend::kv_add(s, "pad", std::string(pad, 'p'));
  return s;
}

inline std::string frame_of(const talvend::kv_set &s) {
  std::string f;
  talvend::kv_set_encode(s, f);
  return f;
}

inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

inline void put_file(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// A data file of the given frames (raw bytes) with the trailer of the last
// one and its mark; the trailer is left out when trailer is false.
inline void put_data_file(const std::string &dir, const std::string &name,
                          const std::vector<std::string> &frames, uint32_t mark = 8,
                          bool trailer = true) {
  std::string bytes = "KV+SPOOL";
  for (auto &f : frames) bytes += f;
  if (trailer && !frames.empty()) bytes += le32(static_cast<uint32_t>(frames.back().size()));
  put_file(dir + "/" + name, bytes);
  std::string mark_name = name;
  mark_name.back() = 'r';
  put_file(dir + "/" + mark_name, le32(mark));
}

inline uint32_t mark_value(const std::string &path) {
  std::string s(4, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0xffffffff;
  ssize_t n = read(fd, s.data(), 4);
  close(fd);
  if (n != 4) return 0xffffffff;
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

inline int write_record(const std::string &dir, const talvend::kv_set &s) {
  auto w = talvend::kv_spoolwriter_new(dir);
  if (!w) return -1;
  return talvend::kv_spool_write(*w, s);
}

// The "id" of every remaining record, in replay order; acknowledged when ack.
inline std::vector<std::string> read_ids(const std::string &dir, bool ack = true) {
  std::vector<std::string> ids;
  auto r = talvend::kv_spoolreader_new(dir);
  if (!r) return ids;
  talvend::kv_set s;
  while (talvend::kv_spool_read(*r, s) == 1) {
    auto *p = talvend::kv_set_find(s, "id");
    ids.push_back(p ? p->value : "?");
  }
  if (ack) talvend::kv_spool_ack(*r);
  return ids;
}

}  // namespace spooltest
