#include "handlers.h"

#include <cstring>
#include <string>

#include "codes.h"
#include "cp_table.h"
#include "daemon.h"
#include "events.h"
#include "log.h"
#include "uci/chargingpoint.h"
#include "warnings.h"

namespace fernscan {

namespace {

// The object of an event "<object>.<word>".
std::string object_of(const std::string &event) {
  size_t dot = event.rfind('.');
  return dot == std::string::npos ? std::string() : event.substr(0, dot);
}

// Entry and connector index of a connector object; false when unknown.
bool locate(const std::string &object, int &i, int &lc) {
  i = cp_table_find_by_serial(object.c_str());
  if (i < 0 || cp_table_get_modbus_id(i) <= 0) return false;
  lc = is_right_connector(object.c_str()) ? 1 : 0;
  return lc < cp_table_get_lc_count(i);
}

int write_misc(int i, int lc, int item, uint16_t value, int a, int b, int c) {
  uint8_t buf[MODBUS_MAP_BUF_MAX] = {static_cast<uint8_t>(value & 0xff), static_cast<uint8_t>(value >> 8)};
  return map_set_misc(cp_table_get_map(i), fernscan.modbus, cp_table_get_modbus_id(i), lc, item, buf, a, b, c);
}

void write_state(int i, int lc, const std::string &object, const char *word) {
  int code = str2fsm(word);
  if (write_misc(i, lc, 1, static_cast<uint16_t>(code), 3, 1, 0) != 0 && !stopping())
    LOGERR("set fsm on %s error: modbus lc %d fsm %s -> %d", object.c_str(), lc, word, code);
}

void write_rejection(int i, int lc, const std::string &object, const std::string &reason) {
  int code = reject_reason2code(reason.c_str());
  if (write_misc(i, lc, 2, static_cast<uint16_t>(code), 3, 1, 0) != 0) {
    if (!stopping()) LOGERR("%s set rejection %s error", object.c_str(), reason.c_str());
  } else {
    LOGINFO("%s set rejection %s", object.c_str(), reason.c_str());
  }
}

// accepted is an INT8 from the daemons; any integer or boolean is taken.
constexpr bus::Policy auth_policy[] = {{"uid", bus::STRING}, {"accepted", bus::UNSPEC}, {"reason", bus::STRING}};



void authorization_in_progress_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &msg) {
  LOGINFO("%s", ev.c_str());
  std::string object = object_of(ev);
  int i, lc;
  if (!locate(object, i, lc)) return;
  auto a = bus::parse(msg, auth_policy);
  int state = uci_chargingpoint_rt_connector_fsm_get(cp_table_get_uci_rt(i), lc + 1);
  int cid = uci_chargingpoint_rt_connector_connector_id_get(cp_table_get_uci_rt(i), lc + 1);
  LOGINFO("uid %s", uid_for_log(a[0] ? std::string(a[0]->str()) : std::string()).c_str());
  LOGINFO("index %d", i);
  LOGINFO("lc %s", cp_table_get_lc_name(i, lc));
  LOGINFO("cid %d", cid);
  LOGINFO("fsm %d", state);
  const char *word = nullptr;
  if (state == 4 || state == 16 || state == 19 || state == 21)
    word = "auth plugout";
  else if (state == 1 || state == 7 || state == 20)
    word = "auth plugin";
  if (!word) return;
  LOGINFO("fsm %d", str2fsm(word));
  write_state(i, lc, object, word);
}

void authorization(const std::string &ev, const bus::Blob &msg, bool open) {
  LOGINFO("%s", ev.c_str());
  std::string object = object_of(ev);
  int i, lc;
  if (!locate(object, i, lc)) return;
  auto a = bus::parse(msg, auth_policy);
  std::string uid = a[0] ? std::string(a[0]->str()) : std::string();
  LOGINFO("uid %s\n", uid_for_log(uid).c_str());
  if (!a[1] || !is_number(*a[1])) {
    LOGERR("%s without accepted, ignored", ev.c_str());
    return;
  }
  bool accepted = a[1]->integer() != 0;
  std::string reason = a[2] ? std::string(a[2]->str()) : std::string();
  LOGINFO("accepted %d\n", accepted ? 1 : 0);
  LOGINFO("reason %s", reason.c_str());
  if (!accepted) {
    write_rejection(i, lc, object, reason);
    return;
  }
  if (!open) {
    LOGINFO("fsm %d", uci_chargingpoint_rt_connector_fsm_get(cp_table_get_uci_rt(i), lc + 1));
    write_state(i, lc, object, "stop_session");
    return;
  }
  write_state(i, lc, object, "start_session");
  if (a[0]) uci_chargingpoint_connector_uid_session_set(cp_table_get_uci(i), lc + 1, uid.c_str());
}

void open_authorization_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &msg) {
  authorization(ev, msg, true);
}

void close_authorization_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &msg) {
  authorization(ev, msg, false);
}

void smart_current_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &msg) {
  LOGINFO("%s", ev.c_str());
  std::string object = object_of(ev);
  int i, lc;
  if (!locate(object, i, lc)) return;
  static constexpr bus::Policy policy[] = {{"amps", bus::UNSPEC}};
  auto a = bus::parse(msg, policy);
  if (!a[0] || !is_number(*a[0])) {
    LOGERR("%s without amps, ignored", ev.c_str());
    return;
  }
  int64_t amps = a[0]->integer();
  LOGINFO("amps %d", static_cast<int>(amps));
  if (amps < 0) amps = 0;
  if (amps > 65535) amps = 65535;
  if (write_misc(i, lc, 10, static_cast<uint16_t>(amps), 3, 0, 100000) != 0 && !stopping())
    LOGERR("set setpoint on %s error: modbus lc %d", object.c_str(), lc);
}

// The logical connector named by an event up to its second dot.
bool lc_of_event(const std::string &ev, int &i, int &lc) {
  size_t first = ev.find('.');
  size_t second = first == std::string::npos ? first : ev.find('.', first + 1);
  std::string name = ev.substr(0, second);
  i = cp_table_find_by_serial(name.c_str());
  if (i < 0) return false;
  lc = cp_table_find_lc(i, name.c_str());
  return lc >= 0;
}

void get_energy_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &) {
  LOGINFO("%s", ev.c_str());
  int i, lc;
  if (!lc_of_event(ev, i, lc)) return;
  send_energy(cp_table_get_lc_name(i, lc), uci_chargingpoint_rt_connector_energy_get(cp_table_get_uci_rt(i), lc + 1));
}

void get_warnings_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &) {
  LOGINFO("%s", ev.c_str());
  int i, lc;
  if (!lc_of_event(ev, i, lc)) return;
  const char *name = cp_table_get_lc_name(i, lc);
  LOGINFO("cp %d lc %d lcname %s", i, lc, name);
  ::warnings_dump(i, lc);
  for (const warning_item *w = ::warnings_next(i, lc, nullptr); w; w = ::warnings_next(i, lc, w)) {
    LOGINFO("issue [%s]", w->issue.c_str());
    LOGINFO("date %d", w->time);
    LOGINFO("from [%s]", w->from.c_str());
    send_warning(name, w->issue.c_str(), true);
  }
}

struct handler_row {
  const char *word;
  bus::EventHandler cb;
  const char *error;
};

}  // namespace

bool is_number(const bus::Attr &a) {
  return a.type == bus::INT8 || a.type == bus::INT16 || a.type == bus::INT32 || a.type == bus::INT64 ||
         a.type == bus::BOOL;
}

void register_connector_handlers(const char *object) {
  if (!fernscan.ubus || !object) return;
  const handler_row rows[] = {
      {"authorization_in_progress", authorization_in_progress_event_handler_cb,
       "Couldn't register to authorization_in_progress events\n"},
      {"open_authorization", open_authorization_event_handler_cb, "Couldn't register to open_authorization events\n"},
      {"close_authorization", close_authorization_event_handler_cb,
       "Couldn't register to close_authorization events\n"},
      {"get_energy", get_energy_event_handler_cb, "Couldn't register to get_energy events\n"},
      {"get_warnings", get_warnings_event_handler_cb, "Couldn't register to get_warnings events\n"},
      {"smart_current", smart_current_event_handler_cb, "Couldn't register to smart_current events\n"},
  };
  for (const handler_row &r : rows) {
    std::string name = std::string(object) + "." + r.word;
    if (name.size() > 127) name.resize(127);
    if (fernscan.ubus->register_event_handler(name, r.cb) < 0) LOGERR("%s", r.error);
  }
}

void sync_datetime_event_handler_cb(bus::Context &, const std::string &ev, const bus::Blob &) {
  LOGINFO("%s", ev.c_str());
  if (cp_table_get_count() <= 0) return;
  for (int i = 0; i < cp_table_size; ++i) {
    if (cp_table_get_modbus_id(i) <= 0) continue;
    int32_t now = static_cast<int32_t>(clock_now());
    uint8_t b[MODBUS_MAP_BUF_MAX] = {};
    memcpy(b, &now, sizeof now);
    map_set_misc(cp_table_get_map(i), fernscan.modbus, 0, 0, 0, b, 3, 0, 100000);
    return;
  }
}

}  // namespace fernscan
