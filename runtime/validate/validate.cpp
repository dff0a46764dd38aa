#include "validate.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log.h"
#include "root.h"

namespace {

// Largest schema file read (the OCPP schemas are a few KiB).
constexpr std::streamsize schema_max_bytes = 1 << 20;

enum class load_result { ok, not_found, bad };

load_result read_schema(const std::string &path, rapidjson::Document &doc) {
  std::ifstream in(station::path(path), std::ios::binary);
  if (!in) return load_result::not_found;
  std::string text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (static_cast<std::streamsize>(text.size()) > schema_max_bytes) return load_result::bad;
  }
  if (in.bad()) return load_result::bad;
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return load_result::bad;
  return load_result::ok;
}

bool valid_schema_name(const std::string &name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Prints why a text failed: the schema keyword and where in the document
// and the schema (JSON pointers: names, never values).
void print_error(const rapidjson::SchemaValidator &v) {
  rapidjson::StringBuffer doc_ptr, schema_ptr;
  v.GetInvalidDocumentPointer().StringifyUriFragment(doc_ptr);
  v.GetInvalidSchemaPointer().StringifyUriFragment(schema_ptr);
  std::fprintf(stderr, "invalid '%s' at document %s, schema %s\n", v.GetInvalidSchemaKeyword(),
               doc_ptr.GetString(), schema_ptr.GetString());
}

}  // namespace

std::unique_ptr<rapidjson::Document> schema_load(const char *name, const char *pattern) {
  if (!pattern || !name) return nullptr;
  std::string n(name), path(pattern);
  size_t at = path.find("%s");
  if (at == std::string::npos || !valid_schema_name(n)) {
    LOGINFO("json file not found: '%s'\n", path.c_str());
    return nullptr;
  }
  path.replace(at, 2, n);
  auto doc = std::make_unique<rapidjson::Document>();
  switch (read_schema(path, *doc)) {
    case load_result::ok:
      return doc;
    case load_result::not_found:
      LOGINFO("json file not found: '%s'\n", path.c_str());
      return nullptr;
    case load_result::bad:
      LOGINFO("json document failed to open: '%s'\n", path.c_str());
      return nullptr;
  }
  return nullptr;
}

namespace {

constexpr const char *schema_dir = "/etc/talvend/wsjson_schemas/";
// No OCPP message nests deeper; deeper input fails at once.
constexpr size_t max_depth = 32;

// The schema file of a path: a plain file name inside the schema directory,
// given alone or with that directory. Empty for anything else.
std::string confined_schema_path(const char *path) {
  std::string p(path);
  std::string_view name(p);
  if (name.starts_with(schema_dir)) name.remove_prefix(std::string_view(schema_dir).size());
  if (!valid_schema_name(std::string(name))) return {};
  return schema_dir + std::string(name);
}

// A number is a multiple of a fractional divisor when the quotient is an
// integer up to the rounding of the decimal texts into binary numbers.
bool decimal_multiple(double value, double divisor) {
  if (!(divisor > 0) || !std::isfinite(value)) return false;
  double q = std::fabs(value) / divisor;
  if (!std::isfinite(q)) return false;
  return std::fabs(q - std::round(q)) <= std::max(1e-9, q * 4 * DBL_EPSILON);
}

// Takes "multipleOf" with a fractional divisor out of the schema wherever it
// applies to a property or array item (the binary remainder of the division
// would refuse 8.1 for a multiple of 0.1) and notes it for decimal checking.
void take_fractional_multiples(rapidjson::Value &schema,
                               std::unordered_map<const rapidjson::Value *, double> &out,
                               int depth = 0) {
  if (!schema.IsObject() || depth > 64) return;
  auto m = schema.FindMember("multipleOf");
  if (m != schema.MemberEnd() && m->value.IsNumber()) {
    double d = m->value.GetDouble();
    if (d > 0 && std::floor(d) != d) {
      out[&schema] = d;
      schema.RemoveMember(m);
    }
  }
  auto props = schema.FindMember("properties");
  if (props != schema.MemberEnd() && props->value.IsObject())
    for (auto &p : props->value.GetObject()) take_fractional_multiples(p.value, out, depth + 1);
  for (const char *key : {"items", "additionalProperties", "additionalItems"}) {
    auto it = schema.FindMember(key);
    if (it == schema.MemberEnd()) continue;
    if (it->value.IsObject()) take_fractional_multiples(it->value, out, depth + 1);
    if (it->value.IsArray())
      for (auto &v : it->value.GetArray()) take_fractional_multiples(v, out, depth + 1);
  }
}

// Passes the parser's events to the schema validator and checks what the
// validator is not asked to: the nesting depth and the fractional
// multiples, following the schema along properties and array items.
class checker {
 public:
  using Ch = char;
  checker(rapidjson::SchemaValidator &v, const rapidjson::Value &root,
          const std::unordered_map<const rapidjson::Value *, double> &multiples)
      : v_(v), root_(&root), multiples_(multiples) {}

  bool too_deep = false;
  bool not_multiple = false;
  bool out_of_range = false;

  bool Null() { return value() && v_.Null(); }
  bool Bool(bool b) { return value() && v_.Bool(b); }
  // The reader gives an integer that fits 32 bits signed as Int (negative)
  // or Uint up to INT32_MAX; anything larger is out of an integer's range.
  bool Int(int i) { return number(i, true) && v_.Int(i); }
  bool Uint(unsigned u) { return number(u, u <= INT32_MAX) && v_.Uint(u); }
  bool Int64(int64_t i) { return number(static_cast<double>(i), false) && v_.Int64(i); }
  bool Uint64(uint64_t u) { return number(static_cast<double>(u), false) && v_.Uint64(u); }
  bool Double(double d) { return number(d, true) && v_.Double(d); }
  bool RawNumber(const Ch *s, rapidjson::SizeType n, bool copy) {
    return value() && v_.RawNumber(s, n, copy);
  }
  bool String(const Ch *s, rapidjson::SizeType n, bool copy) {
    return value() && v_.String(s, n, copy);
  }
  bool StartObject() { return open(false) && v_.StartObject(); }
  bool Key(const Ch *s, rapidjson::SizeType n, bool copy) {
    level &top = stack_.back();
    top.pending = nullptr;
    if (top.schema) {
      auto props = top.schema->FindMember("properties");
      if (props != top.schema->MemberEnd() && props->value.IsObject()) {
        auto p = props->value.FindMember(rapidjson::Value(rapidjson::StringRef(s, n)));
        if (p != props->value.MemberEnd()) top.pending = &p->value;
      }
      if (!top.pending) {
        auto add = top.schema->FindMember("additionalProperties");
        if (add != top.schema->MemberEnd() && add->value.IsObject()) top.pending = &add->value;
      }
    }
    return v_.Key(s, n, copy);
  }
  bool EndObject(rapidjson::SizeType n) {
    stack_.pop_back();
    return v_.EndObject(n);
  }
  bool StartArray() { return open(true) && v_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    stack_.pop_back();
    return v_.EndArray(n);
  }

 private:
  struct level {
    const rapidjson::Value *schema;
    bool array;
    rapidjson::SizeType index = 0;
    const rapidjson::Value *pending = nullptr;  // schema of the value after a key
  };

  // The schema that applies to the value now starting (nullptr: none known).
  const rapidjson::Value *next_schema() {
    if (stack_.empty()) return std::exchange(root_, nullptr);
    level &top = stack_.back();
    if (!top.array) return top.pending;
    rapidjson::SizeType i = top.index++;
    if (!top.schema) return nullptr;
    auto items = top.schema->FindMember("items");
    if (items == top.schema->MemberEnd()) return nullptr;
    if (items->value.IsObject()) return &items->value;
    if (items->value.IsArray() && i < items->value.Size()) return &items->value[i];
    auto add = top.schema->FindMember("additionalItems");
    return add != top.schema->MemberEnd() && add->value.IsObject() ? &add->value : nullptr;
  }
  bool value() {
    next_schema();
    return true;
  }
  // Whether a schema allows only integers (its "type" is "integer" or a
  // list of types without "number").
  static bool integer_only(const rapidjson::Value &s) {
    auto t = s.FindMember("type");
    if (t == s.MemberEnd()) return false;
    if (t->value.IsString()) return std::strcmp(t->value.GetString(), "integer") == 0;
    if (!t->value.IsArray()) return false;
    bool integer = false;
    for (const auto &e : t->value.GetArray()) {
      if (!e.IsString()) continue;
      if (std::strcmp(e.GetString(), "number") == 0) return false;
      integer = integer || std::strcmp(e.GetString(), "integer") == 0;
    }
    return integer;
  }
  bool number(double d, bool fits32) {
    const rapidjson::Value *s = next_schema();
    if (!fits32 && s && s->IsObject() && integer_only(*s)) {
      out_of_range = true;
      return false;
    }
    auto m = s ? multiples_.find(s) : multiples_.end();
    if (m == multiples_.end() || decimal_multiple(d, m->second)) return true;
    not_multiple = true;
    return false;
  }
  bool open(bool array) {
    if (stack_.size() >= max_depth) {
      too_deep = true;
      return false;
    }
    const rapidjson::Value *s = next_schema();
    stack_.push_back(level{s, array});
    return true;
  }

  rapidjson::SchemaValidator &v_;
  const rapidjson::Value *root_;
  const std::unordered_map<const rapidjson::Value *, double> &multiples_;
  std::vector<level> stack_;
};

// The failure class of a schema keyword that refused a value.
json_fault keyword_fault(const char *keyword) {
  std::string_view k = keyword ? keyword : "";
  if (k == "required" || k == "minItems" || k == "maxItems" || k == "minProperties" || k == "maxProperties" ||
      k == "dependencies")
    return json_fault::occurrence;
  if (k == "type") return json_fault::type;
  if (k == "additionalProperties" || k == "additionalItems" || k == "patternProperties") return json_fault::formation;
  return json_fault::property;
}

// A schema file parsed once: kept with the file's identity and times, and
// used again while they stay the same (only for a file that had not changed
// for a while when it was read: one rewritten within the same clock tick
// keeps its times).
struct compiled_schema {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  bool settled = false;
  rapidjson::Document doc;
  std::unordered_map<const rapidjson::Value *, double> multiples;
  std::unique_ptr<rapidjson::SchemaDocument> schema;
};

// By the file's path under the root prefix; bounded by the files of the
// schema directory.
std::unordered_map<std::string, std::unique_ptr<compiled_schema>> compiled;
constexpr size_t compiled_max = 256;

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The compiled schema of a confined path; nullptr (logged as before) when
// the file is missing or not a schema.
const compiled_schema *compiled_schema_of(const std::string &path) {
  const std::string file = station::path(path);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    compiled.erase(file);
    LOGINFO("json file not found: '%s'\n", path.c_str());
    return nullptr;
  }
  auto it = compiled.find(file);
  if (it != compiled.end()) {
    const compiled_schema &c = *it->second;
    if (c.settled && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
        same_time(c.mtime, st.st_mtim) && same_time(c.ctime, st.st_ctim))
      return &c;
    compiled.erase(it);
  }
  auto c = std::make_unique<compiled_schema>();
  switch (read_schema(path, c->doc)) {
    case load_result::ok:
      break;
    case load_result::not_found:
      LOGINFO("json file not found: '%s'\n", path.c_str());
      return nullptr;
    case load_result::bad:
      LOGINFO("json document failed to open: '%s'\n", path.c_str());
      LOGINFO("schema: %s\n", "bad");
      return nullptr;
  }
  take_fractional_multiples(c->doc, c->multiples);
  // No remote document provider: references to other files stay unresolved.
  c->schema = std::make_unique<rapidjson::SchemaDocument>(c->doc);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age = (static_cast<int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1000000000 +
                      (now.tv_nsec - st.st_ctim.tv_nsec);
  c->dev = st.st_dev;
  c->ino = st.st_ino;
  c->size = st.st_size;
  c->mtime = st.st_mtim;
  c->ctime = st.st_ctim;
  c->settled = age > 100000000;
  if (compiled.size() >= compiled_max) compiled.clear();
  return compiled.emplace(file, std::move(c)).first->second.get();
}

}  // namespace

int F_Validate_json(const char *text, const char *schema_path, json_fault *why) {
  json_fault unused;
  json_fault &fault = why ? *why : unused;
  fault = json_fault::schema;
  if (!schema_path) return 0;
  // The path may come from a received action name: only a plain file of the
  // schema directory is opened, anything else fails closed.
  std::string path = confined_schema_path(schema_path);
  if (path.empty()) {
    LOGERR("schema path refused: '%.128s'", schema_path);
    return 0;
  }
  // The schema is parsed once and kept while its file stays the same.
  const compiled_schema *cs = compiled_schema_of(path);
  if (!cs) return 0;
  LOGDEBUG("schema file: '%s'\n", path.c_str());
  LOGDEBUG("schema: %s\n", "good");
  const rapidjson::Document &sdoc = cs->doc;
  const auto &multiples = cs->multiples;
  rapidjson::SchemaValidator validator(*cs->schema);
  int result = 0;
  fault = json_fault::formation;
  if (text) {
    // The text is parsed straight into the validator; the iterative parser
    // keeps deep nesting off the call stack, invalid UTF-8 is a parse error.
    checker check(validator, sdoc, multiples);
    // A stream with its length: the UTF-8 check of a null-terminated stream
    // reads past the end of a text that ends inside a multi-byte sequence.
    rapidjson::Reader reader;
    // A whole byte-order mark is skipped; the library's own skipping would
    // also drop a lone 0xBB or 0xBF, letting invalid UTF-8 through.
    size_t length = std::strlen(text);
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
      text += 3;
      length -= 3;
    }
    rapidjson::MemoryStream ms(text, length);
    rapidjson::ParseResult pr =
        reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(ms,
                                                                                          check);
    if (check.too_deep) {
      std::fprintf(stderr, "nested deeper than %zu levels\n", max_depth);
    } else if (check.not_multiple) {
      std::fprintf(stderr, "invalid 'multipleOf' at offset %zu\n", pr.Offset());
      fault = json_fault::property;
    } else if (check.out_of_range) {
      std::fprintf(stderr, "integer beyond 32 bits at offset %zu\n", pr.Offset());
      fault = json_fault::property;
    } else if (!validator.IsValid()) {
      print_error(validator);
      fault = keyword_fault(validator.GetInvalidSchemaKeyword());
    } else if (pr.IsError()) {
      std::fprintf(stderr, "not JSON: %s at offset %zu\n", rapidjson::GetParseError_En(pr.Code()),
                   pr.Offset());
    } else {
      result = 1;
      fault = json_fault::none;
    }
  }
  LOGDEBUG("validation is: %d\n", result);
  return result;
}

const char *json_fault_code(json_fault f) {
  switch (f) {
    case json_fault::none:
      return nullptr;
    case json_fault::formation:
      return "FormationViolation";
    case json_fault::occurrence:
      return "OccurenceConstraintViolation";
    case json_fault::type:
      return "TypeConstraintViolation";
    case json_fault::property:
      return "PropertyConstraintViolation";
    case json_fault::schema:
      break;
  }
  return "InternalError";
}
