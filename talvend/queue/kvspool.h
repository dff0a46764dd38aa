// The key-value spool: an on-disk queue of records in one directory.
//
// A record is a key-value set (ordered text pairs), stored as one "A(ss)"
// frame (tpl.h). Data files "kv.<second>.<counter>-<series>.sp" hold the
// header "KV+SPOOL", then frames, the last one followed by its length as a
// 32-bit little-endian trailer. Each data file has a reader mark ".sr": the
// 32-bit little-endian offset of its next unread frame (8 = nothing read).
// The optional "limits" file bounds the directory ("100k", "2M", "0" = no
// bound); attrition deletes the oldest files beyond it.
//
// A reader's mark on disk advances only when the consumer acknowledges what it
// read (kv_spool_ack); records read but not acknowledged are read again by the
// next reader, so an exit between reading and acknowledging loses nothing.
// What the process knows of a directory's files is kept in memory and updated
// by its own writes, reads and deletions (kvspool_index.h), so no operation
// lists the directory or opens a file it is not working on.
// Errors of this module go to standard error as fixed texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvend {

// An owned file descriptor, closed on destruction.
struct kv_fd {
  int fd = -1;
  kv_fd() = default;
  explicit kv_fd(int f) : fd(f) {}
  kv_fd(kv_fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  kv_fd &operator=(kv_fd &&o) noexcept;
  kv_fd(const kv_fd &) = delete;
  kv_fd &operator=(const kv_fd &) = delete;
  ~kv_fd();
  explicit operator bool() const { return fd >= 0; }
};

// ---- Key-value sets ----

struct kv_pair {
  std::string key;
  std::string value;
};

struct kv_set {
  std::vector<kv_pair> pairs;                       // in order of addition
  std::unordered_map<std::string, std::size_t> index;  // key -> position in pairs
  std::string frame;                                // the frame last read into the set
};

std::unique_ptr<kv_set> kv_set_alloc();
// Adds a copy of the pair at the end, or replaces the value of an existing
// key in place. An empty key is refused: -1; else 0.
int kv_add(kv_set &set, std::string_view key, std::string_view value);
// The pair with that key, or nullptr. Pointers stay valid until the next add or clear.
const kv_pair *kv_set_find(const kv_set &set, std::string_view key);
// The first pair for nullptr, else the pair after the given one; nullptr after the last.
const kv_pair *kv_set_next(const kv_set &set, const kv_pair *pair);
void kv_set_clear(kv_set &set);
void kv_set_free(std::unique_ptr<kv_set> &set);

// Encodes the set as one frame, pairs in set order. 0 or -1.
int kv_set_encode(const kv_set &set, std::string &frame);
// Clears the set and fills it from a frame. 0, or -1 when the frame does not
// decode (the set stays empty). Pairs without a key are passed over.
int kv_set_decode(kv_set &set, std::string_view frame);

// ---- Spool ----

inline constexpr std::string_view kv_spool_magic = "KV+SPOOL";

struct kv_spoolwriter {
  std::string dir;
  std::string path;  // current data file
  kv_fd fd;          // open and exclusively locked while the writer lives
  std::uint64_t size = 0;  // of the current data file
  std::uint64_t attrition_threshold = 0;
  // A file this writer lets go of (rolled over, or the writer freed) whose
  // every record is acknowledged is deleted (a writer kept across records).
  bool remove_consumed = false;
  kv_spoolwriter() = default;
  kv_spoolwriter(const kv_spoolwriter &) = delete;
  kv_spoolwriter &operator=(const kv_spoolwriter &) = delete;
  ~kv_spoolwriter();
};

struct kv_spool_file {
  std::string data_path;
  std::string mark_path;
  kv_fd data_fd;
  kv_fd mark_fd;        // locked while the reader knows the file
  std::uint32_t mark = 8;   // next frame to read
  std::uint32_t acked = 8;  // the mark on disk
  bool set_aside = false;   // a broken frame follows records still unacknowledged
};

// A reader opens data files lazily, in replay order, and only as far as the
// first one with an unread frame; files found consumed and closed to writers
// are remembered per process (kvspool_index.h), so a read costs the same
// however many files the directory holds. A reader may be kept open across
// reads: it sees records written after it was opened, in order.
struct kv_spoolreader {
  std::string dir;
  std::map<std::string, kv_spool_file> files;  // open files by data path, marks locked
  std::set<std::string> passed;  // files that could not be opened: tried again after a second
                                 // or when the directory changes
  std::chrono::steady_clock::time_point last_scan{};
  bool scan_due = false;         // list the directory again (after an error)
  std::uint64_t listing = 0;     // generation of the directory listing last seen
  std::string last_mark_path;    // mark of the file the last frame came from
  std::uint32_t last_frame = 8;  // where that frame starts
};

// A writer positioned for appending, or nullptr.
std::unique_ptr<kv_spoolwriter> kv_spoolwriter_new(const std::string &dir);
// Appends the set as one frame. 0, or -1 when the write failed.
int kv_spool_write(kv_spoolwriter &writer, const kv_set &set);
void kv_spoolwriter_free(std::unique_ptr<kv_spoolwriter> &writer);

// A reader, or nullptr when the directory cannot be listed.
std::unique_ptr<kv_spoolreader> kv_spoolreader_new(const std::string &dir);
// Fills the set with the next unread record: 1; 0 when there is none (set
// untouched); -1 on an error. Never waits. The record stays unread on disk
// until kv_spool_ack.
int kv_spool_read(kv_spoolreader &reader, kv_set &set);
// Marks every record this reader has read so far as consumed on disk. 0 or -1
// (then those records are read again).
int kv_spool_ack(kv_spoolreader &reader);
// The same, and a data file whose every record is then acknowledged and that
// no writer holds is deleted with its mark in place of having its mark
// written: acknowledged records do not pile up on disk.
int kv_spool_ack_and_remove(kv_spoolreader &reader);
// Makes the last record read unread again: the mark of its data file goes
// back to where that record starts (or stays where it is when it lies
// before it). The backend link writes one record per file, so this is the
// file's first frame. 0 (also when nothing was read), or -1 when the mark
// cannot be written; the record then stays as readable as it was.
int kv_spoolreader_rewind(kv_spoolreader &reader);
void kv_spoolreader_free(std::unique_ptr<kv_spoolreader> &reader);

// Consumed percentage and total bytes of frames. 0, or -1 when the directory
// cannot be listed.
int kv_spool_stats(const std::string &dir, int &pct_consumed, std::uint64_t &total);
// 1 when no data file holds an unread frame, else 0.
int kv_spool_is_empty(const std::string &dir);
// Deletes data files, not held by a writer and consumed ones first, oldest
// first, until the directory is below its limit; the file spare (a path as
// the writer names it) is kept. 0, or -1 when it cannot be listed.
// With an attrition policy for the directory, files with unread records go
// by the rank of those records (the highest in a file), lowest first and
// oldest first within a rank.
int sp_attrition(const std::string &dir, const std::string &spare = {});

// How attrition weighs the unread records of a directory.
struct kv_attrition_policy {
  // The rank of one record: lower ranks go first.
  int (*rank)(const kv_set &set) = nullptr;
  // Files holding a record of this rank or above are kept beyond the
  // directory limit, as long as the directory stays below keep_factor
  // times it; past that they go too, oldest first.
  int keep_rank = 0;
  std::uint64_t keep_factor = 1;
  // Called once per attrition that deleted unread records, with their
  // actions in the order deleted; kept_dropped is true when records of the
  // keep rank were among them.
  void (*dropped)(const std::string &dir, const std::vector<std::string> &actions, bool kept_dropped) = nullptr;
};
// Sets (or, with a policy without rank, removes) the directory's policy.
void kv_spool_set_attrition_policy(const std::string &dir, const kv_attrition_policy &policy);

// Deletes the directory's files whose names begin with "kv" (data files and
// marks; the "limits" file stays) and drops its held records.
void kv_spool_remove_files(const std::string &dir);

// ---- A full file system ----

// Keeps a record that could not be written in memory, at the end of the
// directory's spool: the emptiness test counts it, a reader that finds
// nothing else unread writes it first, and kv_spool_write_held writes the
// held records in order. The caller writes nothing else into the directory
// while records are held (order). 0, or -1 when the set does not encode.
int kv_spool_hold(const std::string &dir, const kv_set &set);
// The number of records held for the directory, and their bytes.
std::size_t kv_spool_held(const std::string &dir, std::uint64_t *bytes = nullptr);
// The actions of the held records, oldest first.
std::vector<std::string> kv_spool_held_actions(const std::string &dir);
// Drops the held record at position i (0 the oldest). 0, or -1 when there is none.
int kv_spool_drop_held(const std::string &dir, std::size_t i);
// Writes the held records, oldest first, until one cannot be written; the
// number still held.
std::size_t kv_spool_write_held(const std::string &dir);
// The directories with held records.
std::vector<std::string> kv_spool_held_dirs();
// Makes room on a full file system: deletes every consumed data file, then
// the oldest data file (by modification time) whose unread records all
// satisfy droppable and that no reader or writer holds. The actions of the
// records deleted are appended to dropped. 1 when a data file with records
// was deleted, 0 when there is none left to delete.
int kv_spool_make_room(const std::string &dir, bool (*droppable)(const kv_set &), std::vector<std::string> &dropped);

// Reads the directory's "limits" file into the process-wide limits; returns
// the per-file limit.
std::int64_t kv_spool_read_limits(const std::string &dir);
// Sets the process-wide directory limit (per-file limit: a tenth of it).
void kv_spool_set_dir_limit(std::int64_t bytes);
std::int64_t kv_spool_dir_limit();
std::int64_t kv_spool_file_limit();

// Replay order of two data files: true when a comes before b.
bool spool_sort(std::string_view a, std::string_view b);

}  // namespace talvend
