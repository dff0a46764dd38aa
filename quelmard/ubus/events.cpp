// Events the load manager sends.
#include "daemon.h"
#include "log.h"

namespace quelmard {

namespace {

// Event names are built into 128 characters: a longer name is cut.
std::string event_name(const std::string &publisher, const char *word) {
  std::string n = publisher + "." + word;
  if (n.size() > 127) n.resize(127);
  return n;
}

void send(const std::string &name, const bus::Blob &b) {
  if (g_quelmard.ubus && g_quelmard.ubus->connected()) g_quelmard.ubus->send_event(name, b);
}

}  // namespace

void send_smart_current_event(const std::string &publisher, int32_t amps, const char *from) {
  bus::Blob b;
  b.add_int("amps", amps);
  b.add_string("from", from);
  send(event_name(publisher, "smart_current"), b);
}

void send_plant_current_event(int32_t amps) {
  bus::Blob b;
  b.add_int("amps", amps);
  send("plant.current", b);
}

}  // namespace quelmard
