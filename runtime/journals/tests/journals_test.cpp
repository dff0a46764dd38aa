// Journal lines as the test bench reads them back: quoting, times in the
// unit's time zone, the 2038 default of an unset end, whole lines from two
// writers at once.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "journals.h"
#include "testing.h"

namespace {

struct Journals : ::testing::Test {
  testkit::TempRoot root{"journals"};
  void SetUp() override {
    std::filesystem::create_directories(root.path("etc"));
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { csv_sessions_warnings_close(); }
};

TEST_F(Journals, SessionAndWarningLines) {
  csv_sessions_warnings_init();
  // 2147483647 is what an unset end (4294967295 written, read back signed) gives.
  csv_save_session_line("7J1901000057.mennekes", 1700000000, 2147483647, 1234, "04\"A1");
  csv_save_warning("7J1901000057.mennekes", "22 - ac contactor \"main\" malfunction", "on");
  EXPECT_EQ(testkit::slurp(root.path("etc/sessions.csv")),
            "\"7J1901000057.mennekes\",\"Tue Nov 14 22:13:20 2023\",\"Tue Jan 19 03:14:07 2038\","
            "\"1234\",\"04\"\"A1\"\n");
  std::string w = testkit::slurp(root.path("etc/warnings.csv"));
  EXPECT_EQ(w.rfind("\"7J1901000057.mennekes\",\"", 0), 0u) << w;
  EXPECT_NE(w.find("\",\"22 - ac contactor \"\"main\"\" malfunction\",\"on\"\n"), std::string::npos) << w;
  EXPECT_EQ(csv_time_text(0), "Thu Jan  1 00:00:00 1970");
  EXPECT_EQ(uid_tail("04A1B2C3D4"), "...C3D4");
  EXPECT_EQ(uid_tail("AB"), "AB");

  // Appends; a journal that cannot be opened is skipped.
  csv_sessions_warnings_close();
  std::filesystem::remove(root.path("etc/warnings.csv"));
  std::filesystem::create_directories(root.path("etc/warnings.csv"));  // a folder: cannot open
  csv_sessions_warnings_init();
  csv_save_warning("x", "10 - emergency pushbutton", "off");
  csv_save_session_line("x", 0, 0, 0, "u");
  EXPECT_EQ(testkit::count(testkit::slurp(root.path("etc/sessions.csv")), "\n"), 2);
}

TEST_F(Journals, TwoWritersGiveWholeLines) {
  const int kLines = 400;
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      csv_sessions_warnings_init();
      std::string who = k == 0 ? "7J1901000057.mennekesleft" : "7J1901000057.mennekesright";
      for (int i = 0; i < kLines; i++) csv_save_warning(who, "11 - open door", i % 2 ? "on" : "off");
      csv_sessions_warnings_close();
      _exit(0);
    }
  }
  for (pid_t p : kids) {
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_EQ(testkit::exit_code(st), 0);
  }
  std::istringstream in(testkit::slurp(root.path("etc/warnings.csv")));
  std::string line;
  int left = 0, right = 0;
  while (std::getline(in, line)) {
    bool l = line.rfind("\"7J1901000057.mennekesleft\",\"", 0) == 0;
    bool r = line.rfind("\"7J1901000057.mennekesright\",\"", 0) == 0;
    ASSERT_TRUE(l || r) << line;
    ASSERT_TRUE(line.ends_with("\",\"11 - open door\",\"on\"") || line.ends_with("\",\"11 - open door\",\"off\""))
        << line;
    left += l;
    right += r;
  }
  EXPECT_EQ(left, kLines);
  EXPECT_EQ(right, kLines);
}

}  // namespace
