// Reading JSON that comes from outside (network peers, files): nothing
// recurses over the input, nesting is bounded, integers and numbers are
// taken only within a stated range.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Nesting allowed by default: no message of the station's peers comes close,
// and every recursive walk over a document read here (rendering, copying,
// schema checks) stays shallow.
inline constexpr size_t kJsonDepthMax = 64;

// True when the arrays and objects of text nest at most max_depth levels.
// A lexical scan (brackets inside strings do not count): the text need not
// be JSON; for JSON it is the depth a parser meets. For readers that build
// their own value type: checked before they parse.
bool json_depth_ok(std::string_view text, size_t max_depth = kJsonDepthMax);

// Parses one JSON value (UTF-8, checked) into doc without recursion: 0, or
// -1 with doc null when the text is not JSON or nests deeper than
// max_depth; why (when given) then says which, with the byte offset.
int json_read(std::string_view text, rapidjson::Document &doc, size_t max_depth = kJsonDepthMax,
              std::string *why = nullptr);

// True when no object within v names the same key twice (walked without
// recursion). JSON leaves such a text open to readings (the document keeps
// both members, a look-up finds the first): a reader that must not guess
// which one its peer meant refuses it. When false, repeated (if given)
// holds the first such key found, cut to 64 bytes.
bool json_keys_unique(const rapidjson::Value &v, std::string *repeated = nullptr);

// Values read with a range: true with out set when v is an integer (a
// finite number for json_number) within [lo, hi]; false for any other value
// (another type, a fraction, out of range: 2147483648 is no int32).
bool json_int(const rapidjson::Value &v, int64_t lo, int64_t hi, int64_t &out);
bool json_number(const rapidjson::Value &v, double lo, double hi, double &out);
// The same for a member of an object; false also when obj is no object or
// has no such member.
bool json_int(const rapidjson::Value &obj, const char *key, int64_t lo, int64_t hi, int64_t &out);
bool json_number(const rapidjson::Value &obj, const char *key, double lo, double hi, double &out);
