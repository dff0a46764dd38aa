// The bounded reader of outside JSON: nesting up to the bound and not one
// level more (never on the call stack, however deep the input), integers
// and numbers only within their range.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "json_read.h"

namespace {

std::string nest(size_t n, const std::string &inner = "") {
  return std::string(n, '[') + inner + std::string(n, ']');
}

TEST(JsonRead, NestingUpToTheBound) {
  struct {
    std::string text;
    size_t bound;
    bool ok;
  } cases[] = {
      {nest(64), kJsonDepthMax, true},
      {nest(65), kJsonDepthMax, false},
      {"{\"a\":" + nest(63) + "}", kJsonDepthMax, true},
      {"{\"a\":" + nest(64) + "}", kJsonDepthMax, false},
      {nest(3), 2, false},
      // Brackets inside strings are text, escaped quotes included.
      {"[\"" + std::string(100, '[') + "\\\"" + std::string(100, '{') + "\"]", 2, true},
      // Far beyond any stack: refused, not crashed.
      {nest(200000), kJsonDepthMax, false},
      {"[2,\"1\",\"Reset\",{\"type\":" + std::string(100000, '[') + "}]", kJsonDepthMax, false},
      {[] {
         std::string t;
         for (int i = 0; i < 100000; ++i) t += "{\"a\":";
         return t + "1" + std::string(100000, '}');
       }(),
       kJsonDepthMax, false},
  };
  for (const auto &c : cases) {
    rapidjson::Document d;
    std::string why;
    EXPECT_EQ(json_read(c.text, d, c.bound, &why), c.ok ? 0 : -1) << c.text.substr(0, 80);
    EXPECT_EQ(json_depth_ok(c.text, c.bound), c.ok) << c.text.substr(0, 80);
    if (c.ok) {
      EXPECT_TRUE(d.IsArray() || d.IsObject());
    } else {
      EXPECT_TRUE(d.IsNull());
      EXPECT_NE(why.find("nested deeper than"), std::string::npos) << why;
    }
  }
}

TEST(JsonRead, OnlyOneWholeJsonValueInUtf8) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":[1,2.5,"x",true,null]})", true},
      {"\"\xC3\xA9\"", true},
      {"", false},
      {"{", false},
      {"{} {}", false},
      {"[1,]", false},
      {"\"\xC3\"", false},      // a cut multi-byte sequence
      {"\"\xFF\"", false},      // no UTF-8 at all
      {"[1e309]", false},       // beyond any double
      {std::string("[1]\0[", 5), false},
  };
  for (const auto &c : cases) {
    rapidjson::Document d;
    std::string why;
    EXPECT_EQ(json_read(c.text, d, kJsonDepthMax, &why), c.ok ? 0 : -1) << c.text;
    if (!c.ok) {
      EXPECT_NE(why.find("not JSON"), std::string::npos) << why;
    }
  }
  // A document read before is replaced, or left null on failure.
  rapidjson::Document d;
  ASSERT_EQ(json_read("[1]", d), 0);
  EXPECT_EQ(json_read("[", d), -1);
  EXPECT_TRUE(d.IsNull());
}

// A key named twice in one object, at any depth, is found; the same key
// in different objects and keys that differ only after a NUL are not.
TEST(JsonRead, RepeatedKeysFound) {
  std::string many = "{";
  for (int i = 0; i < 20000; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  struct {
    std::string text;
    const char *repeated;  // nullptr: every key unique
  } cases[] = {
      {R"({"type":"Inoperative","type":"Operative"})", "type"},
      {R"([{"a":1},{"b":{"c":1,"d":{"c":2,"c":3}}}])", "c"},
      {R"({"a":{"x":1},"b":{"x":1},"x":[{"x":1}]})", nullptr},
      {R"({"a\u0000":1,"a":2})", nullptr},
      {R"({"\u0061":1,"a":2})", "a"},  // one key spelt two ways
      {many + "\"k7\":0}", "k7"},
      {many + "\"end\":0}", nullptr},
  };
  for (const auto &c : cases) {
    rapidjson::Document d;
    ASSERT_EQ(json_read(c.text, d), 0) << c.text.substr(0, 80);
    std::string repeated;
    EXPECT_EQ(json_keys_unique(d, &repeated), c.repeated == nullptr) << c.text.substr(0, 80);
    EXPECT_EQ(repeated, c.repeated ? c.repeated : "") << c.text.substr(0, 80);
  }
}

TEST(JsonRead, IntegersAndNumbersWithinTheirRange) {
  rapidjson::Document d;
  ASSERT_EQ(json_read(R"({"small":5,"neg":-1,"i32max":2147483647,"over":2147483648,"u64":18446744073709551615,
                           "big":1e300,"frac":1.5,"whole":3.0,"text":"5","i64min":-9223372036854775808})",
                      d),
            0);
  struct {
    const char *key;
    int64_t lo, hi;
    bool ok;
    int64_t value;
  } ints[] = {
      {"small", 0, 10, true, 5},
      {"small", 6, 10, false, 0},
      {"neg", 0, INT32_MAX, false, 0},
      {"neg", INT32_MIN, INT32_MAX, true, -1},
      {"i32max", INT32_MIN, INT32_MAX, true, INT32_MAX},
      {"over", INT32_MIN, INT32_MAX, false, 0},
      {"over", 0, INT64_MAX, true, 2147483648LL},
      {"u64", 0, INT64_MAX, false, 0},
      {"i64min", INT64_MIN, 0, true, INT64_MIN},
      {"big", INT64_MIN, INT64_MAX, false, 0},
      {"frac", 0, 10, false, 0},
      {"whole", 0, 10, false, 0},
      {"text", 0, 10, false, 0},
      {"absent", 0, 10, false, 0},
  };
  for (const auto &c : ints) {
    int64_t v = -7;
    EXPECT_EQ(json_int(d, c.key, c.lo, c.hi, v), c.ok) << c.key;
    EXPECT_EQ(v, c.ok ? c.value : -7) << c.key;
  }
  struct {
    const char *key;
    double lo, hi;
    bool ok;
  } numbers[] = {
      {"frac", 0, 2, true},   {"frac", 2, 3, false},  {"big", 0, 1e6, false},
      {"u64", 0, 1e20, true}, {"text", 0, 10, false}, {"absent", 0, 1, false},
  };
  for (const auto &c : numbers) {
    double v = 0;
    EXPECT_EQ(json_number(d, c.key, c.lo, c.hi, v), c.ok) << c.key;
  }
  int64_t v = 0;
  EXPECT_FALSE(json_int(d["small"], "x", 0, 10, v));  // no object
}

}  // namespace
