#include "json_read.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Passes the parser's events on to the document and stops the parse when
// arrays and objects open deeper than the bound.
class bounded_handler {
 public:
  using Ch = char;
  using SizeType = rapidjson::SizeType;
  bounded_handler(rapidjson::Document &d, size_t max_depth) : d_(d), max_(max_depth) {}
  bool too_deep = false;

  bool Null() { return d_.Null(); }
  bool Bool(bool b) { return d_.Bool(b); }
  bool Int(int i) { return d_.Int(i); }
  bool Uint(unsigned u) { return d_.Uint(u); }
  bool Int64(int64_t i) { return d_.Int64(i); }
  bool Uint64(uint64_t u) { return d_.Uint64(u); }
  bool Double(double x) { return d_.Double(x); }
  bool RawNumber(const Ch *s, SizeType n, bool copy) { return d_.RawNumber(s, n, copy); }
  bool String(const Ch *s, SizeType n, bool copy) { return d_.String(s, n, copy); }
  bool Key(const Ch *s, SizeType n, bool copy) { return d_.Key(s, n, copy); }
  bool StartObject() { return open() && d_.StartObject(); }
  bool EndObject(SizeType n) {
    --depth_;
    return d_.EndObject(n);
  }
  bool StartArray() { return open() && d_.StartArray(); }
  bool EndArray(SizeType n) {
    --depth_;
    return d_.EndArray(n);
  }

 private:
  bool open() {
    if (depth_ >= max_) {
      too_deep = true;
      return false;
    }
    ++depth_;
    return true;
  }
  rapidjson::Document &d_;
  size_t max_;
  size_t depth_ = 0;
};

}  // namespace

bool json_depth_ok(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

int json_read(std::string_view text, rapidjson::Document &doc, size_t max_depth, std::string *why) {
  doc.SetNull();
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::Reader reader;
  bounded_handler h(doc, max_depth);
  rapidjson::ParseResult pr;
  // The iterative parser keeps its state on the heap, not the call stack.
  auto parse = [&](rapidjson::Document &) {
    pr = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(ms, h);
    return !pr.IsError();
  };
  doc.Populate(parse);
  // The parser takes a NUL byte for the end: anything after one is refused.
  bool trailing = !pr.IsError() && ms.Tell() != text.size();
  if (!pr.IsError() && !trailing) return 0;
  doc.SetNull();
  if (why) {
    char b[160];
    if (trailing)
      std::snprintf(b, sizeof b, "not JSON: data after the value at offset %zu", ms.Tell());
    else if (h.too_deep)
      std::snprintf(b, sizeof b, "nested deeper than %zu levels at offset %zu", max_depth, pr.Offset());
    else
      std::snprintf(b, sizeof b, "not JSON: %s at offset %zu", rapidjson::GetParseError_En(pr.Code()), pr.Offset());
    *why = b;
  }
  return -1;
}

bool json_keys_unique(const rapidjson::Value &v, std::string *repeated) {
  std::vector<const rapidjson::Value *> todo{&v};
  std::vector<std::string_view> names;
  while (!todo.empty()) {
    const rapidjson::Value *x = todo.back();
    todo.pop_back();
    if (x->IsArray()) {
      for (const auto &e : x->GetArray()) todo.push_back(&e);
    } else if (x->IsObject()) {
      names.clear();
      for (const auto &m : x->GetObject()) {
        names.emplace_back(m.name.GetString(), m.name.GetStringLength());
        todo.push_back(&m.value);
      }
      // Sorted, an object of many members costs n log n.
      std::sort(names.begin(), names.end());
      auto twice = std::adjacent_find(names.begin(), names.end());
      if (twice != names.end()) {
        if (repeated) repeated->assign(twice->substr(0, 64));
        return false;
      }
    }
  }
  return true;
}

bool json_int(const rapidjson::Value &v, int64_t lo, int64_t hi, int64_t &out) {
  if (!v.IsInt64()) return false;
  int64_t x = v.GetInt64();
  if (x < lo || x > hi) return false;
  out = x;
  return true;
}

bool json_number(const rapidjson::Value &v, double lo, double hi, double &out) {
  if (!v.IsNumber()) return false;
  double x = v.GetDouble();
  if (!std::isfinite(x) || x < lo || x > hi) return false;
  out = x;
  return true;
}

bool json_int(const rapidjson::Value &obj, const char *key, int64_t lo, int64_t hi, int64_t &out) {
  if (!obj.IsObject() || !key) return false;
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && json_int(it->value, lo, hi, out);
}

bool json_number(const rapidjson::Value &obj, const char *key, double lo, double hi, double &out) {
  if (!obj.IsObject() || !key) return false;
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && json_number(it->value, lo, hi, out);
}
