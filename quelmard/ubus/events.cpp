// Events the load manager sends.
#include "daemon.h"
#include "log.h"

namespace quelmard {

std::function<void(const std::string &name, const bus::Blob &msg)> event_tap;

namespace {

// Event names are built into 128 characters: a longer name is cut.
std::string event_name(const std::string &publisher, const char *word) {
  std::string n = publisher + "." + word;
  if (n.size() > 127) n.resize(127);
  return n;
}

void send(const std::string &name, const bus::Blob &b) {
  if (event_tap) event_tap(name, b);
  if (g_quelmard.ubus && g_quelmard.ubus->connected()) g_quelmard.ubus->send_event(name, b);
}

void send_watts(const char *name, int32_t w_r, int32_t w_s, int32_t w_t, int32_t w_total) {
  bus::Blob b;
  b.add_int("w_r", w_r);
  b.add_int("w_s", w_s);
  b.add_int("w_t", w_t);
  b.add_int("w_total", w_total);
  send(name, b);
}

}  // namespace

void send_smart_current_event(const std::string &publisher, int32_t amps, const char *from) {
  bus::Blob b;
  b.add_int("amps", amps);
  b.add_string("from", from);
  send(event_name(publisher, "smart_current"), b);
}

void send_close_authorization_event(const std::string &publisher, const char *uid, bool accepted, const char *reason,
                                    const char *from) {
  bus::Blob b;
  b.add_string("uid", uid);
  b.add_bool("accepted", accepted);
  b.add_string("reason", reason);
  b.add_string("from", from);
  send(event_name(publisher, "close_authorization"), b);
}

void send_cost_event(const std::string &publisher, float cost, float final_cost) {
  bus::Blob b;
  if (cost >= 0) b.add_double("cost", cost);
  if (final_cost >= 0) b.add_double("final_cost", final_cost);
  send(event_name(publisher, "cost"), b);
}

void send_plant_power_consumption_event(int32_t w_r, int32_t w_s, int32_t w_t, int32_t w_total) {
  send_watts("plant.power_consumption", w_r, w_s, w_t, w_total);
}

void send_plant_total_power_consumption_event(int32_t w_r, int32_t w_s, int32_t w_t, int32_t w_total) {
  send_watts("plant.total_power_consumption", w_r, w_s, w_t, w_total);
}

void send_plant_current_event(int32_t amps) {
  bus::Blob b;
  b.add_int("amps", amps);
  send("plant.current", b);
}

void send_plant_day_energy_event(int32_t total_energy) {
  bus::Blob b;
  b.add_int("total_energy", total_energy);
  send("plant.day_energy", b);
}

}  // namespace quelmard
