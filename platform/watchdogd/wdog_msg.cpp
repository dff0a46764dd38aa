#include "wdog_msg.h"

#include <cerrno>
#include <cstring>

namespace wdog {

namespace {

void put32(uint8_t *p, int32_t v) { std::memcpy(p, &v, sizeof v); }

int32_t get32(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr size_t OFF_LABEL = 28;
constexpr size_t OFF_REST = OFF_LABEL + WDOG_LABEL_SIZE;
static_assert(OFF_REST + WDOG_REST_SIZE == WDOG_MSG_SIZE);

}  // namespace

void wdog_msg_encode(const wdog_msg &msg, wdog_buf &out) {
  out.fill(0);
  uint8_t *p = out.data();
  put32(p + 0, msg.command);
  put32(p + 4, msg.error);
  put32(p + 8, msg.id);
  put32(p + 12, msg.pid);
  put32(p + 16, msg.timeout);
  put32(p + 20, msg.ack);
  put32(p + 24, msg.next_ack);
  const std::string label = wdog_label_cut(msg.label);
  std::memcpy(p + OFF_LABEL, label.data(), label.size());
  std::memcpy(p + OFF_REST, msg.rest.data(), WDOG_REST_SIZE);
}

wdog_msg wdog_msg_decode(const uint8_t *data) {
  wdog_msg m;
  m.command = get32(data + 0);
  m.error = get32(data + 4);
  m.id = get32(data + 8);
  m.pid = get32(data + 12);
  m.timeout = get32(data + 16);
  m.ack = get32(data + 20);
  m.next_ack = get32(data + 24);
  const char *label = reinterpret_cast<const char *>(data + OFF_LABEL);
  m.label.assign(label, strnlen(label, WDOG_LABEL_SIZE));
  std::memcpy(m.rest.data(), data + OFF_REST, WDOG_REST_SIZE);
  return m;
}

std::string wdog_label_cut(std::string_view label) {
  label = label.substr(0, label.find('\0'));
  return std::string(label.substr(0, WDOG_LABEL_SIZE - 1));
}

const char *wdog_program_name() { return program_invocation_short_name; }

}  // namespace wdog
