#include "events.h"

#include <cstring>
#include <string>

#include "bus.h"
#include "daemon.h"
#include "log.h"

namespace fernscan {

namespace {

void send(const char *publisher, const char *word, const bus::Blob &msg) {
  if (!fernscan.ubus || !publisher || !*publisher) return;
  std::string name = std::string(publisher) + "." + word;
  if (name.size() > 127) name.resize(127);
  if (fernscan.ubus->send_event(name, msg) != bus::STATUS_OK) LOGERR("failed to send %s", name.c_str());
}

}  // namespace

void send_fsm(const char *lc, const char *word) {
  bus::Blob b;
  b.add_string("fsm", word);
  send(lc, "fsm", b);
}

void send_warning(const char *lc, const char *text, bool on) {
  bus::Blob b;
  b.add_string("warnings", text);
  b.add_u8("onoff", on ? 1 : 0);
  send(lc, "warning", b);
}

void send_uid(const char *lc, const char *uid) {
  bus::Blob b;
  b.add_string("uid", uid);
  send(lc, "uid", b);
}

void send_modbus_id(const char *publisher, int id) {
  bus::Blob b;
  b.add_u16("modbus_id", static_cast<uint16_t>(id));
  send(publisher, "modbus_id", b);
}

void send_pilot(const char *pc, int32_t pilot) {
  // A domestic socket has no pilot.
  const char *dot = pc ? strrchr(pc, '.') : nullptr;
  if (dot && strcmp(dot + 1, "schuko") == 0) return;
  bus::Blob b;
  b.add_int("mennekes_pilot", pilot);
  send(pc, "pilot", b);
}

void send_plugged(const char *pc, bool plugged) {
  bus::Blob b;
  b.add_u8("connector", plugged ? 1 : 0);
  send(pc, "plugged", b);
}

void send_credit(const char *pc, double credit) {
  bus::Blob b;
  b.add_double("credit", credit);
  send(pc, "credit", b);
}

void send_energy(const char *publisher, int32_t energy) {
  bus::Blob b;
  b.add_int("energy", energy);
  b.add_int("computed_energy", energy);
  send(publisher, "energy", b);
}

void send_power(const char *publisher, int32_t power) {
  bus::Blob b;
  b.add_int("power", power);
  send(publisher, "power", b);
}

void send_currents(const char *publisher, double r, double s, double t) {
  bus::Blob b;
  b.add_double("c_r", r);
  b.add_double("c_s", s);
  b.add_double("c_t", t);
  send(publisher, "currents", b);
}

void send_day_energy(const char *serial, int32_t wh) {
  bus::Blob b;
  b.add_int("total_energy", wh);
  send(serial, "day_energy", b);
}

}  // namespace fernscan
