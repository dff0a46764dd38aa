// libFuzzer harness of the JSON-schema validator: any bytes as a payload
// against schemas with the keywords the OCPP schemas use. A verdict of
// "valid" must never be given to invalid UTF-8 or to nesting deeper than 32.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "log.h"
#include "validate.h"

namespace {

const char *const kSchemas[][2] = {
    {"Profile.json", R"({"type":"object","properties":{"limit":{"type":"number","multipleOf":0.1},
      "periods":{"type":"array","items":{"type":"object","properties":{"limit":{"type":"number",
      "multipleOf":0.1},"start":{"type":"integer"}},"required":["start"]}},
      "idTag":{"type":"string","maxLength":20},"kind":{"type":"string","enum":["A","B"]}},
      "additionalProperties":false})"},
    {"Any.json", "{}"},
    {"Refs.json", R"({"definitions":{"t":{"type":"string","maxLength":8}},"type":"object",
      "properties":{"a":{"$ref":"#/definitions/t"},"b":{"anyOf":[{"type":"integer"},
      {"type":"string"}]}},"required":["a"]})"},
};

bool utf8_valid(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n;) {
    uint8_t c = p[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

size_t nesting(const uint8_t *p, size_t n) {
  size_t depth = 0, deepest = 0;
  bool quoted = false;
  for (size_t i = 0; i < n; ++i) {
    if (quoted) {
      if (p[i] == '\\') ++i;
      else if (p[i] == '"') quoted = false;
    } else if (p[i] == '"') {
      quoted = true;
    } else if (p[i] == '{' || p[i] == '[') {
      if (++depth > deepest) deepest = depth;
    } else if ((p[i] == '}' || p[i] == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

namespace {

// Once per process (libFuzzer and the plain driver alike).
int init() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "validatefuzzXXXXXX").string();
  if (!mkdtemp(tmpl.data())) abort();
  static std::string root = tmpl;
  std::atexit([] { std::filesystem::remove_all(root); });
  setenv("STATION_ROOT", tmpl.c_str(), 1);
  auto dir = std::filesystem::path(tmpl) / "etc/talvend/wsjson_schemas";
  std::filesystem::create_directories(dir);
  for (const auto &s : kSchemas) std::ofstream(dir / s[0]) << s[1];
  unsetenv("STATION_LOG_OUTPUT");
  log_init(LOG_OUTPUT_STDERR, nullptr);
  log_set_level(LOG_LEVEL_EMERG);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int once = init();
  (void)once;
  if (size == 0) return 0;
  // The first byte picks the schema, the rest is the payload.
  const char *schema = kSchemas[data[0] % 3][0];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text.resize(strlen(text.c_str()));  // the validator reads up to a NUL
  int valid = F_Validate_json(text.c_str(), schema);
  const auto *p = reinterpret_cast<const uint8_t *>(text.data());
  if (valid && (!utf8_valid(p, text.size()) || nesting(p, text.size()) > 32)) abort();
  return 0;
}
