// The external address: the preference over interface dumps, and the dump
// asked of a scripted network service on a real broker.
#include "external_ip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bus.h"
#include "loop.h"

extern char **environ;

namespace {

// {"interface": [{"interface": name, "ipv4-address": [{"address": a}], ...}]}
std::string dump(const std::vector<std::pair<std::string, std::vector<std::string>>> &ifaces) {
  std::string j = "{\"interface\":[";
  for (size_t i = 0; i < ifaces.size(); ++i) {
    j += (i ? "," : "") + std::string("{\"interface\":\"") + ifaces[i].first + "\",\"up\":true,";
    std::string v4, v6;
    for (const auto &a : ifaces[i].second) {
      std::string &list = a.find(':') == std::string::npos ? v4 : v6;
      list += (list.empty() ? "" : ",") + std::string("{\"address\":\"") + a + "\",\"mask\":24}";
    }
    j += "\"ipv4-address\":[" + v4 + "],\"ipv6-address\":[" + v6 + "]}";
  }
  return j + "]}";
}

TEST(ExternalIp, Preference) {
  struct {
    const char *what;
    std::vector<std::pair<std::string, std::vector<std::string>>> ifaces;
    const char *expected;
  } cases[] = {
      {"wan overwrites lan", {{"lan", {"192.168.1.10"}}, {"wan", {"10.0.0.5"}}}, "10.0.0.5"},
      {"public overwrites wan", {{"wan", {"192.168.1.10"}}, {"lan", {"172.16.0.2"}}}, "172.16.0.2"},
      {"only loopback", {{"loopback", {"127.0.0.1"}}}, ""},
      {"10 beats 192.168", {{"lan", {"192.168.1.10"}}, {"vpn", {"10.8.0.1"}}}, "10.8.0.1"},
      {"192.168 does not replace 10",
       {{"vpn", {"10.8.0.1"}}, {"lan", {"192.168.1.10"}}},
       "10.8.0.1"},
      {"first private kept", {{"a", {"192.168.1.10"}}, {"b", {"192.168.2.10"}}}, "192.168.1.10"},
      {"last public wins", {{"a", {"8.8.8.8"}}, {"b", {"9.9.9.9", "10.1.1.1"}}}, "9.9.9.9"},
      {"IPv6 takes no part", {{"wan6", {"2001:db8::1"}}, {"lan", {"192.168.1.1"}}}, "192.168.1.1"},
      {"wan6 over lan", {{"lan", {"192.168.1.1"}}, {"wan6", {"10.0.0.9"}}}, "10.0.0.9"},
      {"no interfaces", {}, ""},
  };
  for (const auto &c : cases) {
    bus::Blob b;
    ASSERT_TRUE(bus::from_json(dump(c.ifaces), b)) << c.what;
    EXPECT_EQ(external_ip_from_dump(b), c.expected) << c.what;
  }
  bus::Blob odd;  // wrong types are passed over
  ASSERT_TRUE(bus::from_json(R"({"interface":[{"interface":5,"ipv4-address":{"address":"1.2.3.4"}},
      "x", {"ipv4-address":[{"address":7},{"address":"300.1.1.1"},{"address":"8.8.4.4"}]}]})",
                             odd));
  EXPECT_EQ(external_ip_from_dump(odd), "8.8.4.4");
}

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
  posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char *> a;
  for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A broker and, when given a configuration, the scripted network service.
class NetworkService : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvend_extip.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("STATION_ROOT", dir_.c_str(), 1);
    sock_ = dir_ + "/ubus.sock";
    broker_ = spawn({UBUSD, "-s", sock_}, dir_ + "/ubusd.out");
    ASSERT_GT(broker_, 0);
    for (int i = 0; i < 500 && !ctx_.connected(); ++i) {
      if (ctx_.connect(sock_) != bus::STATUS_OK) usleep(10000);
    }
    ASSERT_TRUE(ctx_.connected());
  }
  void TearDown() override {
    ctx_.disconnect();
    for (pid_t p : {peer_, broker_}) {
      if (p <= 0) continue;
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    loop::done();
    std::filesystem::remove_all(dir_);
  }
  void network(const std::string &dump_case) {
    std::string cfg = dir_ + "/peer.json", log = dir_ + "/peer.log";
    std::ofstream(cfg) << R"({"objects":[{"name":"network.interface","type":"netifd",)"
                       << R"("methods":{"dump":[)" << dump_case << "]}}]}";
    peer_ = spawn({UBUS_PEER, "-s", sock_, "-c", cfg, "-l", log}, dir_ + "/peer.out");
    ASSERT_GT(peer_, 0);
    for (int i = 0; i < 500 && slurp(log).find("\"ready\"") == std::string::npos; ++i)
      usleep(10000);
    ASSERT_NE(slurp(log).find("\"ready\""), std::string::npos) << slurp(dir_ + "/peer.out.err");
  }
  std::string dir_, sock_;
  pid_t broker_ = -1, peer_ = -1;
  bus::Context ctx_;
};

TEST_F(NetworkService, AddressFromTheDump) {
  network("{\"reply\":" +
          dump({{"loopback", {"127.0.0.1"}}, {"lan", {"192.168.1.10"}}, {"wan", {"10.0.0.5"}}}) +
          "}");
  EXPECT_EQ(get_external_ip(ctx_), "10.0.0.5");
  EXPECT_NE(slurp(dir_ + "/peer.log").find("\"method\":\"dump\""), std::string::npos);
}

TEST_F(NetworkService, NoServiceOrAFailedCallGivesNothing) {
  EXPECT_EQ(get_external_ip(ctx_), "");
  network(R"({"status":9})");
  EXPECT_EQ(get_external_ip(ctx_), "");
}

}  // namespace
