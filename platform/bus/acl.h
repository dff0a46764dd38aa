// Access lists of the broker, in OpenWrt's form: JSON files in one
// directory (<root>/usr/share/acl.d), each granting one user or group
//   {"user": "nobody",                        (or "group": "<name>")
//    "access": {"talvend": {"methods": ["get_status"]},
//               "7J2001000001.*": {"methods": ["*"]}},
//    "send": ["hmi.*"], "listen": ["7J2001000001.*"],
//    "subscribe": ["talvend"], "publish": ["myservice"]}
// A file naming a user grants that user alone (a group it also names is
// not read); one naming only a group grants the clients that hold it as
// their primary or one of their supplementary groups. Object,
// event and listen names match exactly, or by prefix when they end in '*';
// a method name matches exactly, and "*" stands for every method. A listen
// pattern is granted when a granted pattern covers it as a name ("hmi.*"
// covers "hmi.start_*", not "*"). The broker lets root and its own user do
// everything and asks the lists for every other client; to such a client
// an object with methods exists when an "access" entry names it and grants
// one of them (or "*"), and an object without methods when an "access"
// entry names it or a "subscribe" entry grants it. An object that exists
// is listed with the methods the client may call; a method not granted on
// it is "Permission denied", a subscription not granted "Not found". An
// object that does not exist is not listed, and is "Not found" to a
// look-up, a call or a subscription.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace bus {

class Blob;

enum class AclOp { CALL, SEND, LISTEN, SUBSCRIBE, PUBLISH };

// What an operation is called in log lines ("call", "send", ...).
const char *acl_op_name(AclOp op);

class Acl {
 public:
  // Files above this size are not read.
  static constexpr size_t kMaxFile = 1u << 20;

  // Replaces the lists by those of the *.json files of dir, in name order.
  // Only a regular file of user and group root that neither its group nor
  // others may write and others may not execute is read (0644 and 0600
  // are, 0664, 0645 or a file of group nogroup are not); any other file is
  // skipped with an error line, as is a malformed one. A missing directory
  // leaves the lists empty. Returns the number of entries.
  size_t load(const std::string &dir);
  // Adds the entry of one file's text; false (with a log line naming the
  // file) when it is malformed or names an unknown user or group.
  bool add(std::string_view text, const std::string &file);
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

  // Whether a client of uid and groups (its primary and supplementary
  // groups) may do op on name (an object, event or event pattern); method:
  // the method of a CALL.
  bool allows(uid_t uid, std::span<const gid_t> groups, AclOp op, std::string_view name,
              std::string_view method = {}) const;
  // Whether an "access" entry for the client names the object.
  bool sees(uid_t uid, std::span<const gid_t> groups, std::string_view object) const;
  // Whether the object exists for the client: an "access" entry names it
  // and grants "*" or one of the methods of its signature; for an object
  // without methods, an "access" entry names it or a subscription to it is
  // granted.
  bool shows(uid_t uid, std::span<const gid_t> groups, std::string_view object, const Blob &signature) const;

 private:
  struct Access {
    std::string object;
    std::vector<std::string> methods;
  };
  struct Entry {
    bool by_user = false, by_group = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<Access> access;
    std::vector<std::string> send, listen, subscribe, publish;
    bool applies(uid_t client, std::span<const gid_t> groups) const;
  };
  std::vector<Entry> entries_;
};

}  // namespace bus
