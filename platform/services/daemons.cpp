// The daemons of the simulated station: the programs its supervisor (runit)
// runs, one service directory each under <root>/var/run/service, whose
// runsv keeps the pid of the running program in supervise/pid.
#include <dirent.h>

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
  const std::string dir = station::path("/var/run/service");
  const char *root_env = std::getenv("STATION_ROOT");
  const std::string needle = std::string("STATION_ROOT=") + (root_env ? root_env : "");
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::string pid = read_file(dir + "/" + name + "/supervise/pid");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A program that ended leaves its pid behind; a pid taken again by
    // another process does not name this root.
    const std::string proc = "/proc/" + pid;
    bool same_root = false;
    for (const std::string &v : split_nul(read_file(proc + "/environ")))
      if (v == needle) same_root = true;
    if (!same_root) continue;
    Daemon dm;
    dm.pid = std::atoi(pid.c_str());
    dm.name = name;
    dm.argv = split_nul(read_file(proc + "/cmdline"));
    out.push_back(std::move(dm));
  }
  closedir(d);
  return out;
}

}  // namespace services
