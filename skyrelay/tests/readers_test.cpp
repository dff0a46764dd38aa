// The connector's readers of outside input (the fixed header of a packet
// from the broker, the provisioning reply, a stored sample file) on hostile
// texts: nesting far beyond any stack is refused, not followed; huge numbers
// are only data.
#include <gtest/gtest.h>

#include <string>

#include "link_guard.h"
#include "mqtt.h"
#include "sample.h"
#include "storage.h"

namespace {

std::string nest(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// The length a packet announces is known from its first bytes, before any of
// its body has come.
TEST(SkyrelayReaders, PacketHeader) {
  struct {
    std::string bytes;
    int header;
    uint32_t remaining;
  } cases[] = {{"\x20\x02\x00\x00", 2, 2},
               {std::string("\x30\x00", 2), 2, 0},
               {"\x30\x80\x20", 3, 4096},
               {"\x30\x81\x20", 3, 4097},
               {"\x30\xff\xff\xff\x7f", 5, 268435455},
               {"\x30\xff\xff\xff\xff\x01", -1, 0},
               {"\x30\x80", 0, 0},
               {"\x30", 0, 0},
               {"", 0, 0}};
  for (const auto &c : cases) {
    uint32_t remaining = 0;
    int header = skyrelay::mqtt_fixed_header(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size(),
                                             remaining);
    EXPECT_EQ(header, c.header) << c.bytes.size();
    if (header > 0) EXPECT_EQ(remaining, c.remaining) << c.bytes.size();
  }
}

TEST(SkyrelayReaders, ProvisioningReply) {
  std::string status, type, value;
  ASSERT_TRUE(skyrelay::parse_provisioning_reply(
      R"({"status":"SUCCESS","credentialsType":"ACCESS_TOKEN","credentialsValue":"tok"})", status, type, value));
  EXPECT_EQ(status, "SUCCESS");
  EXPECT_EQ(value, "tok");
  for (const std::string &text :
       {R"({"status":"SUCCESS","credentialsType":"ACCESS_TOKEN","credentialsValue":)" + nest(100000) + "}",
        R"({"status":"SUCCESS","x":)" + nest(65) + "}", std::string(1 << 20, '{')}) {
    status = type = value = "old";
    EXPECT_FALSE(skyrelay::parse_provisioning_reply(text, status, type, value)) << text.substr(0, 60);
  }
  // Numbers where texts belong are no texts.
  ASSERT_TRUE(skyrelay::parse_provisioning_reply(
      R"({"status":18446744073709551616,"credentialsType":1e300,"credentialsValue":-1})", status, type, value));
  EXPECT_EQ(status, "");
}

TEST(SkyrelayReaders, StoredSample) {
  skyrelay::json entry;
  ASSERT_TRUE(skyrelay::pack_entry(R"({"ts":1700000000000,"values":{"a":{"fsm":"charging"}}})", entry));
  EXPECT_EQ(skyrelay::to_text(entry), R"({"ts":1700000000000,"values":{"a":{"fsm":"charging"}}})");
  // Too deep: the values are left empty, and the entry still renders.
  std::string deep = R"({"ts":1700000000001,"values":)" + std::string(100000, '{') + std::string(100000, '}') + "}";
  ASSERT_TRUE(skyrelay::pack_entry(deep, entry));
  EXPECT_EQ(skyrelay::to_text(entry), R"({"ts":1700000000001,"values":{}})");
  ASSERT_TRUE(skyrelay::pack_entry(R"({"ts":99999999999999999999999,"values":{"n":18446744073709551616}})", entry));
  EXPECT_EQ(entry["values"]["n"].dump(), "1.8446744073709552e+19");
}

}  // namespace
