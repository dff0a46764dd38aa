// The proxy list and the exec request against a real broker and a scripted
// bus peer standing in for the proxy and the remote unit's file service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bushelpers.h"
#include "loop.h"

extern char **environ;

namespace {

const std::string bin = std::string(STATION_BUILD_DIR) + "/platform/bus/";

std::string slurp(const std::string &f) {
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char *> a;
  for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool wait_for(const std::function<bool()> &cond) {
  for (int i = 0; i < 1000; i++) {
    if (cond()) return true;
    usleep(10000);
  }
  return false;
}

class BusHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bushelpers_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("STATION_ROOT", dir_.c_str(), 1);
    setenv("STATION_HOSTNAME", "7A0000000001", 1);
    sock_ = dir_ + "/ubus.sock";
    pids_.push_back(spawn({bin + "ubusd", "-s", sock_}, dir_ + "/ubusd.out"));
    ASSERT_TRUE(wait_for([&] {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
      bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
      return ok;
    }));
    ASSERT_EQ(ctx_.connect(sock_), bus::STATUS_OK);
    serials_.fill("");
    table_.serial_get = [this](int i) { return serials_.at(static_cast<size_t>(i)); };
    table_.serial_set = [this](int i, const std::string &s) { serials_.at(static_cast<size_t>(i)) = s; };
    table_.count_set = [this](int n) { count_ = n; };
  }
  void TearDown() override {
    ctx_.disconnect();
    for (pid_t p : pids_) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    loop::done();
    unsetenv("STATION_HOSTNAME");
    unsetenv("STATION_ROOT");
    std::filesystem::remove_all(dir_);
  }
  // Starts the scripted peer; returns its log of calls.
  std::string peer(const std::string &config) {
    std::string cfg = dir_ + "/peer.json", log = dir_ + "/peer.log";
    std::ofstream(cfg) << config;
    pids_.push_back(spawn({bin + "ubus-peer", "-s", sock_, "-c", cfg, "-l", log}, dir_ + "/peer.out"));
    EXPECT_TRUE(wait_for([&] { return slurp(log).find("\"ready\"") != std::string::npos; }));
    return log;
  }
  int list() {
    return ubus_owsd_list_invoke(ctx_, 400, [this](const bus::Blob &m) { owsd_list_cb(m, table_); });
  }

  std::string dir_, sock_;
  std::vector<pid_t> pids_;
  bus::Context ctx_;
  std::array<std::string, owsd_max_cp> serials_;
  owsd_cp_table table_;
  int count_ = -1;
};

std::string proxy_config(const std::vector<std::string> &names) {
  std::string reply;
  for (const auto &n : names) reply += (reply.empty() ? "" : ",") + ("\"" + n + "\":{}");
  return R"({"objects":[{"name":"owsd.ubusproxy","type":"owsd","methods":{"list":[{"reply":{)" +
         reply + "}}]}}]}";
}

TEST_F(BusHelpers, ProxyListFillsTheTable) {
  peer(proxy_config({"7A0000000002", "7A0000000001", "7M0100000001", "7M0300000005", "gateway-1",
                     "7a0000000009", "7A00000000099", "7A00000-0009", "7A0000000002", "7B0000000003"}));
  ASSERT_EQ(list(), bus::STATUS_OK);
  EXPECT_EQ(count_, 4);
  EXPECT_EQ(serials_[0], "7A0000000001") << "own unit first";
  EXPECT_EQ(serials_[1], "7A0000000002");
  EXPECT_EQ(serials_[2], "7M0300000005") << "not an inverter";
  EXPECT_EQ(serials_[3], "7B0000000003");
  EXPECT_EQ(serials_[4], "");
}

TEST_F(BusHelpers, ProxyListIsCappedAtTheTableSize) {
  std::vector<std::string> names;
  for (int i = 2; i < 2 + 40; ++i) {
    char sn[16];
    std::snprintf(sn, sizeof sn, "7A%010d", i);
    names.push_back(sn);
  }
  peer(proxy_config(names));
  ASSERT_EQ(list(), bus::STATUS_OK);
  EXPECT_EQ(count_, owsd_max_cp);
  EXPECT_EQ(serials_[owsd_max_cp - 1], "7A0000000030");
}

TEST_F(BusHelpers, MissingServicesGiveStatus3) {
  EXPECT_EQ(list(), 3);
  EXPECT_EQ(count_, -1) << "the table is not touched";
  EXPECT_EQ(ubus_exec_invoke(ctx_, 500, "7A0000000002", "hwclock", {"-u", "-w"}), 3);
}

TEST_F(BusHelpers, ExecCarriesCommandAndParams) {
  std::string log = peer(
      R"({"objects":[{"name":"7A0000000002/file","type":"file","methods":{"exec":[{"reply":{"code":0}}]}}]})");
  EXPECT_EQ(ubus_exec_invoke(ctx_, 500, "7A0000000002", "date", {"-s", "2024-01-02 03:04:05"}), 0);
  EXPECT_EQ(ubus_exec_invoke(ctx_, 500, "7A0000000002", "hwclock", {"-u", "-w"}), 0);
  EXPECT_EQ(ubus_exec_invoke(ctx_, 500, "7A0000000002", "sync", {}), 0);
  ASSERT_TRUE(wait_for([&] { return slurp(log).find("sync") != std::string::npos; }));
  std::string calls = slurp(log);
  EXPECT_NE(calls.find(R"("args":{"command":"date","params":["-s","2024-01-02 03:04:05"]})"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find(R"("args":{"command":"hwclock","params":["-u","-w"]})"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("args":{"command":"sync","params":[]})"), std::string::npos) << calls;
}

}  // namespace
