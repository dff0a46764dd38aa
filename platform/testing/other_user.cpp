/*
 * Lets a test run a program as another local user by putting a setpriv call in front of its
 * command line. as_user() passes a program given as a path through reachable_copy(), which returns
 * the path itself when the permission bits let others in, and otherwise a copy below one shared
 * folder. That folder and the table of copies belong to a static object, used under its mutex and
 * destroyed when the program exits.
 */
#include "other_user.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace testkit {

namespace fs = std::filesystem;

namespace {

// Whether every user may read path and enter each folder above it.
bool reachable(const fs::path &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
  for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    // The parent of "/" is "/" again, so the walk has to stop here or it would never end.
    if (p == p.root_path()) break;
  }
  return true;
}

// The folder of the copies, made at the first copy and removed at the end
// of the test program.
struct Shared {
  std::string dir;
  std::map<std::string, std::string> copies;
  std::mutex lock;
  ~Shared() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
Shared &shared() {
  static Shared s;
  return s;
}

}  // namespace

std::string reachable_copy(const std::string &file) {
  const fs::path path = fs::absolute(file);
  if (reachable(path)) return path.string();
  Shared &s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  auto it = s.copies.find(path.string());
  if (it != s.copies.end()) return it->second;
  if (s.dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "testkit-shared.XXXXXX").string();
    // mkdtemp() makes the folder with mode 0700, so another user can enter only after the chmod.
    if (mkdtemp(tmpl.data()) == nullptr || chmod(tmpl.c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot make a folder every user may enter under " << fs::temp_directory_path();
      return path.string();
    }
    s.dir = tmpl;
  }
  // Copies of files of the same name apart, in folders of their own.
  const fs::path folder = fs::path(s.dir) / std::to_string(s.copies.size());
  const fs::path copy = folder / path.filename();
  std::error_code ec;
  // A failed copy adds no entry, so the next call gets the same number; an existing folder is no
  // error here, and overwrite_existing replaces a file left in it.
  fs::create_directory(folder, ec);
  if (!ec) fs::permissions(folder, fs::perms(0755), ec);
  if (!ec) fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(copy, fs::perms(0755), ec);
  if (ec) {
    ADD_FAILURE() << "cannot copy " << path << " to " << copy << ": " << ec.message();
    return path.string();
  }
  s.copies[path.string()] = copy.string();
  return copy.string();
}

std::vector<std::string> as_user(uid_t uid, gid_t gid, const std::vector<std::string> &argv,
                                 const std::vector<gid_t> &groups) {
  // setpriv refuses --regid without a choice about supplementary groups, so one is given even for
  // an empty list; {5, 20} becomes --groups=5,20.
  std::string supplementary = "--clear-groups";
  if (!groups.empty()) {
    supplementary = "--groups=";
    for (size_t i = 0; i < groups.size(); i++) supplementary += (i ? "," : "") + std::to_string(groups[i]);
  }
  std::vector<std::string> line{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                "--regid=" + std::to_string(gid), supplementary};
  for (size_t i = 0; i < argv.size(); i++)
    line.push_back(i == 0 && argv[0].find('/') != std::string::npos ? reachable_copy(argv[0]) : argv[i]);
  return line;
}

}  // namespace testkit
