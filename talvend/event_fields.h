// Fields of a bus event's message, by name and type, for the event
// callbacks: a missing field or one of another type reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bus.h"

inline std::optional<bus::Attr> event_field(const bus::Blob &msg, const char *name, bus::Type type) {
  const bus::Policy p[] = {{name, type}};
  return bus::parse(msg, p)[0];
}
inline bool event_has(const bus::Blob &msg, const char *name, bus::Type type) {
  return event_field(msg, name, type).has_value();
}
// The text of a string field, "" when absent.
inline std::string event_text(const bus::Blob &msg, const char *name) {
  auto f = event_field(msg, name, bus::STRING);
  return f ? std::string(f->str()) : std::string();
}
inline int32_t event_int(const bus::Blob &msg, const char *name, int32_t def = 0) {
  auto f = event_field(msg, name, bus::INT32);
  return f ? f->i32() : def;
}
inline bool event_bool(const bus::Blob &msg, const char *name) {
  auto f = event_field(msg, name, bus::BOOL);
  return f && f->boolean();
}
