// The factory code as provisioned: read from the maker package under a
// temporary root, parsed by the unit's model and described in the layout
// line a daemon logs at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "korvanta.h"
#include "serialnumber.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// A root holding a maker package with one factory code, read at set-up.
class Provisioned : public testing::Test {
 protected:
  void provision(const std::string &code) {
    root_ = fs::temp_directory_path() /
            ("serialnumber_korvanta_" + std::to_string(getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "etc/config");
    std::ofstream(root_ / "etc/config/korvanta")
        << "config korvanta 'korvanta'\n\toption release 'test'\n\toption factory_code '" << code
        << "'\n";
    setenv("STATION_ROOT", root_.c_str(), 1);
    ASSERT_EQ(uci_korvanta_init(), 0);
    ASSERT_EQ(std::string(uci_korvanta_factory_code_get()), code);
  }
  void TearDown() override {
    uci_korvanta_free();
    unsetenv("STATION_ROOT");
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_;
};

// The simulated station: an AC unit with a type-2 outlet on each side.
const char *kAcSerial = "7J2001000001";
const char *kAcCode = "V01-AC332-T2T2-1NN0-4G-00-0000000-000001";

TEST_F(Provisioned, AcStationAndTheParserOfEachModel) {
  provision(kAcCode);
  set_host(kAcSerial);
  EXPECT_EQ(serialnumber_log_layout(), 0);  // AC units have no DC parser
  EXPECT_EQ(serialnumber_layout_text(),
            std::string("layout 7J2001000001: AC, factory code \"") + kAcCode +
                "\", outlets left mennekes, right mennekes");

  // The same 40 characters on DC units: a version-1 zefra180 code (with
  // unknown fields), a zefra60 code, and too long for zefrast.
  struct {
    const char *serial;
    int result;
  } cases[] = {{"7A2001000001", 1}, {"7G2001000001", 1}, {"7B2001000001", -2},
               {"7K2001000001", 0}, {"7F2001000001", 0}};
  for (const auto &c : cases) {
    set_host(c.serial);
    EXPECT_EQ(parse_factorycode_by_serialnumber(), c.result) << c.serial;
  }
  set_host("7A2001000001");
  parse_factorycode_by_serialnumber();
  EXPECT_EQ(zefra180_code_version(), 1);
  EXPECT_EQ(zefra180_record().model, 99);
}

TEST_F(Provisioned, DcStationLayout) {
  const std::string code = "180-ZMA180-H1C2-BYYY-4G-23-0000001-SW123";
  provision(code);
  set_host("7A2001000002");
  ProgramName program("talvendright");
  EXPECT_EQ(serialnumber_log_layout(), 1);
  EXPECT_EQ(serialnumber_layout_text(),
            "layout 7A2001000002: zefra180, factory code \"" + code +
                "\", left chademo 125 A, right ccs 250 A, ac socket yes, modules 2+3, power "
                "180000 W, side \"right\", logical ccsright, physical ccsright, ev "
                "evleft,evright");
}

}  // namespace
