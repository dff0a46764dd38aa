#include "acl.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "blob.h"
#include "log.h"
#include "proto.h"

namespace bus {

namespace {

// Reads a list of strings; false when it is not one.
bool strings(const Attr &a, std::vector<std::string> &out) {
  if (a.type != ARRAY) return false;
  for (const Attr &m : a.children()) {
    if (m.type != STRING || m.str().empty()) return false;
    out.emplace_back(m.str());
  }
  return true;
}

bool any_match(const std::vector<std::string> &patterns, std::string_view name) {
  for (const std::string &p : patterns)
    if (proto::match(p, name)) return true;
  return false;
}

// Method names are no patterns: the name itself, or "*" for all.
bool any_method(const std::vector<std::string> &methods, std::string_view method) {
  for (const std::string &m : methods)
    if (m == "*" || m == method) return true;
  return false;
}

// The whole file, or false when it is unreadable or over the limit.
bool read_file(int fd, std::string &out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (out.size() + static_cast<size_t>(n) > Acl::kMaxFile) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

const char *acl_op_name(AclOp op) {
  switch (op) {
    case AclOp::CALL: return "call";
    case AclOp::SEND: return "send";
    case AclOp::LISTEN: return "listen";
    case AclOp::SUBSCRIBE: return "subscribe";
    case AclOp::PUBLISH: return "publish";
  }
  return "?";
}

bool Acl::add(std::string_view text, const std::string &file) {
  Blob b;
  if (!from_json(text, b)) {
    LOGERR("ubusd: access list %s: not a JSON object; skipped", file.c_str());
    return false;
  }
  Entry e;
  for (const Attr &a : b) {
    bool ok = true;
    if (a.name == "user" || a.name == "group") {
      if (a.type != STRING || a.str().empty()) {
        ok = false;
      } else if (a.name == "user") {
        std::string name(a.str());
        const passwd *pw = getpwnam(name.c_str());
        if (pw == nullptr) {
          LOGERR("ubusd: access list %s: unknown user \"%s\"; skipped", file.c_str(), name.c_str());
          return false;
        }
        e.by_user = true;
        e.uid = pw->pw_uid;
      } else {
        std::string name(a.str());
        const group *gr = getgrnam(name.c_str());
        if (gr == nullptr) {
          LOGERR("ubusd: access list %s: unknown group \"%s\"; skipped", file.c_str(), name.c_str());
          return false;
        }
        e.by_group = true;
        e.gid = gr->gr_gid;
      }
    } else if (a.name == "access") {
      ok = a.type == TABLE;
      for (const Attr &o : a.children()) {
        if (!ok) break;
        Access acc{std::string(o.name), {}};
        ok = o.type == TABLE && !o.name.empty();
        for (const Attr &f : o.children())
          if (ok && f.name == "methods") ok = strings(f, acc.methods);
        if (ok) e.access.push_back(std::move(acc));
      }
    } else if (a.name == "send") {
      ok = strings(a, e.send);
    } else if (a.name == "listen") {
      ok = strings(a, e.listen);
    } else if (a.name == "subscribe") {
      ok = strings(a, e.subscribe);
    } else if (a.name == "publish") {
      ok = strings(a, e.publish);
    }
    if (!ok) {
      LOGERR("ubusd: access list %s: \"%.*s\" is malformed; skipped", file.c_str(), static_cast<int>(a.name.size()),
             a.name.data());
      return false;
    }
  }
  if (!e.by_user && !e.by_group) {
    LOGERR("ubusd: access list %s: names no \"user\" or \"group\"; skipped", file.c_str());
    return false;
  }
  entries_.push_back(std::move(e));
  return true;
}

size_t Acl::load(const std::string &dir) {
  entries_.clear();
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) LOGERR("ubusd: access lists: cannot read %s: %s", dir.c_str(), std::strerror(errno));
    return 0;
  }
  std::vector<std::string> names;
  while (dirent *de = readdir(d)) {
    std::string_view n = de->d_name;
    if (n.size() > 5 && n.substr(n.size() - 5) == ".json" && n[0] != '.') names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::string file = dir + "/" + n;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      LOGERR("ubusd: access list %s: %s; skipped", file.c_str(), std::strerror(errno));
      continue;
    }
    struct stat st;
    std::string text;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      LOGERR("ubusd: access list %s: not a regular file; skipped", file.c_str());
    } else if (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH | S_IXOTH)) != 0) {
      // whoever may change the file could grant himself anything
      LOGERR("ubusd: access list %s: owned by %u:%u with mode %03o: it must belong to root:root, be "
             "writable by root alone and not executable by others; skipped",
             file.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
             static_cast<unsigned>(st.st_mode & 0777));
    } else if (!read_file(fd, text)) {
      LOGERR("ubusd: access list %s: unreadable or over %zu bytes; skipped", file.c_str(), kMaxFile);
    } else {
      add(text, file);
    }
    ::close(fd);
  }
  return entries_.size();
}

// A file naming a user and a group grants to either.
bool Acl::Entry::applies(uid_t client, std::span<const gid_t> groups) const {
  if (by_user && uid == client) return true;
  return by_group && std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool Acl::allows(uid_t uid, std::span<const gid_t> groups, AclOp op, std::string_view name,
                 std::string_view method) const {
  for (const Entry &e : entries_) {
    if (!e.applies(uid, groups)) continue;
    switch (op) {
      case AclOp::CALL:
        for (const Access &a : e.access)
          if (proto::match(a.object, name) && any_method(a.methods, method)) return true;
        break;
      case AclOp::SEND:
        if (any_match(e.send, name)) return true;
        break;
      case AclOp::LISTEN:
        if (any_match(e.listen, name)) return true;
        break;
      case AclOp::SUBSCRIBE:
        if (any_match(e.subscribe, name)) return true;
        break;
      case AclOp::PUBLISH:
        if (any_match(e.publish, name)) return true;
        break;
    }
  }
  return false;
}

bool Acl::sees(uid_t uid, std::span<const gid_t> groups, std::string_view object) const {
  for (const Entry &e : entries_) {
    if (!e.applies(uid, groups)) continue;
    for (const Access &a : e.access)
      if (proto::match(a.object, object)) return true;
  }
  return false;
}

}  // namespace bus
