// A temporary station root for one test: <root>/etc/config and helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct TestDir {
  std::string root;
  std::string confdir;
  std::string savedir;

  TestDir() {
    char tmpl[] = "/tmp/uci_test.XXXXXX";
    root = mkdtemp(tmpl);
    confdir = root + "/etc/config";
    savedir = root + "/tmp/.uci";
    std::filesystem::create_directories(confdir);
    setenv("STATION_ROOT", root.c_str(), 1);
  }
  ~TestDir() { std::filesystem::remove_all(root); }

  void write(const std::string &name, const std::string &text) const {
    std::ofstream(confdir + "/" + name) << text;
  }
  static std::string read(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string conf(const std::string &name) const { return read(confdir + "/" + name); }
  std::string delta(const std::string &name) const { return read(savedir + "/" + name); }
  bool has_delta(const std::string &name) const {
    return std::filesystem::exists(savedir + "/" + name);
  }
};
