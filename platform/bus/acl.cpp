#include "acl.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// Reads the whole file: 0, 1 when it grows over the limit, or -errno.
int read_file(int fd, std::string &out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (out.size() + static_cast<size_t>(n) > Acl::kMaxFile) return 1;
    out.append(buf, static_cast<size_t>(n));
  }
}

// What a file that is not a regular one is, for the log.
const char *kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "of an unknown kind";
}

// Why a file's owner, group or mode lets someone other than root change it
// (or others run it): each cause named, empty when there is none.
std::string unsafe(const struct stat &st) {
  std::string why;
  auto add = [&why](const std::string &cause) { why += (why.empty() ? "" : "; ") + cause; };
  if (st.st_uid != 0) {
    const passwd *pw = getpwuid(st.st_uid);
    add("its owner is " + (pw ? std::string(pw->pw_name) + " (uid " : std::string("uid ")) +
        std::to_string(st.st_uid) + (pw ? ")" : "") + ", not root");
  }
  if (st.st_gid != 0) {
    const group *gr = getgrgid(st.st_gid);
    add("its group is " + (gr ? std::string(gr->gr_name) + " (gid " : std::string("gid ")) +
        std::to_string(st.st_gid) + (gr ? ")" : "") + ", not root");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH | S_IXOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string m = std::string("its mode ") + mode + " lets ";
    std::vector<std::string> lets;
    if (st.st_mode & S_IWGRP) lets.emplace_back("its group write it");
    if (st.st_mode & S_IWOTH) lets.emplace_back("others write it");
    if (st.st_mode & S_IXOTH) lets.emplace_back("others execute it");
    for (size_t i = 0; i < lets.size(); i++) m += (i == 0 ? "" : i + 1 == lets.size() ? " and " : ", ") + lets[i];
    add(m);
  }
  return why;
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
    LOGERR("ubusd: access list %s: is not a valid JSON object; skipped", file.c_str());
    return false;
  }
  Entry e;
  std::string group_name;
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
        group_name = a.str();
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
  // the group counts only in a file that names no user
  if (!e.by_user && !group_name.empty()) {
    const group *gr = getgrnam(group_name.c_str());
    if (gr == nullptr) {
      LOGERR("ubusd: access list %s: unknown group \"%s\"; skipped", file.c_str(), group_name.c_str());
      return false;
    }
    e.by_group = true;
    e.gid = gr->gr_gid;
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
      int err = errno;
      struct stat ls;
      // a link is not followed: whoever may change where it points could
      // grant himself anything
      if (err == ELOOP && lstat(file.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode))
        LOGERR("ubusd: access list %s: is a link, and links are not read; skipped", file.c_str());
      else
        LOGERR("ubusd: access list %s: cannot be opened: %s; skipped", file.c_str(), std::strerror(err));
      continue;
    }
    struct stat st;
    std::string text;
    std::string why;
    if (fstat(fd, &st) != 0) {
      LOGERR("ubusd: access list %s: cannot be examined: %s; skipped", file.c_str(), std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
      LOGERR("ubusd: access list %s: is %s, not a regular file; skipped", file.c_str(), kind_of(st.st_mode));
    } else if (!(why = unsafe(st)).empty()) {
      // whoever may change the file could grant himself anything
      LOGERR("ubusd: access list %s: %s; skipped", file.c_str(), why.c_str());
    } else if (st.st_size > static_cast<off_t>(kMaxFile)) {
      LOGERR("ubusd: access list %s: is larger than %zu bytes; skipped", file.c_str(), kMaxFile);
    } else if (int r = read_file(fd, text); r != 0) {
      if (r > 0) LOGERR("ubusd: access list %s: is larger than %zu bytes; skipped", file.c_str(), kMaxFile);
      else LOGERR("ubusd: access list %s: cannot be read: %s; skipped", file.c_str(), std::strerror(-r));
    } else {
      add(text, file);
    }
    ::close(fd);
  }
  return entries_.size();
}

// A file naming a user grants that user alone, whatever group it names.
bool Acl::Entry::applies(uid_t client, std::span<const gid_t> groups) const {
  if (by_user) return uid == client;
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

bool Acl::shows(uid_t uid, std::span<const gid_t> groups, std::string_view object, const Blob &signature) const {
  // an object without methods is there once an "access" entry names it or
  // a subscription to it is granted; one with methods once one of them is
  if (signature.empty()) return sees(uid, groups, object) || allows(uid, groups, AclOp::SUBSCRIBE, object);
  for (const Attr &m : signature)
    if (allows(uid, groups, AclOp::CALL, object, m.name)) return true;
  return false;
}

}  // namespace bus
