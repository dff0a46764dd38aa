// A temporary station root for one test: STATION_ROOT points at it, the
// host name is set per test, and the maker package can be written.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "korvanta.h"

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvend_core_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("STATION_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ / "etc/config");
    std::filesystem::create_directories(root_ / "home/talvend/offline");
  }
  void TearDown() override {
    uci_korvanta_free();
    std::filesystem::remove_all(root_);
    unsetenv("STATION_ROOT");
  }
  // The unit's serial (host name) and its factory code.
  void unit(const std::string &serial, const std::string &factory_code) {
    setenv("STATION_HOSTNAME", serial.c_str(), 1);
    std::ofstream(root_ / "etc/config/korvanta")
        << "config korvanta 'korvanta'\n\toption factory_code '" << factory_code << "'\n";
  }
  // The directory of a charging point's lists.
  std::filesystem::path cp_dir(const std::string &serial) {
    auto d = root_ / "home/talvend/offline" / serial;
    std::filesystem::create_directories(d);
    return d;
  }
  std::filesystem::path root_;
};
