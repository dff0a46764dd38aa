// Typed attribute tables: the payload of every bus message.
//
// A Blob is an ordered list of named, typed attributes; a name may repeat and
// order is kept. Tables and arrays nest (array members have empty names).
// The Blob keeps its attributes in their wire encoding, so sending one costs
// no conversion; iteration yields Attr views into that encoding.
//
// Encoding of one attribute (host byte order, the bus is local):
//   u8 type, u16 name length, u32 payload length, name bytes, payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bus {

enum Type : uint8_t {
  UNSPEC = 0,  // in a policy: any type; as a value: untyped, no payload (JSON null)
  ARRAY = 1,
  TABLE = 2,
  STRING = 3,
  INT64 = 4,
  INT32 = 5,
  INT16 = 6,
  INT8 = 7,
  DOUBLE = 8,
  BOOL = 9,  // its own type: one byte, 0 or 1
};

// Name of a type for people ("String", "Integer", ...).
const char *type_name(Type t);

class Blob;

// One attribute: a view into the bytes of a Blob (valid while it lives).
struct Attr {
  Type type = UNSPEC;
  std::string_view name;
  std::string_view data;  // the payload

  std::string_view str() const { return data; }
  bool boolean() const { return !data.empty() && data[0] != 0; }
  int8_t i8() const;
  int16_t i16() const;
  int32_t i32() const;
  int64_t i64() const;
  double dbl() const;
  // Any integer type (or bool) widened; 0 for other types.
  int64_t integer() const;
  // Members of a table or array.
  struct Range children() const;
  // A copy of the members of a table or array as a Blob.
  Blob blob() const;
};

// Forward iteration over the attributes of an encoded range.
struct Iter {
  const char *p = nullptr;
  const char *end = nullptr;
  Attr cur;
  Iter() = default;
  Iter(const char *b, const char *e) : p(b), end(e) { load(); }
  const Attr &operator*() const { return cur; }
  const Attr *operator->() const { return &cur; }
  Iter &operator++();
  bool operator==(const Iter &o) const { return p == o.p; }
  bool operator!=(const Iter &o) const { return p != o.p; }
  void load();
};

struct Range {
  std::string_view bytes;
  Iter begin() const { return Iter(bytes.data(), bytes.data() + bytes.size()); }
  Iter end() const { return Iter(bytes.data() + bytes.size(), bytes.data() + bytes.size()); }
  bool empty() const { return bytes.empty(); }
  size_t count() const;
};

class Blob {
 public:
  Blob() = default;

  void add_string(std::string_view name, std::string_view v);
  void add_bool(std::string_view name, bool v);
  void add_u8(std::string_view name, uint8_t v);
  void add_u16(std::string_view name, uint16_t v);
  void add_u32(std::string_view name, uint32_t v);
  void add_u64(std::string_view name, uint64_t v);
  void add_int(std::string_view name, int32_t v) { add_u32(name, static_cast<uint32_t>(v)); }
  void add_int64(std::string_view name, int64_t v) { add_u64(name, static_cast<uint64_t>(v)); }
  void add_double(std::string_view name, double v);
  // An untyped field without a value (what JSON null reads as).
  void add_null(std::string_view name);
  // Nested copies of another blob's attributes.
  void add_table(std::string_view name, const Blob &members);
  void add_array(std::string_view name, const Blob &members);
  // Copies one attribute (with its own name unless another is given).
  void add(const Attr &a);
  void add(std::string_view name, const Attr &a);
  // Builds a table or array in place: open, add members, close(cookie).
  size_t open_table(std::string_view name) { return open(TABLE, name); }
  size_t open_array(std::string_view name) { return open(ARRAY, name); }
  void close(size_t cookie);

  void clear() { buf_.clear(); }
  bool empty() const { return buf_.empty(); }
  Range range() const { return Range{buf_}; }
  Iter begin() const { return range().begin(); }
  Iter end() const { return range().end(); }
  size_t count() const { return range().count(); }
  // The first attribute of that name, if any.
  std::optional<Attr> find(std::string_view name) const;

  // The encoded form (what goes on the wire).
  const std::string &bytes() const { return buf_; }
  // Adopts an encoded form after checking every attribute, nested ones
  // included. Returns false (and leaves the blob empty) when malformed.
  bool assign(std::string_view encoded);
  // Adopts bytes known to be valid (from Attr::children of a valid blob).
  void assign_trusted(std::string_view encoded) { buf_.assign(encoded); }

  bool operator==(const Blob &o) const { return buf_ == o.buf_; }

 private:
  size_t open(Type t, std::string_view name);
  void put(Type t, std::string_view name, const void *data, size_t len);
  std::string buf_;
};

// Checks an encoded range (nesting limited to a fixed depth).
bool validate(std::string_view encoded, int depth = 0);

// ---- argument policies ----

struct Policy {
  const char *name;
  Type type;  // UNSPEC accepts any type
};

// Picks the attributes named by the policy (the last one wins when a name
// repeats). An attribute of the wrong type is left unset.
std::vector<std::optional<Attr>> parse(const Blob &msg, std::span<const Policy> policy);
std::vector<std::optional<Attr>> parse(Range msg, std::span<const Policy> policy);

// ---- JSON ----

// Writes a blob as a JSON object. indent: pretty-print with tabs.
std::string to_json(const Blob &b, bool indent = false);
std::string to_json(Range r, bool is_array, bool indent = false);
// Writes one attribute's value as JSON.
std::string value_json(const Attr &a);
// Writes a table the way the command-line tool prints it (as OpenWrt's
// tools do): doubles with six decimals ("1.500000"), members without a name
// bare, an empty table indented as "{\n\t\n}", at most 16 tabs deep.
// indent < 0: one line; otherwise the nesting level to start from.
std::string format_json(Range r, bool is_array, int indent);
// Reads a JSON object into a blob: integers become int32 (int64 when out
// of range), true/false bool, fractional numbers double, null an untyped
// field; member order and repeated names are kept. Returns false on
// malformed text. lenient: read as OpenWrt's tools read it: also strings in
// single quotes, control characters in strings, a comma before '}' or ']',
// and a repeated name keeps its first place with the last value.
bool from_json(std::string_view text, Blob &out, bool lenient = false);

}  // namespace bus
