// Forwarded and relayed tables: patched fields, secrets out of logs and
// replies, the mask never forwarded.
#include <gtest/gtest.h>

#include "daemon.h"

using namespace plinthd;

namespace {

bus::Blob json(const char *text) {
  bus::Blob b;
  EXPECT_TRUE(bus::from_json(text, b)) << text;
  return b;
}

TEST(PlinthdTables, PatchReplacesInPlaceAndAddsMissing) {
  bus::Blob t = json(R"({"client":1,"foo":2,"client":5,"url":"ws://x"})");
  bus::Blob p = patched(t, {{"stop_transaction_on_ev_side_disconnect", bus::BOOL, 1},
                            {"client", bus::INT32, 0},
                            {"connection_timeout", bus::INT32, 180}});
  EXPECT_EQ(bus::to_json(p),
            R"({"client":0,"foo":2,"url":"ws://x","stop_transaction_on_ev_side_disconnect":true,)"
            R"("connection_timeout":180})");
}

TEST(PlinthdTables, SecretsMaskedDroppedAndKept) {
  bus::Blob t = json(R"({"url":"ws://x","password":"s3cr3t","AuthorizationKey":"k","nested":)"
                     R"({"api_token":"t","n":1},"passes":2})");
  std::string logged = loggable(t);
  EXPECT_EQ(logged.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(logged, R"({"url":"ws://x","password":"********","AuthorizationKey":"********",)"
                    R"("nested":{"api_token":"********","n":1},"passes":"********"})");
  EXPECT_EQ(bus::to_json(with_passwords_masked(t)),
            R"({"url":"ws://x","password":"********","AuthorizationKey":"k","nested":{"api_token":"t","n":1},)"
            R"("passes":2})");
  bus::Blob back = json(R"({"url":"ws://y","password":"********","inner":{"password":"********","a":true}})");
  EXPECT_EQ(bus::to_json(without_masked(back)), R"({"url":"ws://y","inner":{"a":true}})");
}

}  // namespace
