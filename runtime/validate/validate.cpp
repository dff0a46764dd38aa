#include "validate.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

int F_Validate_json(const char *text, const char *schema_path) {
  if (!schema_path) return 0;
  rapidjson::Document sdoc;
  switch (read_schema(schema_path, sdoc)) {
    case load_result::ok:
      break;
    case load_result::not_found:
      LOGINFO("json file not found: '%s'\n", schema_path);
      return 0;
    case load_result::bad:
      LOGINFO("json document failed to open: '%s'\n", schema_path);
      LOGINFO("schema: %s\n", "bad");
      return 0;
  }
  LOGDEBUG("schema file: '%s'\n", schema_path);
  LOGINFO("schema: %s\n", "good");

  // No remote document provider: references to other files stay unresolved.
  rapidjson::SchemaDocument schema(sdoc);
  rapidjson::SchemaValidator validator(schema);
  int result = 0;
  if (text) {
    // The text is parsed straight into the validator; the iterative parser
    // keeps deep nesting off the call stack.
    rapidjson::Reader reader;
    rapidjson::StringStream ss(text);
    rapidjson::ParseResult pr = reader.Parse<rapidjson::kParseIterativeFlag>(ss, validator);
    if (!validator.IsValid()) {
      print_error(validator);
    } else if (pr.IsError()) {
      std::fprintf(stderr, "not JSON: %s at offset %zu\n", rapidjson::GetParseError_En(pr.Code()),
                   pr.Offset());
    } else {
      result = 1;
    }
  }
  LOGINFO("validation is: %d\n", result);
  return result;
}
