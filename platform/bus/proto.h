// Wire protocol between the broker and its clients.
//
// Every message is one frame: a 12-byte header (u32 body length, u16 type,
// u16 zero, u32 sequence number) and a body that is an encoded Blob. Bodies
// above kMaxBody are refused. Requests carry the sender's sequence number;
// the broker's answers (DATA frames, then one STATUS) carry it back.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "blob.h"

namespace bus::proto {

constexpr uint32_t kMaxBody = 4u << 20;
// Clients send at most this much, so that what the broker adds when it
// passes a message on (caller, handler, event name) stays within kMaxBody.
constexpr uint32_t kMaxSend = kMaxBody - 64 * 1024;
constexpr size_t kHeader = 12;

enum MsgType : uint16_t {
  HELLO = 1,          // broker -> client: "id" of the connection
  STATUS = 2,         // answer: "status"
  DATA = 3,           // answer payload: "data" (table)
  LOOKUP = 4,         // "pattern" (none or empty: every object)
                      //   -> DATA {id, path, type, objtype, signature}* + STATUS
  ADD_OBJECT = 5,     // "name", "type", "signature" -> DATA {id, objtype} + STATUS
  REMOVE_OBJECT = 6,  // "id"
  INVOKE = 7,         // client -> broker: "id", "method", "data";
                      // broker -> owner: the same plus "caller"
  EVENT_SEND = 8,     // "event", "data" (-> STATUS when seq is not 0)
  EVENT_REG = 9,      // "pattern", "handler" -> STATUS
  EVENT_UNREG = 10,   // "handler" -> STATUS
  EVENT = 11,         // broker -> client: "event", "data", once per client
                      // whatever number of its patterns match
  SUBSCRIBE = 12,     // "id" -> STATUS
  UNSUBSCRIBE = 13,   // "id" -> STATUS
  NOTIFY = 14,        // owner -> broker: "id", "type", "data";
                      // broker -> subscriber: the same
  SUB_STATE = 15,     // broker -> owner: "id", "active" (bool)
  OBJ_GONE = 16,      // broker -> subscriber: "id"
  MONITOR = 17,       // client -> broker: "active" (bool) -> STATUS;
                      // broker -> monitor: "client", "peer", "seq", "type",
                      // "send" (bool: sent by the broker), "data" (the body)
};

struct Header {
  uint32_t len;
  uint16_t type;
  uint16_t zero;
  uint32_t seq;
};
static_assert(sizeof(Header) == kHeader);

inline void append_frame(std::string &out, uint16_t type, uint32_t seq, const Blob &body) {
  Header h{static_cast<uint32_t>(body.bytes().size()), type, 0, seq};
  out.append(reinterpret_cast<const char *>(&h), sizeof h);
  out += body.bytes();
}

inline std::string frame(uint16_t type, uint32_t seq, const Blob &body) {
  std::string s;
  s.reserve(kHeader + body.bytes().size());
  append_frame(s, type, seq, body);
  return s;
}

inline Header read_header(const char *p) {
  Header h;
  std::memcpy(&h, p, sizeof h);
  return h;
}

// Object names: printable characters, no '*', 1 to 255 bytes.
inline bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 255) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f || c == '*') return false;
  return true;
}

// Exact name, or a prefix when the pattern ends in '*'.
inline bool match(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return name.substr(0, pattern.size()) == pattern;
  }
  return pattern == name;
}

// Reads a named attribute of a message body.
inline uint32_t get_u32(const Blob &b, std::string_view name, uint32_t def = 0) {
  auto a = b.find(name);
  return a && a->type == INT32 ? static_cast<uint32_t>(a->i32()) : def;
}
inline std::string_view get_str(const Blob &b, std::string_view name) {
  auto a = b.find(name);
  return a && a->type == STRING ? a->str() : std::string_view();
}
inline Range get_table(const Blob &b, std::string_view name) {
  auto a = b.find(name);
  return a && a->type == TABLE ? a->children() : Range{};
}

}  // namespace bus::proto
