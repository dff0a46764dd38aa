// The proxy list and the exec request against a real broker and a scripted
// bus peer standing in for the proxy and the remote unit's file service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <list>
#include <string>
#include <vector>

#include "bushelpers.h"
#include "loop.h"
#include "testing.h"

namespace {

class BusHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("STATION_HOSTNAME", "7A0000000001", 1);
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(broker_.connect(ctx_));
    serials_.fill("");
    table_.serial_get = [this](int i) { return serials_.at(static_cast<size_t>(i)); };
    table_.serial_set = [this](int i, const std::string &s) { serials_.at(static_cast<size_t>(i)) = s; };
    table_.count_set = [this](int n) { count_ = n; };
  }
  void TearDown() override {
    ctx_.disconnect();
    peers_.clear();
    broker_.stop();
    loop::done();
    unsetenv("STATION_HOSTNAME");
  }
  // Starts the scripted peer; returns its log of calls.
  std::string peer(const std::string &config) {
    testkit::BusPeer &p = peers_.emplace_back(root_, broker_);
    EXPECT_TRUE(p.start(config));
    return p.log_path();
  }
  int list() {
    return ubus_owsd_list_invoke(ctx_, 400, [this](const bus::Blob &m) { owsd_list_cb(m, table_); });
  }

  testkit::TempRoot root_{"bushelpers_test"};
  testkit::BusBroker broker_{root_};
  std::list<testkit::BusPeer> peers_;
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
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(log).find("sync") != std::string::npos; }));
  std::string calls = testkit::slurp(log);
  EXPECT_NE(calls.find(R"("args":{"command":"date","params":["-s","2024-01-02 03:04:05"]})"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find(R"("args":{"command":"hwclock","params":["-u","-w"]})"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("args":{"command":"sync","params":[]})"), std::string::npos) << calls;
}

}  // namespace
