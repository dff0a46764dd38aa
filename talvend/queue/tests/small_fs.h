// A small file system for tests of a full disk: a tmpfs of a few pages
// mounted over a directory, in a mount namespace of this process's own (its
// children see it, the machine does not), and a file that fills it.
//
// Mounting needs root (as in CI) or an unprivileged user namespace; where
// neither is there, small_fs_mount says why and the test skips.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace smallfs {

inline bool write_text(const char *path, const std::string &text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

// A private mount namespace for this process (once). "" or why not.
inline std::string private_mounts() {
  static std::string why = [] {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
      // Not root: a user namespace in which this process is root.
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("cannot make a mount namespace (") + std::strerror(errno) +
               "): run as root or allow unprivileged user namespaces";
      if (!write_text("/proc/self/setgroups", "deny") ||
          !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("cannot map the user namespace");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    return std::string();
  }();
  return why;
}

// Mounts a tmpfs of bytes over dir (made if missing). "" or why not.
inline std::string mount_tmpfs(const std::string &dir, size_t bytes) {
  std::string why = private_mounts();
  if (!why.empty()) return why;
  mkdir(dir.c_str(), 0755);
  std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
    return std::string("cannot mount a tmpfs on ") + dir + ": " + std::strerror(errno);
  return std::string();
}

inline void unmount(const std::string &dir) { umount2(dir.c_str(), MNT_DETACH); }

// Writes the file until the file system is full; the bytes written.
inline size_t fill(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  static const char block[4096] = {};
  size_t total = 0;
  for (;;) {
    ssize_t n = write(fd, block, sizeof block);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  // The last partial page too.
  while (write(fd, block, 1) == 1) total++;
  close(fd);
  return total;
}

}  // namespace smallfs
