// Typed tables: building, policies, JSON both ways, malformed input.
#include <gtest/gtest.h>

#include <cmath>

#include "blob.h"

namespace {

TEST(Blob, KeepsOrderAndRepeatedNames) {
  bus::Blob b;
  b.add_string("name", "x");
  b.add_int("duration", 60);
  b.add_double("amps", 16.5);
  b.add_int("duration", 120);
  b.add_double("amps", 10.0);
  std::vector<std::string> names;
  for (const bus::Attr &a : b) names.emplace_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "duration", "amps", "duration", "amps"}));
  EXPECT_EQ(b.find("duration")->i32(), 60);
}

TEST(Blob, NestedTablesBuiltInPlace) {
  bus::Blob b;
  size_t t = b.open_table("outer");
  b.add_bool("on", true);
  size_t a = b.open_array("list");
  b.add_int("", 1);
  b.add_int("", 2);
  b.close(a);
  b.close(t);
  b.add_string("after", "y");
  EXPECT_EQ(bus::to_json(b), R"({"outer":{"on":true,"list":[1,2]},"after":"y"})");
  bus::Blob copy;
  ASSERT_TRUE(copy.assign(b.bytes()));
  EXPECT_EQ(copy, b);
}

TEST(Blob, PolicyLeavesWrongTypesUnset) {
  bus::Blob b;
  b.add_int("id", 3);
  b.add_bool("flag", true);
  b.add_string("text", "abc");
  b.add_int("flag2", 1);
  b.add_int64("big", 1LL << 40);
  b.add_u8("small", 5);
  static const bus::Policy policy[] = {
      {"id", bus::INT32},  {"flag", bus::BOOL}, {"text", bus::INT32},
      {"flag2", bus::BOOL}, {"missing", bus::STRING}, {"big", bus::INT64},
      {"flag", bus::INT32}, {"text", bus::UNSPEC}, {"small", bus::BOOL},
      {"flag", bus::INT8},
  };
  auto tb = bus::parse(b, policy);
  ASSERT_EQ(tb.size(), 10u);
  ASSERT_TRUE(tb[0]);
  EXPECT_EQ(tb[0]->i32(), 3);
  ASSERT_TRUE(tb[1]);
  EXPECT_TRUE(tb[1]->boolean());
  EXPECT_FALSE(tb[2]);  // a string is not an int32
  EXPECT_FALSE(tb[3]);  // an int32 is not a bool
  EXPECT_FALSE(tb[4]);
  ASSERT_TRUE(tb[5]);
  EXPECT_EQ(tb[5]->i64(), 1LL << 40);
  EXPECT_FALSE(tb[6]);  // a bool is not an int32
  ASSERT_TRUE(tb[7]);
  EXPECT_EQ(tb[7]->str(), "abc");
  // a bool is its own type, not a small integer
  EXPECT_FALSE(tb[8]);
  EXPECT_FALSE(tb[9]);
  EXPECT_EQ(bus::to_json(b), R"({"id":3,"flag":true,"text":"abc","flag2":1,"big":1099511627776,"small":5})");
}

TEST(Json, TypesOfNumbersAndLiterals) {
  bus::Blob b;
  ASSERT_TRUE(bus::from_json(
      R"({"i":42,"neg":-2147483648,"big":2147483648,"d":1.5,"e":1e3,"t":true,"f":false,"s":"a\"b\u00e9","n":null,"a":[1,"x"],"o":{}})",
      b));
  struct Want {
    const char *name;
    bus::Type type;
  } want[] = {{"i", bus::INT32},  {"neg", bus::INT32}, {"big", bus::INT64}, {"d", bus::DOUBLE},
              {"e", bus::DOUBLE}, {"t", bus::BOOL},    {"f", bus::BOOL},    {"s", bus::STRING},
              {"a", bus::ARRAY},  {"o", bus::TABLE}};
  for (const Want &w : want) {
    auto a = b.find(w.name);
    ASSERT_TRUE(a) << w.name;
    EXPECT_EQ(a->type, w.type) << w.name;
  }
  EXPECT_FALSE(b.find("n"));
  EXPECT_EQ(b.find("big")->i64(), 2147483648LL);
  EXPECT_EQ(b.find("s")->str(), "a\"b\xc3\xa9");
  // numbers beyond a double's range: infinity and zero, not garbage
  bus::Blob far;
  ASSERT_TRUE(bus::from_json(R"({"huge":1e400,"tiny":-1e-400})", far));
  EXPECT_TRUE(std::isinf(far.find("huge")->dbl()));
  EXPECT_EQ(far.find("tiny")->dbl(), 0.0);
  EXPECT_EQ(bus::to_json(far), R"({"huge":null,"tiny":-0.0})");
}

TEST(Json, RoundTripKeepsRepeatedNamesAndTypes) {
  const char *text =
      R"({"schedule":{"duration":60,"amps":16.0,"power":11000,"duration":120,"amps":6.5,"power":4000},"id":-1,"big":-9000000000,"ok":false,"name":"p\\q\n"})";
  bus::Blob b;
  ASSERT_TRUE(bus::from_json(text, b));
  EXPECT_EQ(bus::to_json(b), text);
  bus::Blob again;
  ASSERT_TRUE(bus::from_json(bus::to_json(b, true), again));
  EXPECT_EQ(again, b);
}

TEST(Json, RejectsMalformedText) {
  const char *bad[] = {"",          "[]",          "{",           "{\"a\":}",   "{\"a\":1,}",
                       "{\"a\" 1}", "{\"a\":tru}", "{\"a\":\"x}", "{} x",       "{\"a\":01x}",
                       "{\"a\":\"\\ud800\"}",       "{\"a\":-}"};
  for (const char *t : bad) {
    bus::Blob b;
    EXPECT_FALSE(bus::from_json(t, b)) << t;
    EXPECT_TRUE(b.empty()) << t;
  }
  std::string deep(100, '[');
  bus::Blob b;
  EXPECT_FALSE(bus::from_json("{\"a\":" + deep + std::string(100, ']') + "}", b));
}

TEST(Blob, MalformedEncodingRefused) {
  bus::Blob good;
  size_t t = good.open_table("t");
  good.add_int("x", 1);
  good.close(t);
  const std::string &g = good.bytes();
  std::vector<std::string> bad;
  for (size_t cut = 1; cut < g.size(); cut++) bad.push_back(g.substr(0, cut));  // truncated
  std::string wrong_type = g;
  wrong_type[0] = 99;
  bad.push_back(wrong_type);
  std::string wrong_size = g;
  wrong_size[11] = 3;  // int32 payload length changed inside the table
  bad.push_back(wrong_size);
  for (const std::string &s : bad) {
    bus::Blob b;
    EXPECT_FALSE(b.assign(s));
  }
}

}  // namespace
