// The external address: the preference over interface dumps, and the dump
// asked of a scripted network service on a real broker.
#include "external_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"
#include "loop.h"
#include "testing.h"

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

// A broker and, when given a configuration, the scripted network service.
class NetworkService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.start());
    ASSERT_TRUE(broker_.connect(ctx_));
  }
  void TearDown() override {
    ctx_.disconnect();
    peer_.stop();
    broker_.stop();
    loop::done();
  }
  void network(const std::string &dump_case) {
    ASSERT_TRUE(peer_.start(R"({"objects":[{"name":"network.interface","type":"netifd",)"
                            R"("methods":{"dump":[)" + dump_case + "]}}]}"));
  }
  testkit::TempRoot root_{"talvend_extip"};
  testkit::BusBroker broker_{root_};
  testkit::BusPeer peer_{root_, broker_};
  bus::Context ctx_;
};

TEST_F(NetworkService, AddressFromTheDump) {
  network("{\"reply\":" +
          dump({{"loopback", {"127.0.0.1"}}, {"lan", {"192.168.1.10"}}, {"wan", {"10.0.0.5"}}}) +
          "}");
  EXPECT_EQ(get_external_ip(ctx_), "10.0.0.5");
  EXPECT_NE(peer_.log().find("\"method\":\"dump\""), std::string::npos);
}

TEST_F(NetworkService, NoServiceOrAFailedCallGivesNothing) {
  EXPECT_EQ(get_external_ip(ctx_), "");
  network(R"({"status":9})");
  EXPECT_EQ(get_external_ip(ctx_), "");
}

// The address toward the central system: the route's source address for a
// numeric or resolvable host; the network service's address for a name
// without an IPv4 answer; "0.0.0.0" when there is none either.
TEST_F(NetworkService, AddressTowardTheBackendHost) {
  EXPECT_EQ(external_ip_toward(ctx_, "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(external_ip_toward(ctx_, "localhost"), "127.0.0.1");
  EXPECT_EQ(external_ip_toward(ctx_, "no-such-host.invalid"), "0.0.0.0") << "no network service";
  network("{\"reply\":" + dump({{"wan", {"10.0.0.5"}}}) + "}");
  EXPECT_EQ(external_ip_toward(ctx_, "no-such-host.invalid"), "10.0.0.5");
  EXPECT_EQ(external_ip_toward(ctx_, "::1"), "10.0.0.5") << "an IPv6 host has no IPv4 answer";
  EXPECT_EQ(route_source_address("::1"), "");
}

TEST(BackendUrl, PartsAndFailures) {
  backend_url_parts u;
  ASSERT_EQ(backend_url_parse("http://cs.example.org:8080/ocpp/cp?x=1#f", u), 0);
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.host, "cs.example.org");
  EXPECT_EQ(u.port, 8080);
  EXPECT_EQ(u.path, "ocpp/cp");
  EXPECT_EQ(u.query, "x=1");
  EXPECT_EQ(u.fragment, "f");
  ASSERT_EQ(backend_url_parse("https://[::1]/", u), 0);
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, 0);
  EXPECT_EQ(u.path, "");
  for (const char *bad : {"", "http//no-scheme", "cs.example.org/ocpp", "http://exa mple.org/"})
    EXPECT_EQ(backend_url_parse(bad, u), -1) << bad;
  EXPECT_EQ(backend_url_parse(nullptr, u), -1);
}

}  // namespace
