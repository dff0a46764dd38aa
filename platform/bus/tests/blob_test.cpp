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
  // null is kept as an untyped field without a value
  ASSERT_TRUE(b.find("n"));
  EXPECT_EQ(b.find("n")->type, bus::UNSPEC);
  EXPECT_TRUE(b.find("n")->data.empty());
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

TEST(Json, NullKeepsItsPlace) {
  bus::Blob b;
  ASSERT_TRUE(bus::from_json(R"({"a":[1,null,3],"n":null,"t":{"x":null}})", b));
  EXPECT_EQ(bus::to_json(b), R"({"a":[1,null,3],"n":null,"t":{"x":null}})");
  std::vector<bus::Type> types;
  for (const bus::Attr &a : b.find("a")->children()) types.push_back(a.type);
  EXPECT_EQ(types, (std::vector<bus::Type>{bus::INT32, bus::UNSPEC, bus::INT32}));
  // it survives the wire encoding; an untyped field with a payload does not
  bus::Blob copy;
  EXPECT_TRUE(copy.assign(b.bytes()));
  std::string bad("\0\1\0\1\0\0\0nx", 9);
  EXPECT_FALSE(copy.assign(bad));
}

// The command-line tool's form of a table, as OpenWrt's tools print it.
TEST(Json, ToolForm) {
  struct Case {
    const char *json;
    int indent;
    const char *want;
  } cases[] = {
      {R"({"d":1.5,"z":0.1,"neg":-2.25,"big":1e20})", -1,
       R"({"d":1.500000,"z":0.100000,"neg":-2.250000,"big":100000000000000000000.000000})"},
      {R"({"a":1,"s":"x"})", 0, "{\n\t\"a\": 1,\n\t\"s\": \"x\"\n}"},
      {"{}", 0, "{\n\t\n}"},
      {"{}", -1, "{}"},
      {R"({"o":{},"l":[]})", 0, "{\n\t\"o\": {\n\t\t\n\t},\n\t\"l\": [\n\t\t\n\t]\n}"},
      {R"({"o":{},"l":[],"n":null})", -1, R"({"o":{},"l":[],"n":null})"},
      {R"({"a":[1,{"b":true}]})", 0, "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": true\n\t\t}\n\t]\n}"},
      // an empty name is left out; a form feed is \u000c; '/' stays
      {R"({"":1,"f":"a\fb/c\u0001"})", -1, R"({1,"f":"a\u000cb/c\u0001"})"},
  };
  for (const Case &k : cases) {
    bus::Blob b;
    ASSERT_TRUE(bus::from_json(k.json, b)) << k.json;
    EXPECT_EQ(bus::format_json(b.range(), false, k.indent), k.want) << k.json;
  }
  // not-a-number and infinity as the C library prints them
  bus::Blob nf;
  nf.add_double("i", 1.0 / 0.0);
  nf.add_double("m", -1.0 / 0.0);
  EXPECT_EQ(bus::format_json(nf.range(), false, -1), R"({"i":inf,"m":-inf})");
  // indentation stops at 16 tabs
  std::string deep = "{\"a\":1}";
  for (int i = 0; i < 20; i++) deep = "{\"a\":" + deep + "}";
  bus::Blob d;
  ASSERT_TRUE(bus::from_json(deep, d));
  std::string out = bus::format_json(d.range(), false, 0);
  EXPECT_NE(out.find("\n" + std::string(16, '\t') + "\"a\": 1"), std::string::npos);
  EXPECT_EQ(out.find(std::string(17, '\t')), std::string::npos);
}

// What OpenWrt's tools take besides standard JSON, only when asked for.
TEST(Json, LenientFormOfTheTool) {
  struct Case {
    const char *text;
    const char *want;  // nullptr: refused even so
  } cases[] = {
      {"{'a':'b\"c','n':[1,2,],}", R"({"a":"b\"c","n":[1,2]})"},
      {"{\"t\":\"x\ty\"}", R"({"t":"x\ty"})"},
      {"{'a':1 ", nullptr},
      {"{,}", nullptr},
      {"[1]", nullptr},
  };
  for (const Case &k : cases) {
    bus::Blob strict, lenient;
    EXPECT_FALSE(bus::from_json(k.text, strict)) << k.text;
    EXPECT_EQ(bus::from_json(k.text, lenient, true), k.want != nullptr) << k.text;
    if (k.want) {
      EXPECT_EQ(bus::to_json(lenient), k.want) << k.text;
    }
  }
}

// Read as OpenWrt's tools read JSON, a repeated name keeps its first place
// and takes its last value, at every depth; strict reading keeps them all.
TEST(Json, LenientReadingKeepsTheLastOfARepeatedName) {
  const struct {
    const char *text, *want;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":"x","a":[1]})", R"({"a":[1]})"},
      {R"({"t":{"x":1,"x":{"y":1,"z":0,"y":2}},"t2":{}})", R"({"t":{"x":{"y":2,"z":0}},"t2":{}})"},
      {R"({"l":[{"a":1,"a":2},1,1],"n":null,"n":true})", R"({"l":[{"a":2},1,1],"n":true})"},
  };
  for (const auto &k : cases) {
    bus::Blob b;
    ASSERT_TRUE(bus::from_json(k.text, b, true)) << k.text;
    EXPECT_EQ(bus::to_json(b), k.want) << k.text;
  }
  bus::Blob strict;
  ASSERT_TRUE(bus::from_json(R"({"a":1,"a":2})", strict));
  EXPECT_EQ(bus::to_json(strict), R"({"a":1,"a":2})");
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
