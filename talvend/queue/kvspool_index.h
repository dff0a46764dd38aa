// The per-process index of spool directories and the naming of data files,
// shared by the spool's writer, reader and emptiness test.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvend {

// The parts of a data file name "kv.<second>.<counter>-<series>.sp".
struct spool_name {
  std::uint64_t second = 0, counter = 0, series = 0;
};

// Parses a whole decimal number.
bool spool_parse_number(std::string_view s, std::uint64_t &out);
// The parts of a data file's name, nothing for a name of another form.
std::optional<spool_name> parse_spool_name(std::string_view path);
std::string_view spool_base_name(std::string_view path);
// An exclusive lock taken without waiting; false when it cannot be had.
bool spool_try_lock(int fd);
// The regular files of the directory whose names end in suffix. 0 or -1.
int spool_list_dir(const std::string &dir, std::string_view suffix, std::vector<std::string> &paths);
// Sorts data file paths in replay order.
void spool_sort_replay_order(std::vector<std::string> &paths);

// ---- Per-process index of each spool directory ----
//
// The data files of a directory in replay order, each flagged once it is known
// to be finished: it holds a frame, its mark lies at or after its last trailer
// and no writer holds it. A writer never reopens a file that holds a frame, so
// only a rewind can make such a file readable again, and a rewind in this
// process clears the flag. Readers and the emptiness test pass over finished
// files without opening them, so their cost does not grow with the number of
// consumed files.
//
// The listing is reused while the directory's modification time stays the
// same: writing a mark does not change it, creating, renaming or deleting a
// file does. It is reused only when that time already lay well in the past
// when the listing was taken, so a change within the same clock tick is never
// missed. When the listing is renewed, a finished file keeps its flag only
// if its inode, size and times are unchanged and were already a while old
// when it was flagged: a file that replaced it under the same name was
// written later, so its times differ. Indexes are keyed by the directory's
// path without trailing slashes.

struct spool_index_entry {
  std::string path;
  bool finished = false;
  ino_t ino = 0;  // identity of a finished file
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  bool settled = false;  // the times were old when flagged
  std::uint32_t mark = 0;  // its mark when flagged (0: not known)
};

struct spool_dir_index {
  std::vector<spool_index_entry> entries;  // replay order
  std::unordered_map<std::string, std::size_t> pos;
  std::size_t first_open = 0;  // every entry before it is finished
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  bool reusable = false;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point listed_at{};
};

// A listing is never reused for longer than this, whatever the directory's
// modification time says: on file systems with coarse time stamps a new
// file need not change it.
inline constexpr std::chrono::milliseconds spool_index_max_age{1000};

// The index of the directory, listed again when it may have changed (always
// when force). nullptr when the directory cannot be listed.
spool_dir_index *spool_index_refresh(const std::string &dir, bool force);
// True when the data file holds a frame, the mark lies at or after its last
// trailer (and within the file), and no writer holds it: nothing will be
// added to it. st gets the file's status.
bool spool_file_finished(int data_fd, std::uint32_t mark, struct stat &st);
// Flags entry i finished, with its mark when the caller knows it.
void spool_index_mark_finished(spool_dir_index &x, std::size_t i, const struct stat &st, std::uint32_t mark = 0);
// The data file named name in directory dir is readable again (a rewind):
// no index of this process, under whatever path, holds it finished.
void spool_index_unfinish(const std::string &dir, std::string_view name);

}  // namespace talvend
