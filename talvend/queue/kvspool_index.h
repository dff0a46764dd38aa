// The per-process index of spool directories and the naming of data files,
// shared by the spool's writer, reader, statistics, emptiness test and
// attrition.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talvend {

struct kv_set;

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
// Opens the file name of the spool folder dir (a descriptor) as the
// folder rule allows: never through a link, only a regular file of root or
// this user that others cannot write to (a refused one said once on
// standard error, errno EPERM). flags as open(2). The descriptor or -1.
int spool_open_at(int dir, const std::string &name, int flags, unsigned mode = 0);
// Sorts data file paths in replay order.
void spool_sort_replay_order(std::vector<std::string> &paths);

// Replay order of a data file, from its name: names of the writer's form by
// second, counter and series; names of another form after them, by name.
struct spool_key {
  bool other = false;
  std::uint64_t second = 0, counter = 0, series = 0;
  std::string name;  // base name
  bool operator<(const spool_key &o) const;
};
spool_key spool_key_of(std::string_view path);

// ---- Per-process index of each spool directory ----
//
// What this process knows of the data files of a directory: each file's
// size, its reader mark on disk and its modification time, in replay order,
// with running sums for the statistics and the emptiness test. The spool's
// own writes, reads, acknowledgements, rewinds and deletions update it as
// they happen, so none of them lists the directory or looks at the files it
// is not working on: a message costs the same however many records the
// directory holds.
//
// Names that others create, rename or delete are reported by an inotify
// watch on the directory (one instance per process; a forked child makes its
// own): a new or replaced data file is examined when it appears. The
// directory is listed only when it is first used, when it was itself removed
// or replaced, and when the watch's queue overflowed. Without a watch it is
// listed again when its modification time moved since this process's own
// last change, and at least once a second (time stamps are coarse).
// A file's content changed by another process (a mark acknowledged, a frame
// appended to a file holding none yet) is seen when a reader opens the file;
// until then the index may count a record as unread that another process
// has consumed, never the other way round.

struct spool_entry {
  std::string path;            // the data file
  spool_key key;               // its place in replay order
  ino_t ino = 0;               // as the directory listing gives it
  std::uint64_t size = 0;      // bytes of the data file
  std::uint32_t mark = 8;      // the reader mark on disk
  bool mark_known = false;     // the mark file holds 4 bytes
  bool mark_checked = false;   // this process wrote or checked it: it lies at a frame boundary
  struct timespec mtime {};    // modification time of the data file
  int writers = 0;             // writers of this process holding it
  bool finished = false;       // consumed and closed to writers: readers pass it over
  // The identity of a finished file, checked when the directory is listed again.
  ino_t file_ino = 0;
  struct timespec ctime {};
  bool settled = false;        // its times were old when it was flagged
  // What attrition read of the unread records (their highest rank and their
  // actions), valid while the file's size and mark are the ones noted.
  bool ranked = false;
  std::uint64_t ranked_size = 0;
  std::uint32_t ranked_mark = 0;
  int rank = 0;
  std::vector<std::string> ranked_actions;
  // An unread frame: the mark lies before the last trailer.
  bool unread() const { return size > 8 + 4 && std::uint64_t{mark} + 4 < size; }
};

// Records kept in memory because the file system had no room for them
// (see kv_spool_hold): the end of the spool until they are written.
struct spool_held {
  std::string action;
  std::string frame;
};

struct spool_dir {
  std::string path;  // without trailing slashes
  // The folder itself, opened once with the checks of a folder this process
  // trusts (never a link where its own folder is shared, root's or this
  // user's, closed to others): every file of the spool is opened, made and
  // removed relative to it. Opened again only when the name no longer leads
  // to it (the folder was removed or replaced).
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};  // the directory's time after the last listing or own change
  std::chrono::steady_clock::time_point listed_at{};
  bool listing_due = true;
  std::map<spool_key, spool_entry> files;  // replay order
  std::set<spool_key> open;                // the files not finished, replay order
  // Sums over the files: unread ones; frame bytes and consumed frame bytes
  // (files whose mark is known); sizes.
  std::size_t unread = 0;
  std::uint64_t frame_bytes = 0, consumed_bytes = 0, bytes = 0;
  std::vector<spool_held> held;
  std::uint64_t held_bytes = 0;
  std::uint64_t listings = 0;  // directory listings so far
  int wd = -1;                 // its inotify watch

  spool_dir() = default;
  spool_dir(const spool_dir &) = delete;
  spool_dir &operator=(const spool_dir &) = delete;
  ~spool_dir();
};

// A listing is never kept for longer than this.
inline constexpr std::chrono::milliseconds spool_listing_max_age{1000};

// The index of the directory (listed again when it may have changed behind
// this process's back). nullptr when the directory cannot be listed or
// fails the checks (said once on standard error).
spool_dir *spool_dir_get(const std::string &dir);
// The inotify descriptor of the index, for an event loop to watch; -1 when
// there is none.
int spool_events_fd();
// Applies the names reported as come or gone.
void spool_events_take();
// While watching() says the event loop watches the descriptor, the reports
// are applied only by spool_events_take, which the loop runs when it is
// readable, and no look-up but the emptiness test reads them (a change by
// another process is then known from the next turn of the loop; an empty
// spool is cleaned out, so its test looks at once). Otherwise, and with nullptr (the
// default), every look-up applies them first.
void spool_events_from_loop(bool (*watching)());
// The index as it stands, without looking at the directory (nullptr when
// there is none yet).
spool_dir *spool_dir_find(const std::string &dir);
// The index of the directory, made empty when there is none yet, without
// looking at the directory.
spool_dir &spool_dir_slot(const std::string &dir);
// The directories with held records.
std::vector<std::string> spool_dirs_with_held();
// Notes the directory's time after this process changed its names.
void spool_dir_touched(spool_dir &d);
// The entry of a data file, nullptr when the index does not know it.
spool_entry *spool_dir_entry(spool_dir &d, std::string_view path);
// Adds or replaces the entry of a data file.
spool_entry &spool_dir_put(spool_dir &d, const spool_entry &e);
// Changes an entry and keeps the sums right.
template <class F>
void spool_dir_update(spool_dir &d, spool_entry &e, F change);
// Forgets the entry of a data file (deleted).
void spool_dir_erase(spool_dir &d, std::string_view path);
// Forgets everything known of the directory's files; listed again next time.
void spool_dir_forget(const std::string &dir);
// Flags a file finished (consumed, held by no writer: st is its status
// taken under its lock) with its mark.
void spool_dir_mark_finished(spool_dir &d, spool_entry &e, const struct stat &st, std::uint32_t mark);
// The data file named name in the directory dir is readable again from mark
// (a rewind): every index of this process that holds it, under whatever
// path its directory was named, takes the mark.
void spool_dir_rewound(const std::string &dir, std::string_view name, std::uint32_t mark);

// ---- internal ----
void spool_dir_account(spool_dir &d, const spool_entry &e, int sign);

template <class F>
void spool_dir_update(spool_dir &d, spool_entry &e, F change) {
  spool_dir_account(d, e, -1);
  change(e);
  spool_dir_account(d, e, +1);
}

}  // namespace talvend
