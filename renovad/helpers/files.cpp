#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "filewriter.h"
#include "root.h"
#include "util.h"

namespace renovad {

namespace {

// Reads fd to its end, at most max bytes, into out, and closes it. 0, or -1
// (errno tells why).
int read_and_close(int fd, size_t max, std::string &out) {
  out.clear();
  std::vector<char> buf(65536);
  while (out.size() < max) {
    ssize_t n = read(fd, buf.data(), std::min(buf.size(), max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

}  // namespace

int read_file(const std::string &sys_path, size_t max, std::string &out) {
  out.clear();
  int fd = open(station::path(sys_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  return read_and_close(fd, max, out);
}

int write_file(const std::string &sys_path, const std::string &data, unsigned mode) {
  std::string path = station::path(sys_path);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir_p(path.substr(0, slash).c_str(), 0755);
  return write_file_atomic(path, data, mode);
}

int copy_file(const std::string &from_sys_path, const std::string &to_sys_path) {
  std::string data;
  std::string from = station::path(from_sys_path);
  struct stat st {};
  if (stat(from.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (read_file(from_sys_path, static_cast<size_t>(st.st_size), data) != 0) return -1;
  return write_file(to_sys_path, data, st.st_mode & 0777);
}

int remove_files_in(const std::string &sys_dir) {
  std::string dir = station::path(sys_dir);
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  int count = 0;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const std::string &n : names) {
    std::string p = dir + "/" + n;
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(p.c_str()) == 0) count++;
  }
  return count;
}

std::vector<std::string> names_at(int dir) {
  std::vector<std::string> names;
  int own = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = own < 0 ? nullptr : fdopendir(own);
  if (!d) {
    if (own >= 0) close(own);
    return names;
  }
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

int remove_files_at(int dir) {
  int own = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return -1;
  close(own);
  int count = 0;
  for (const std::string &n : names_at(dir)) {
    struct stat st {};
    if (fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        unlinkat(dir, n.c_str(), 0) == 0)
      count++;
  }
  return count;
}

int move_file_at(int dir, const std::string &name, const std::string &to_sys_path) {
  std::string to = station::path(to_sys_path);
  struct stat st {};
  // Only a file of ours moves (a link or another's file planted in its place is left).
  int fd = open_file_at(dir, name, O_RDONLY);
  if (fd < 0) return -1;
  bool regular = fstat(fd, &st) == 0;
  if (!regular) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (renameat(dir, name.c_str(), AT_FDCWD, to.c_str()) == 0) {
    close(fd);
    return 0;
  }
  if (errno != EXDEV) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  std::string data;
  if (read_and_close(fd, SIZE_MAX, data) != 0) return -1;
  if (write_file(to_sys_path, data, st.st_mode & 0777) != 0) return -1;
  return unlinkat(dir, name.c_str(), 0);
}

int move_file(const std::string &from_sys_path, const std::string &to_sys_path) {
  std::string from = station::path(from_sys_path);
  if (rename(from.c_str(), station::path(to_sys_path).c_str()) == 0) return 0;
  if (errno != EXDEV) return -1;
  if (copy_file(from_sys_path, to_sys_path) != 0) return -1;
  return unlink(from.c_str());
}

}  // namespace renovad
