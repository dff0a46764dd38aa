// Authorization lists: the local list sent by the central system, the
// authorization cache and one reservation list per logical connector.
//
// A list is a tree of idTags: an idTag's children are the idTags that name it
// as their parent, so a family is a sub-tree. The root is a fixed entry "0"
// that no search finds. Lists are saved as DOT graph files under
// /home/talvend/offline/<serial>/ and read back in the same form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "util.h"  // serial_is_valid

// List statuses.
enum : int32_t {
  WHITELIST_ACCEPTED = 0,
  WHITELIST_BLOCKED = 1,
  WHITELIST_BLACKLISTED = 2,
  WHITELIST_EXPIRED = 3,
  WHITELIST_NOT_FOUND = -127,
};

// Longest idTag a list stores, in characters; longer ones are refused,
// never cut.
inline constexpr size_t kWhitelistMaxIdTag = 31;

struct whitelist_entry {
  std::string idtag;
  int64_t expiry = 0;  // seconds since the epoch
  int32_t status = 0;
  whitelist_entry *parent = nullptr;
  std::vector<std::unique_ptr<whitelist_entry>> children;  // in order attached
  whitelist_entry() = default;
  whitelist_entry(const whitelist_entry &) = delete;
  whitelist_entry &operator=(const whitelist_entry &) = delete;
  // Frees the sub-tree without recursion, however deep it is.
  ~whitelist_entry();
};

struct whitelist {
  std::unique_ptr<whitelist_entry> root;  // none between clear and init
  int32_t changed = 0;
  int32_t list_version = 0;
  // Every entry below the root by idTag, so look-ups never walk the tree.
  std::unordered_map<std::string, whitelist_entry *> index;
};

// A new tree holding only the root; changed 0, version 0.
void whitelist_init(whitelist *list);
// Frees every entry; the list has no tree until the next init.
void whitelist_clear(whitelist *list);
// Inserts or refreshes an entry (parent may be null, "" or "0" for top level).
// 0 (also for an absent or empty idTag, which stores nothing); -1 for the
// idTag "0", an idTag or parent of more than kWhitelistMaxIdTag characters,
// a list without tree, or a move that would put an entry under itself.
// Any character is stored (the file escapes what it must).
int whitelist_insert(whitelist *list, const char *idtag, const char *parent, int64_t expiry,
                     int32_t status);
// Removes the entry and its sub-tree; marks the list changed. Always 0.
int whitelist_remove(whitelist *list, const char *idtag);
// The entry's status while its expiry lies ahead; an expired entry becomes 3
// (list changed). -127 for an absent or unknown idTag and for "0".
int whitelist_status(whitelist *list, const char *idtag);
// 0 when the stop idTag is in the session idTag's family (or either is
// missing), else -127. An empty idTag is no missing one: it is unknown.
int whitelist_family_status(whitelist *list, const char *session_idtag, const char *stop_idtag);
// Marks every entry with a non-zero expiry not later than now as expired.
void whitelist_expire(whitelist *list);
// Removes every entry (and sub-tree) with a non-zero expiry before now.
void whitelist_purge_expired(whitelist *list);
// The first entry after the root in pre-order, or null.
const char *whitelist_first_tag(const whitelist *list);
int64_t whitelist_latest_expiry(const whitelist *list);
// Nodes including the root (1 for an empty list, 0 without tree).
int whitelist_count(const whitelist *list);
int whitelist_is_dirty(const whitelist *list);
int whitelist_list_version(const whitelist *list);
// A version other than the list's marks the list changed (it is saved with it).
void whitelist_set_list_version(whitelist *list, int version);
// OCPP authorization status (0 Accepted, 1 Blocked, 2 Expired, 3 Invalid,
// 4 ConcurrentTx) -> list status, for the reply handlers that fill the cache.
int whitelist_status_from_ocpp(int ocpp_status);

// Writes the list as /home/talvend/offline/<serial>/<file> atomically and
// clears the changed flag once it is on disk. 0, or -1 (flag kept).
int whitelist_save(whitelist *list, const char *serial, const char *file);
// Replaces the list by the file's content. -1 when the file cannot be
// opened (list untouched) or read (list left empty, the file set aside as
// <file>.bad): a syntax error, nesting deeper than a list file has, a graph
// that is not a plain directed one, or a list version that is not a 32-bit
// number.
int whitelist_load(whitelist *list, const char *serial, const char *file);

// Replaces the list by a DOT text (the loader's work without the file):
// 0, or -1 when the text is unreadable (list left empty). reader 0 takes
// the fast reader for files of the lists' own form and the graph library for
// any other; 1 only the fast one (-2 when it declines); 2 only the library.
int whitelist_from_dot(whitelist *list, const std::string &text, int reader);

// The path of a list file; empty when the serial is not 12 characters of
// [0-9A-Z] or the file name is not a plain name.
std::string whitelist_path(const char *serial, const char *file);
