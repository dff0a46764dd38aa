// The daemons of the simulated station, found in /proc: the children of the
// run command that holds this root's lock, started for this root, each
// leading a session of its own.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "root.h"
#include "services.h"

namespace services {
namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent pid and session from /proc/<pid>/stat ("pid (comm) state ppid
// pgrp session ...").
bool parent_and_session(const std::string &stat, int &ppid, int &session) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  int pgrp = -1;
  fields >> state >> ppid >> pgrp >> session;
  return !fields.fail();
}

std::vector<std::string> split_nul(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<Daemon> supervised_daemons() {
  std::vector<Daemon> out;
  int runner = std::atoi(read_file(station::path("/var/run/station.lock")).c_str());
  if (runner <= 0) return out;
  const char *root_env = std::getenv("STATION_ROOT");
  const std::string needle = std::string("STATION_ROOT=") + (root_env ? root_env : "");
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + pid;
    // The run command starts each daemon in a session of its own; its own
    // helpers (its pauses) stay in its session and are no daemons.
    int ppid = -1, session = -1;
    if (!parent_and_session(read_file(dir + "/stat"), ppid, session)) continue;
    if (ppid != runner || session != std::atoi(pid.c_str())) continue;
    bool same_root = false;
    for (const std::string &v : split_nul(read_file(dir + "/environ")))
      if (v == needle) same_root = true;
    if (!same_root) continue;
    Daemon dm;
    dm.pid = std::atoi(pid.c_str());
    dm.argv = split_nul(read_file(dir + "/cmdline"));
    std::string comm = read_file(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string base = dm.argv.empty() ? comm : dm.argv[0].substr(dm.argv[0].rfind('/') + 1);
    // A program that renamed itself (as the stand-ins do) is known by its
    // new name; otherwise the file name, which the kernel cuts at 15 bytes.
    dm.name = base.compare(0, comm.size(), comm) == 0 ? base : comm;
    out.push_back(std::move(dm));
  }
  closedir(d);
  return out;
}

}  // namespace services
