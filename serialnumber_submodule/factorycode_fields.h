// Bounded readers of factory-code fields (internal to the module).
//
// Positions count from 1 as in the maker's code sheets. A position past the
// end of the code reads as '\0', which no code table contains, so a short
// code decodes its missing fields as "unknown" (99) and never reads outside
// the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace factorycode {

// Value of a character or pair that is not in the field's table.
inline constexpr uint16_t kUnknown = 99;

// The model letter of the zefra180 and zefra60 lines, and of the zefrast line.
inline constexpr char kZefraModelLetter = 'Z';
inline constexpr char kZefrastModelLetter = 'S';

inline char at(std::string_view code, std::size_t pos) {
  return pos >= 1 && pos <= code.size() ? code[pos - 1] : '\0';
}

struct one {
  char c;
  uint16_t value;
};
struct two {
  const char *pair;  // exactly two characters
  uint16_t value;
};

// The value of the character at pos, or kUnknown.
inline uint16_t lookup(std::string_view code, std::size_t pos, std::initializer_list<one> table) {
  char c = at(code, pos);
  for (const auto &e : table)
    if (c != '\0' && e.c == c) return e.value;
  return kUnknown;
}

// The value of the pair at pos, pos + 1, or kUnknown.
inline uint16_t lookup(std::string_view code, std::size_t pos, std::initializer_list<two> table) {
  char a = at(code, pos), b = at(code, pos + 1);
  for (const auto &e : table)
    if (a != '\0' && b != '\0' && e.pair[0] == a && e.pair[1] == b) return e.value;
  return kUnknown;
}

// A connection field: "N" at pos means no connection (0), else a pair.
inline uint16_t connection(std::string_view code, std::size_t pos,
                           std::initializer_list<two> table) {
  if (at(code, pos) == 'N') return 0;
  return lookup(code, pos, table);
}

// 1 when the character at pos is c, else 0.
inline uint8_t flag(std::string_view code, std::size_t pos, char c = 'Y') {
  return at(code, pos) == c ? 1 : 0;
}

// A single decimal digit, or kUnknown for any other character.
inline uint16_t digit(std::string_view code, std::size_t pos) {
  char c = at(code, pos);
  return c >= '0' && c <= '9' ? static_cast<uint16_t>(c - '0') : kUnknown;
}

// The number formed by the leading decimal digits of the n characters at pos
// (0 when the field starts with a non-digit). Never negative.
inline int32_t number(std::string_view code, std::size_t pos, std::size_t n) {
  int32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = at(code, pos + i);
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The characters from..to (inclusive) that the code has.
inline std::string copy(std::string_view code, std::size_t from, std::size_t to) {
  if (from < 1 || from > code.size() || to < from) return {};
  return std::string(code.substr(from - 1, to - from + 1));
}

// The two-digit version after a leading "V": kUnknown unless both are digits.
inline uint16_t version(std::string_view code) {
  if (at(code, 1) != 'V') return 0;
  uint16_t hi = digit(code, 2), lo = digit(code, 3);
  if (hi == kUnknown || lo == kUnknown) return kUnknown;
  return static_cast<uint16_t>(hi * 10 + lo);
}

}  // namespace factorycode
