/*
 * Encodes named, typed values into one flat byte string and converts that to and from JSON. An
 * entry is a header, its name and its payload; a table or array holds further entries as its
 * payload, so validating, iterating and printing recurse over the same layout. Blob appends
 * entries to its buffer, while Attr, Iter and Range only view bytes that somebody else holds and
 * must not outlive them or a change to them. Bytes from elsewhere enter through assign(), which
 * runs validate() first. JSON text goes through Reader, which appends straight into a Blob, and
 * comes out through json_range() and json_value(), which call each other.
 */
#include "blob.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace bus {

namespace {

// The lengths are copied in the machine's own byte order and entries follow each other without
// padding, so fields may be unaligned and are read with memcpy. An INT32 named "id" takes 7 + 2 +
// 4 = 13 bytes.
constexpr size_t kHeader = 7;  // u8 type, u16 name length, u32 payload length
// Bounds the recursion of validate() and of the JSON reader, and with it the stack that nested
// input can use.
constexpr int kMaxDepth = 32;

// A payload whose size differs from T yields zero instead of a partial read, so asking an Attr for
// the wrong width is harmless but gives 0.
template <typename T>
T load_as(std::string_view d) {
  T v{};
  if (d.size() == sizeof v) std::memcpy(&v, d.data(), sizeof v);
  return v;
}

// BOOL acts as the highest accepted type number; a type added with a greater one would be refused
// by validate().
bool type_ok(uint8_t t) { return t <= BOOL; }

// 0 means that the type has no fixed size, and validate() then skips its size check.
size_t fixed_size(uint8_t t) {
  switch (t) {
    case INT64: return 8;
    case INT32: return 4;
    case INT16: return 2;
    case INT8: return 1;
    case BOOL: return 1;
    case DOUBLE: return 8;
    default: return 0;
  }
}

}  // namespace

const char *type_name(Type t) {
  switch (t) {
    case ARRAY: return "Array";
    case TABLE: return "Table";
    case STRING: return "String";
    case INT64: return "Integer64";
    case INT32: return "Integer";
    case INT16: return "Integer16";
    case INT8: return "Integer8";
    case BOOL: return "Boolean";
    case DOUBLE: return "Double";
    default: return "Unknown";
  }
}

// ---- Attr ----

int8_t Attr::i8() const { return load_as<int8_t>(data); }
int16_t Attr::i16() const { return load_as<int16_t>(data); }
int32_t Attr::i32() const { return load_as<int32_t>(data); }
int64_t Attr::i64() const { return load_as<int64_t>(data); }
double Attr::dbl() const { return load_as<double>(data); }

// Widens with the sign: a value stored by add_u8() as 255 reads back as -1. Types that are not
// integers or booleans give 0, doubles and numeric strings included.
int64_t Attr::integer() const {
  switch (type) {
    case INT64: return i64();
    case INT32: return i32();
    case INT16: return i16();
    case INT8: return i8();
    case BOOL: return boolean() ? 1 : 0;
    default: return 0;
  }
}

// A value that is not a container gives an empty range, so callers may iterate without testing the
// type first.
Range Attr::children() const {
  if (type != TABLE && type != ARRAY) return Range{};
  return Range{data};
}

Blob Attr::blob() const {
  Blob b;
  b.assign_trusted(children().bytes);
  return b;
}

// ---- iteration ----

void Iter::load() {
  // Decodes the entry at p into cur. An entry that does not fit in the remaining bytes moves p to
  // end, which finishes the iteration just as a normal end does.
  if (p >= end) {
    p = end;
    return;
  }
  // Ranges are validated on entry; still never read past the end.
  if (static_cast<size_t>(end - p) < kHeader) {
    p = end;
    return;
  }
  uint16_t nlen;
  uint32_t plen;
  std::memcpy(&nlen, p + 1, 2);
  std::memcpy(&plen, p + 3, 4);
  if (static_cast<size_t>(end - p) - kHeader < size_t{nlen} + plen) {
    p = end;
    return;
  }
  // Name and data point into the encoded bytes; nothing is copied.
  cur.type = static_cast<Type>(static_cast<uint8_t>(p[0]));
  cur.name = std::string_view(p + kHeader, nlen);
  cur.data = std::string_view(p + kHeader + nlen, plen);
}

Iter &Iter::operator++() {
  // The next entry starts right where the current payload stops, so cur must still describe the
  // entry at p when this runs.
  if (p < end) p = cur.data.data() + cur.data.size();
  load();
  return *this;
}

size_t Range::count() const {
  size_t n = 0;
  for (auto it = begin(); it != end(); ++it) n++;
  return n;
}

// Walks the entries of one level and recurses into containers; empty input is valid. Duplicate
// names and the content of strings are not examined, so callers can't rely on either.
bool validate(std::string_view enc, int depth) {
  if (depth > kMaxDepth) return false;
  size_t off = 0;
  while (off < enc.size()) {
    if (enc.size() - off < kHeader) return false;
    uint8_t t = static_cast<uint8_t>(enc[off]);
    uint16_t nlen;
    uint32_t plen;
    std::memcpy(&nlen, enc.data() + off + 1, 2);
    std::memcpy(&plen, enc.data() + off + 3, 4);
    if (!type_ok(t)) return false;
    if (enc.size() - off - kHeader < size_t{nlen} + plen) return false;
    size_t fs = fixed_size(t);
    // The accessors return 0 on a size mismatch, so a wrong size is refused here rather than read
    // as a zero later.
    if (fs && plen != fs) return false;
    if (t == UNSPEC && plen != 0) return false;
    std::string_view payload = enc.substr(off + kHeader + nlen, plen);
    if ((t == TABLE || t == ARRAY) && !validate(payload, depth + 1)) return false;
    off += kHeader + nlen + plen;
  }
  return true;
}

// ---- Blob ----

void Blob::put(Type t, std::string_view name, const void *data, size_t len) {
  // The name length field has 16 bits, so a longer name is cut to its first 65535 bytes.
  uint16_t nlen = static_cast<uint16_t>(std::min<size_t>(name.size(), 0xffff));
  uint32_t plen = static_cast<uint32_t>(len);
  char h[kHeader];
  h[0] = static_cast<char>(t);
  std::memcpy(h + 1, &nlen, 2);
  std::memcpy(h + 3, &plen, 4);
  buf_.append(h, kHeader);
  buf_.append(name.data(), nlen);
  // add_null() and open() pass a null pointer with length 0.
  if (len) buf_.append(static_cast<const char *>(data), len);
}

void Blob::add_string(std::string_view n, std::string_view v) { put(STRING, n, v.data(), v.size()); }
void Blob::add_bool(std::string_view n, bool v) {
  uint8_t b = v ? 1 : 0;
  put(BOOL, n, &b, 1);
}
void Blob::add_u8(std::string_view n, uint8_t v) { put(INT8, n, &v, 1); }
void Blob::add_u16(std::string_view n, uint16_t v) { put(INT16, n, &v, 2); }
// The integer types carry no sign of their own: the bits are stored unchanged, and i32() or
// integer() later reads them as signed.
void Blob::add_u32(std::string_view n, uint32_t v) { put(INT32, n, &v, 4); }
void Blob::add_u64(std::string_view n, uint64_t v) { put(INT64, n, &v, 8); }
void Blob::add_double(std::string_view n, double v) { put(DOUBLE, n, &v, 8); }
void Blob::add_null(std::string_view n) { put(UNSPEC, n, nullptr, 0); }
void Blob::add_table(std::string_view n, const Blob &m) { put(TABLE, n, m.buf_.data(), m.buf_.size()); }
void Blob::add_array(std::string_view n, const Blob &m) { put(ARRAY, n, m.buf_.data(), m.buf_.size()); }
void Blob::add(const Attr &a) { add(a.name, a); }
// Copies the payload bytes undecoded under a new name. This works for containers too, since an
// encoding holds no offsets or pointers.
void Blob::add(std::string_view n, const Attr &a) { put(a.type, n, a.data.data(), a.data.size()); }

// Writes a header with payload length 0 and returns its offset; what is added next becomes the
// content once close() fills in the length. The cookie is an offset because the buffer may move as
// it grows. Until it is closed, the children read as siblings of the container.
size_t Blob::open(Type t, std::string_view name) {
  size_t cookie = buf_.size();
  put(t, name, nullptr, 0);
  return cookie;
}

void Blob::close(size_t cookie) {
  if (cookie + kHeader > buf_.size()) return;
  uint16_t nlen;
  std::memcpy(&nlen, buf_.data() + cookie + 1, 2);
  // All that was appended since open() becomes the payload, so an inner container must be closed
  // before its outer one. With a table "a" opened at offset 0 and add_u32("id", 1), the buffer
  // holds 8 + 13 = 21 bytes and the length is 21 - 0 - 7 - 1 = 13.
  uint32_t plen = static_cast<uint32_t>(buf_.size() - cookie - kHeader - nlen);
  std::memcpy(buf_.data() + cookie + 3, &plen, 4);
}

// Linear search in which the first of several equal names wins, whereas parse() keeps the last.
// The result views this Blob's buffer.
std::optional<Attr> Blob::find(std::string_view name) const {
  for (const Attr &a : range())
    if (a.name == name) return a;
  return std::nullopt;
}

bool Blob::assign(std::string_view enc) {
  if (!validate(enc)) {
    // A refused encoding also drops what the Blob held before.
    buf_.clear();
    return false;
  }
  buf_.assign(enc);
  return true;
}

// ---- policies ----

std::vector<std::optional<Attr>> parse(Range msg, std::span<const Policy> policy) {
  // One slot per policy entry, in the policy's order; a slot stays empty when the member is
  // missing or of another type. The filled slots view the message, which must outlive them.
  std::vector<std::optional<Attr>> out(policy.size());
  for (const Attr &a : msg) {
    for (size_t i = 0; i < policy.size(); i++) {
      if (a.name != policy[i].name) continue;
      // UNSPEC in a policy accepts every type. Otherwise types must be equal, without conversion:
      // an INT64 member does not fill an INT32 slot.
      if (policy[i].type != UNSPEC && policy[i].type != a.type) continue;
      // A later member of the same name and a fitting type overwrites the earlier one.
      out[i] = a;
    }
  }
  return out;
}

std::vector<std::optional<Attr>> parse(const Blob &msg, std::span<const Policy> policy) {
  return parse(msg.range(), policy);
}

// ---- JSON output ----

namespace {

// How a table is written: the compact form of logs and replies, or the
// form of the command-line tool.
struct Style {
  bool tool = false;
};

void json_string(std::string &o, std::string_view s, const Style &st) {
  o += '"';
  // Unsigned, so that bytes from 0x80 up do not compare as below 0x20; they are copied as they
  // are, which leaves UTF-8 text intact.
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      case '\b': o += "\\b"; break;
      case '\f':
        if (!st.tool) {
          o += "\\f";
          break;
        }
        [[fallthrough]];
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  o += '"';
}

void json_range(std::string &o, Range r, bool is_array, int indent, const Style &st);

// A line break and the indentation of a level (the tool stops at 16 tabs).
void newline(std::string &o, int indent, const Style &st) {
  // A negative indent means single-line output, and json_range() hands it down to all nested
  // levels.
  if (indent < 0) return;
  o += '\n';
  o.append(static_cast<size_t>(st.tool ? std::min(indent, 16) : indent), '\t');
}

void json_value(std::string &o, const Attr &a, int indent, const Style &st) {
  char b[64];
  switch (a.type) {
    case STRING: json_string(o, a.str(), st); break;
    case BOOL: o += a.boolean() ? "true" : "false"; break;
    case INT8:
    case INT16:
    case INT32:
    case INT64: {
      // The 64-byte buffer holds any int64 (at most 20 characters) and any double in shortest
      // form, which is why the error code is ignored.
      auto [end, ec] = std::to_chars(b, b + sizeof b, a.integer());
      (void)ec;
      o.append(b, end);
      break;
    }
    case DOUBLE: {
      double d = a.dbl();
      if (st.tool) {
        // six decimals, whatever the size: up to 309 digits before the point
        char big[400];
        int n = std::snprintf(big, sizeof big, "%f", d);
        if (n > 0) o.append(big, std::min(static_cast<size_t>(n), sizeof big - 1));
        break;
      }
      // JSON has no spelling for infinity or NaN.
      if (!std::isfinite(d)) {
        o += "null";
        break;
      }
      // Writes the shortest digits that read back as the same double. For 16.0 that is "16", which
      // the reader would take for an integer, so it becomes "16.0" below.
      auto [end, ec] = std::to_chars(b, b + sizeof b, d);
      (void)ec;
      std::string_view s(b, static_cast<size_t>(end - b));
      o += s;
      // keep it a fractional number when read back
      if (s.find_first_of(".eE") == std::string_view::npos) o += ".0";
      break;
    }
    case TABLE: json_range(o, a.children(), false, indent, st); break;
    case ARRAY: json_range(o, a.children(), true, indent, st); break;
    default: o += "null";
  }
}

void json_range(std::string &o, Range r, bool is_array, int indent, const Style &st) {
  o += is_array ? '[' : '{';
  bool first = true;
  // Members sit one level deeper than the brackets. In the tool's form an empty table at level 0
  // becomes "{", a line with one tab, and "}" on a third line.
  int inner = indent < 0 ? -1 : indent + 1;
  // the tool breaks the line after the opening bracket even when empty
  if (st.tool) newline(o, inner, st);
  for (const Attr &a : r) {
    if (!first) o += ',';
    // In the tool's form the break before the first member has been written already.
    if (!first || !st.tool) newline(o, inner, st);
    first = false;
    // the tool leaves out an empty name, as OpenWrt's does
    if (!is_array && (!st.tool || !a.name.empty())) {
      json_string(o, a.name, st);
      o += indent < 0 ? ":" : ": ";
    }
    json_value(o, a, inner, st);
  }
  if (!first || st.tool) newline(o, indent, st);
  o += is_array ? ']' : '}';
}

}  // namespace

std::string to_json(Range r, bool is_array, bool indent) {
  std::string o;
  json_range(o, r, is_array, indent ? 0 : -1, Style{});
  return o;
}

// Here indent is the starting level, not a switch: at 2, members get three tabs and the closing
// bracket two. The opening bracket is not indented, so it can follow text on the caller's line.
std::string format_json(Range r, bool is_array, int indent) {
  std::string o;
  json_range(o, r, is_array, indent < 0 ? -1 : indent, Style{true});
  return o;
}

std::string to_json(const Blob &b, bool indent) { return to_json(b.range(), false, indent); }

std::string value_json(const Attr &a) {
  std::string o;
  json_value(o, a, -1, Style{});
  return o;
}

// ---- JSON input ----

namespace {

// A recursive-descent parser with one cursor, i, that its methods move forward. A method that
// fails may leave i advanced and the Blob half written, so a failure has to end the whole parse
// and the output be dropped, as from_json() does.
struct Reader {
  std::string_view s;
  bool lenient = false;  // as OpenWrt's tools read: 'quotes', trailing commas
  size_t i = 0;
  int depth = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  // Moves on only when the whole word matches. What follows is left to the caller: in "truex" the
  // x is refused where a comma or bracket is due.
  bool lit(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  static void utf8(std::string &o, uint32_t cp) {
    if (cp < 0x80) {
      o += static_cast<char>(cp);
    } else if (cp < 0x800) {
      o += static_cast<char>(0xc0 | (cp >> 6));
      o += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      // Three-byte form: 0x20ac gives e2 82 ac.
      o += static_cast<char>(0xe0 | (cp >> 12));
      o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      o += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      o += static_cast<char>(0xf0 | (cp >> 18));
      o += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      o += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  bool hex4(uint32_t &v) {
    if (s.size() - i < 4) return false;
    v = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  bool string(std::string &o) {
    if (i >= s.size() || !(s[i] == '"' || (lenient && s[i] == '\''))) return false;
    char quote = s[i++];
    while (i < s.size()) {
      char c = s[i++];
      // Only the quote that opened the string closes it, so in lenient mode 'say "hi"' keeps its
      // double quotes.
      if (c == quote) return true;
      if (static_cast<unsigned char>(c) < 0x20 && !lenient) return false;
      if (c != '\\') {
        o += c;
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case '"': o += '"'; break;
        case '\\': o += '\\'; break;
        case '/': o += '/'; break;
        case 'b': o += '\b'; break;
        case 'f': o += '\f'; break;
        case 'n': o += '\n'; break;
        case 'r': o += '\r'; break;
        case 't': o += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00) {
            uint32_t lo;
            if (!lit("\\u") || !hex4(lo) || lo < 0xdc00 || lo >= 0xe000) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            return false;
          }
          utf8(o, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool number(Blob &b, std::string_view name) {
    size_t start = i;
    if (i < s.size() && s[i] == '-') i++;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    bool frac = false;
    while (i < s.size()) {
      char c = s[i];
      if (c >= '0' && c <= '9') {
        i++;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || (c == '-' && i > start)) {
        // Any of these characters makes the number a double, so 1.0 and 1e3 do not become
        // integers. The scan only gathers characters; from_chars below judges their order.
        frac = true;
        i++;
      } else {
        break;
      }
    }
    std::string_view t = s.substr(start, i - start);
    if (!frac) {
      int64_t v;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && p == t.data() + t.size()) {
        // The smallest fitting call is chosen by value: 2147483647 goes to add_int(), 2147483648
        // to add_int64(), and 9223372036854775808 fails the integer parse and becomes a double.
        if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
          b.add_int(name, static_cast<int32_t>(v));
        else
          b.add_int64(name, v);
        return true;
      }
      // beyond int64: fall through to double
    }
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // Leftover characters mean a malformed number: for "1-2" from_chars stops after the 1.
    if (p != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return false;
    // out of range leaves d untouched: take strtod's infinity or zero
    if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(t).c_str(), nullptr);
    b.add_double(name, d);
    return true;
  }
  bool value(Blob &b, std::string_view name) {
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      // The outermost object is not counted, as from_json() calls members() directly. The failing
      // returns leave depth raised, which does not matter because the parse ends there.
      if (++depth > kMaxDepth) return false;
      size_t cookie = c == '{' ? b.open_table(name) : b.open_array(name);
      // The children are appended to the same Blob between open and close, so no temporary is
      // built for each level.
      bool ok = c == '{' ? members(b) : elements(b);
      b.close(cookie);
      depth--;
      return ok;
    }
    if (c == '"' || (lenient && c == '\'')) {
      std::string v;
      if (!string(v)) return false;
      b.add_string(name, v);
      return true;
    }
    if (lit("true")) {
      b.add_bool(name, true);
      return true;
    }
    if (lit("false")) {
      b.add_bool(name, false);
      return true;
    }
    if (lit("null")) {
      b.add_null(name);
      return true;
    }
    return number(b, name);
  }
  // at '{'
  bool members(Blob &b) {
    i++;
    ws();
    if (i < s.size() && s[i] == '}') {
      i++;
      return true;
    }
    for (;;) {
      ws();
      std::string name;
      if (!string(name)) return false;
      ws();
      if (i >= s.size() || s[i] != ':') return false;
      i++;
      if (!value(b, name)) return false;
      ws();
      if (i >= s.size()) return false;
      if (s[i] == ',') {
        i++;
        ws();
        // In strict mode the loop goes on after a comma and fails at the bracket, since a name
        // must follow.
        if (lenient && i < s.size() && s[i] == '}') {
          i++;
          return true;
        }
        continue;
      }
      if (s[i] == '}') {
        i++;
        return true;
      }
      return false;
    }
  }
  bool elements(Blob &b) {
    i++;
    ws();
    if (i < s.size() && s[i] == ']') {
      i++;
      return true;
    }
    for (;;) {
      // Array elements are stored with an empty name.
      if (!value(b, "")) return false;
      ws();
      if (i >= s.size()) return false;
      if (s[i] == ',') {
        i++;
        ws();
        if (lenient && i < s.size() && s[i] == ']') {
          i++;
          return true;
        }
        continue;
      }
      if (s[i] == ']') {
        i++;
        return true;
      }
      return false;
    }
  }
};

// Copies the members of a table (or array) with one member per name: the
// first one's place and the last one's value, as OpenWrt's tools read JSON.
void add_last_wins(Blob &out, Range r, bool table) {
  std::vector<Attr> members;
  for (const Attr &a : r) members.push_back(a);
  // The keys view the bytes behind r, so out must be a different Blob from the one being read.
  std::unordered_map<std::string_view, size_t> last;
  if (table)
    for (size_t i = 0; i < members.size(); i++) last[members[i].name] = i;
  for (size_t i = 0; i < members.size(); i++) {
    const Attr *a = &members[i];
    if (table) {
      // For {"a":1,"b":2,"a":3} the map holds a at 2 and b at 1. The first a is written with the
      // value 3 and erased from the map, b follows, and the second a is skipped, giving
      // {"a":3,"b":2}.
      auto it = last.find(a->name);
      if (it == last.end()) continue;  // the name was placed already
      a = &members[it->second];
      last.erase(it);
    }
    // Containers are rebuilt rather than copied whole, because tables inside them may have
    // duplicates too. Arrays skip the merging, as their elements share the empty name and would
    // shrink to one.
    if (a->type == TABLE || a->type == ARRAY) {
      size_t cookie = a->type == TABLE ? out.open_table(a->name) : out.open_array(a->name);
      add_last_wins(out, a->children(), a->type == TABLE);
      out.close(cookie);
    } else {
      out.add(*a);
    }
  }
}

}  // namespace

// Accepts one object with nothing but white space around it; an array or a bare value at the top
// is refused. On failure out is empty. Strict mode keeps duplicate names, so find() and parse()
// may then pick different members.
bool from_json(std::string_view text, Blob &out, bool lenient) {
  out.clear();
  Reader r{text, lenient};
  r.ws();
  if (r.i >= text.size() || text[r.i] != '{') return false;
  if (!r.members(out)) {
    out.clear();
    return false;
  }
  r.ws();
  if (r.i != text.size()) {
    out.clear();
    return false;
  }
  if (lenient) {
    Blob once;
    add_last_wins(once, out.range(), true);
    out = std::move(once);
  }
  return true;
}

}  // namespace bus
