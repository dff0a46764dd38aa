// The configuration and run-time packages: a new file gets every default in
// table order (golden files), a restart keeps values, setters write only on
// change, long texts are refused, and the size rule of the delta.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "loop.h"
#include "testing.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"
#include "ucix.h"

namespace {

std::string golden(const std::string &name) {
  return testkit::slurp(std::string(STATION_SOURCE_DIR) + "/pilotrix/tests/golden/" + name);
}

struct PilotrixPackages : ::testing::Test {
  testkit::TempRoot root{"pilotrix"};
  void SetUp() override {
    for (const char *d : {"etc/config", "tmp/.config", "tmp/.uci"})
      std::filesystem::create_directories(root.path(d));
  }
  void TearDown() override {
    uci_pilotrix_free();
    uci_pilotrix_rt_free();
  }
};

TEST_F(PilotrixPackages, NewFilesGetEveryDefaultInTableOrder) {
  for (const char *prog : {"pilotrix", "pilotrixright"}) {
    ASSERT_EQ(uci_pilotrix_init(prog), 0);
    uci_pilotrix_save();
    uci_pilotrix_commit();
    std::string rt = std::string(prog) + "_rt";
    ASSERT_EQ(uci_pilotrix_rt_init(rt.c_str()), 0);
    uci_pilotrix_rt_save();
    uci_pilotrix_rt_commit();
    EXPECT_EQ(testkit::slurp(root.path(std::string("etc/config/") + prog)), golden("pilotrix"));
    EXPECT_EQ(testkit::slurp(root.path("tmp/.config/" + rt)), golden("pilotrix_rt"));
  }
  // Defaults read at once; the 32-bit "%lu" time reads back signed after a restart.
  EXPECT_EQ(uci_pilotrix_internal_max_current_get(), 63);
  EXPECT_EQ(uci_pilotrix_rt_smartcharging_max_current_get(), 63);
  EXPECT_EQ(uci_pilotrix_session_start_session_get(), 4294967295u);
  uci_pilotrix_free();
  ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
  EXPECT_EQ(uci_pilotrix_session_start_session_get(), 2147483647u);
}

TEST_F(PilotrixPackages, ValuesSurviveARestartAndMissingOptionsAreAdded) {
  root.write("etc/config/pilotrix",
             "config internal 'internal'\n\toption max_current '32'\n\toption logical_connector ''\n"
             "config pilot 'pilot'\n\toption pwm_chip '1'\n");
  ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
  EXPECT_EQ(uci_pilotrix_internal_max_current_get(), 32);
  EXPECT_STREQ(uci_pilotrix_internal_logical_connector_get(), "");
  EXPECT_EQ(uci_pilotrix_pilot_pwm_chip_get(), 1);
  EXPECT_EQ(uci_pilotrix_pilot_adc_device_get(), 1);  // missing: default
  EXPECT_EQ(uci_pilotrix_session_session_set(true), 0);
  EXPECT_EQ(uci_pilotrix_session_tag_uid_set("04A1B2C3D4"), 0);
  uci_pilotrix_commit();
  uci_pilotrix_free();
  ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
  EXPECT_TRUE(uci_pilotrix_session_session_get());
  EXPECT_STREQ(uci_pilotrix_session_tag_uid_get(), "04A1B2C3D4");
  EXPECT_EQ(uci_pilotrix_internal_max_current_get(), 32);
}

TEST_F(PilotrixPackages, SettersWriteOnChangeAndRefuseLongTexts) {
  ASSERT_EQ(uci_pilotrix_rt_init("pilotrix_rt"), 0);
  uci_pilotrix_rt_commit();
  std::string delta = uci_pilotrix_rt_delta_path();
  EXPECT_EQ(delta, root.path("tmp/.uci/pilotrix_rt"));
  EXPECT_EQ(uci_pilotrix_rt_session_plugged_set(0), 0);  // unchanged: nothing written
  EXPECT_FALSE(std::filesystem::exists(delta));
  EXPECT_EQ(uci_pilotrix_rt_session_plugged_set(1), 0);
  EXPECT_NE(testkit::slurp(delta).find("plugged"), std::string::npos);
  EXPECT_EQ(uci_pilotrix_rt_session_c_r_set(6.5f), 0);

  std::string long_text(64, 'x');
  EXPECT_EQ(uci_pilotrix_rt_internal_other_lconn_set(long_text.c_str()), -1);
  EXPECT_STREQ(uci_pilotrix_rt_internal_other_lconn_get(), "unknown");
  EXPECT_EQ(uci_pilotrix_rt_internal_other_lconn_set(long_text.substr(1).c_str()), 0);

  // A stored text too long for the cache is cut on load.
  root.write("etc/config/pilotrix", "config internal 'internal'\n\toption whoami '" + long_text + "y'\n");
  ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
  EXPECT_EQ(std::string(uci_pilotrix_internal_whoami_get()), long_text.substr(1));
}

// A package that cannot be read is refused until it is mended: the loop runs
// meanwhile (here a timer mends it), the broken file is left as it was.
TEST_F(PilotrixPackages, BrokenPackageIsWaitedFor) {
  const std::string broken = "config internal 'internal\n\toption x\n";
  for (const char *pkg : {"etc/config/pilotrix", "tmp/.config/pilotrix_rt"}) {
    SCOPED_TRACE(pkg);
    root.write(pkg, broken);
    ASSERT_EQ(loop::init(), 0);
    bool intact = false;
    loop::Timeout mend([&](loop::Timeout &) {
      intact = testkit::slurp(root.path(pkg)) == broken;
      root.write(pkg, "config internal 'internal'\n\toption whoami 'mended'\n");
    });
    mend.set_real(50);
    if (std::string(pkg).find("_rt") == std::string::npos) {
      ASSERT_EQ(uci_pilotrix_init("pilotrix"), 0);
      EXPECT_STREQ(uci_pilotrix_internal_whoami_get(), "mended");
    } else {
      ASSERT_EQ(uci_pilotrix_rt_init("pilotrix_rt"), 0);
    }
    EXPECT_TRUE(intact);
    loop::done();
  }
  EXPECT_EQ(uci_pilotrix_init("../pilotrix"), -1);
}

TEST_F(PilotrixPackages, DeltaIsCommittedAbove99999Bytes) {
  ASSERT_EQ(uci_pilotrix_rt_init("pilotrix_rt"), 0);
  // The rule reads the size of the file it is given (the delta in the daemon).
  std::string sized = root.path("sized");
  EXPECT_EQ(uci_pilotrix_rt_commit_if_large(sized.c_str()), -1);  // cannot be read
  struct Case {
    size_t size;
    int committed;
  } cases[] = {{99999, 0}, {100000, 1}};
  for (const auto &c : cases) {
    ASSERT_EQ(uci_pilotrix_rt_session_power_set(static_cast<uint32_t>(c.size)), 0);
    root.write("sized", "");
    std::filesystem::resize_file(sized, c.size);
    EXPECT_EQ(uci_pilotrix_rt_commit_if_large(sized.c_str()), c.committed) << c.size;
  }
  std::string file = testkit::slurp(root.path("tmp/.config/pilotrix_rt"));
  EXPECT_NE(file.find("'100000'"), std::string::npos) << file;
}

}  // namespace
