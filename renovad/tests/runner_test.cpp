// The objects renovad.system and renovad.opkg: programs run from argument
// vectors, package lists, limits, time-outs.
#include <sys/stat.h>

#include "renovad_fixture.h"

namespace renovad_test {

namespace {

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "pkg" + std::to_string(i) + " - 1." + std::to_string(i) + " - package " + std::to_string(i) + "\n";
  return s;
}

struct ListCase {
  const char *name;
  const char *args;
  int status;
  const char *first;  // first row, as the tool prints it
  int rows;
  int total;
};

const ListCase kLists[] = {
    {"limit_zero_gives_100", R"({"limit":0})", 0, "pkg0", 100, 150},
    {"offset_counts_in_total", R"({"limit":3,"offset":5})", 0, "pkg5", 3, 150},
    {"negative_offset_is_zero", R"({"limit":1,"offset":-4})", 0, "pkg0", 1, 150},
    {"offset_beyond_the_end", R"({"offset":150})", 5, "", 0, 0},
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

struct Lists : Renovad, ::testing::WithParamInterface<ListCase> {};

}  // namespace

TEST_P(Lists, WindowAndTotal) {
  const ListCase &c = GetParam();
  root.write("opkg-list.txt", lines(150));
  control("opkg", R"({"list":{"stdout_file":"opkg-list.txt"}})");
  start_all();
  testkit::Run r = broker.tool({"call", "renovad.opkg", "list", c.args});
  ASSERT_EQ(status(r), c.status) << r.out << r.err << log();
  if (c.status != 0) return;
  EXPECT_EQ(testkit::count(r.out, "\"pkg"), c.rows) << r.out;
  EXPECT_NE(r.out.find(std::string("\"") + c.first + "\",\n\t\t\t\"1."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"total\": " + std::to_string(c.total)), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Opkg, Lists, ::testing::ValuesIn(kLists),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Renovad, ListRowsSplitAtTheSeparators) {
  control("opkg", R"({"list-installed":{"stdout":"a - 1.0\nb - 2.0 - two - parts\n"},"find":{"stdout":""}})");
  start_all();
  testkit::Run r = broker.tool({"call", "renovad.opkg", "list_installed", R"({"pattern":"*"})"});
  ASSERT_EQ(r.code, 0) << r.err;
  bus::Blob b;
  ASSERT_TRUE(bus::from_json(r.out, b)) << r.out;
  EXPECT_EQ(bus::to_json(b), R"({"packages":[["a","1.0"],["b","2.0","two - parts"]],"total":2})");
  EXPECT_EQ(calls("opkg").back().argv, (std::vector<std::string>{"list-installed", "-nocase", "*"}));
  EXPECT_EQ(status(broker.tool({"call", "renovad.opkg", "find", R"({"pattern":"nothing"})"})), 5);
}

// Every argument reaches the program as one, whatever it holds.
TEST_F(Renovad, PackageNameIsOneArgument) {
  start_all();
  const std::string name = "a b; touch /tmp/owned $(id)";
  testkit::Run r = broker.tool({"call", "renovad.opkg", "install", R"({"package":")" + name + R"("})"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"code\": 0"), std::string::npos) << r.out;
  EXPECT_EQ(calls("opkg").back().argv, (std::vector<std::string>{"--force-overwrite", "install", name}));
  EXPECT_EQ(status(broker.tool({"call", "renovad.opkg", "remove", "{}"})), 2);
}

TEST_F(Renovad, ReplyCarriesCodeAndOutput) {
  control("sysupgrade", R"({"exit":3,"stdout":"out\n","stderr":"err\n"})");
  start_all();
  testkit::Run r = broker.tool({"call", "renovad.system", "upgrade_test"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n\t\"code\": 3,\n\t\"stdout\": \"out\\n\",\n\t\"stderr\": \"err\\n\"\n}\n");
  EXPECT_EQ(calls("sysupgrade").back().argv,
            (std::vector<std::string>{"--test", root.path("tmp/firmware.bin")}));
}

// Output beyond 64 buffers of 4096 bytes per stream is logged and dropped.
TEST_F(Renovad, OutputBeyondTheLimitIsDropped) {
  root.write("big.txt", std::string(300000, 'x'));
  control("opkg", R"({"upgrade":{"stdout_file":"big.txt"}})");
  start_all();
  testkit::Run r = broker.tool({"call", "renovad.opkg", "upgrade"});
  ASSERT_EQ(status(r), 0) << r.err;
  EXPECT_EQ(testkit::count(r.out, "x"), 64 * 4096);
  EXPECT_TRUE(wait_log("stdout beyond 262144 bytes dropped"));
}

TEST_F(Renovad, HangingProgramIsKilledWithStatus7) {
  control("opkg", R"({"update":{"hang":true}})");
  // 7.5 s to the kill: the stand-in notes its call before it, also on a
  // busy machine.
  start_all(4);
  testkit::Run r = broker.tool({"-t", "20", "call", "renovad.opkg", "update"});
  EXPECT_EQ(status(r), 7) << r.out << r.err;
  ASSERT_EQ(calls("opkg", "update").size(), 1u);
  int pid = calls("opkg", "update")[0].pid;
  EXPECT_TRUE(testkit::wait_until([&] { return kill(pid, 0) != 0; })) << "opkg " << pid << " still runs";
}

TEST_F(Renovad, ConfigFilesAreReadAndWrittenWithinLimits) {
  root.write("etc/sysupgrade.conf", "/etc/keep\n");
  start_all();
  testkit::Run r = broker.tool({"call", "renovad.system", "backup_config_set", R"({"data":")" + std::string(3000, 'x') + R"("})"});
  EXPECT_EQ(status(r), 8);
  EXPECT_EQ(testkit::slurp(root.path("etc/sysupgrade.conf")), "/etc/keep\n");
  EXPECT_EQ(status(broker.tool({"call", "renovad.system", "backup_config_set", "{}"})), 2);
  EXPECT_EQ(status(broker.tool({"call", "renovad.system", "backup_config_set", R"({"data":"/etc/a\n"})"})), 0);
  r = broker.tool({"call", "renovad.system", "backup_config_get"});
  EXPECT_NE(r.out.find(R"("config": "/etc/a\n")"), std::string::npos) << r.out;
  EXPECT_EQ(status(broker.tool({"call", "renovad.opkg", "config_get"})), 4);  // no feed file
  EXPECT_EQ(status(broker.tool({"call", "renovad.system", "upgrade_clean"})), 4);
  root.write("tmp/backup.tar.gz", "x");
  EXPECT_EQ(status(broker.tool({"call", "renovad.system", "backup_clean"})), 0);
  EXPECT_EQ(access(root.path("tmp/backup.tar.gz").c_str(), F_OK), -1);
  EXPECT_EQ(status(broker.tool({"call", "renovad.system", "backup_list"})), 5);
}

TEST_F(Renovad, ResetTestLooksForMtdAndTheDataPartition) {
  start_all();
  auto supported = [&] { return broker.tool({"call", "renovad.system", "reset_test"}).out; };
  EXPECT_NE(supported().find("false"), std::string::npos);
  root.write("proc/mtd", "dev:    size   erasesize  name\nmtd5: 00200000 00010000 \"rootfs_data\"\n");
  EXPECT_NE(supported().find("false"), std::string::npos);  // no /sbin/mtd
  mkdir(root.path("sbin").c_str(), 0755);
  ASSERT_EQ(symlink((std::string(STANDINS_DIR) + "/mtd").c_str(), root.path("sbin/mtd").c_str()), 0);
  EXPECT_NE(supported().find("true"), std::string::npos);
  root.write("proc/mtd", "mtd5: 00200000 00010000 \"rootfs\"\n");
  EXPECT_NE(supported().find("false"), std::string::npos);

  ASSERT_EQ(status(broker.tool({"call", "renovad.system", "reset_start"})), 0);
  ASSERT_TRUE(wait_calls("mtd", "*", 1)) << log();
  EXPECT_EQ(calls("mtd")[0].argv, (std::vector<std::string>{"-r", "erase", "rootfs_data"}));
}

TEST_F(Renovad, RebootRunsTheRootsReboot) {
  mkdir(root.path("sbin").c_str(), 0755);
  ASSERT_EQ(symlink((std::string(STANDINS_DIR) + "/reboot").c_str(), root.path("sbin/reboot").c_str()), 0);
  start_all();
  ASSERT_EQ(status(broker.tool({"call", "renovad.system", "reboot"})), 0);
  ASSERT_TRUE(wait_calls("reboot", "*", 1)) << log();
}

}  // namespace renovad_test
