#include "methods.h"

#include <cstdio>
#include <cstring>

#include "codes.h"
#include "configuration.h"
#include "cp_table.h"
#include "daemon.h"
#include "handlers.h"
#include "holdings.h"
#include "log.h"
#include "uci/chargingpoint.h"

namespace fernscan {

namespace {

using Args = std::vector<std::optional<bus::Attr>>;

// The point and connector index of an object; false when unknown.
bool point_of(const std::string &name, int &i, int &lc) {
  i = cp_table_find_by_serial(name.c_str());
  if (i < 0) return false;
  size_t dot = name.find('.');
  std::string word = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  lc = is_right_connector(word.c_str()) ? 1 : 0;
  return true;
}

int slave(int i) { return cp_table_get_modbus_id(i); }

std::optional<int64_t> number(const Args &a, size_t k) {
  if (k < a.size() && a[k] && is_number(*a[k])) return a[k]->integer();
  return std::nullopt;
}

std::optional<std::string> text(const Args &a, size_t k) {
  if (k < a.size() && a[k] && a[k]->type == bus::STRING) return std::string(a[k]->str());
  return std::nullopt;
}

// Replies r and returns OK, or UNKNOWN_ERROR after a failed write.
int finish(bus::Context &c, bus::Request &req, const bus::Blob &r, bool failed) {
  c.reply(req, r);
  return failed ? bus::STATUS_UNKNOWN_ERROR : bus::STATUS_OK;
}

using Body = int (*)(bus::Context &, bus::Request &, const std::string &obj, int i, int lc, const Args &a);

bus::Method method(const std::string &obj, const char *name, std::vector<bus::Policy> policy, Body body) {
  std::vector<bus::Policy> parse_policy;
  for (const bus::Policy &p : policy) parse_policy.push_back({p.name, p.type == bus::STRING ? bus::STRING : bus::UNSPEC});
  return bus::Method{name, policy, [obj, parse_policy, body](bus::Context &c, bus::Request &req, const std::string &,
                                                             const bus::Blob &msg) {
                       int i = -1, lc = 0;
                       if (!point_of(obj, i, lc)) {
                         c.reply(req, bus::Blob{});
                         return int{bus::STATUS_NOT_FOUND};
                       }
                       Args a = bus::parse(msg, parse_policy);
                       return body(c, req, obj, i, lc, a);
                     }};
}

int get_sw_version(bus::Context &c, bus::Request &req, const std::string &, int i, int, const Args &) {
  bus::Blob r;
  r.add_string("sw_version", cp_table_get_fw_version(i));
  return finish(c, req, r, false);
}

int get_datetime(bus::Context &c, bus::Request &req, const std::string &, int i, int, const Args &) {
  uint8_t b[MODBUS_MAP_BUF_MAX] = {};
  int32_t t = 0;
  if (map_get_input(cp_table_get_map(i), fernscan.modbus, slave(i), 6, b, 3, 0, 10000) != 0) {
    LOGINFO("get datetime modbus error");
  } else {
    t = le_s32(b);
    LOGINFO("now pdr %d", t);
  }
  bus::Blob r;
  r.add_int("datetime", t);
  return finish(c, req, r, false);
}

int set_datetime(bus::Context &c, bus::Request &req, const std::string &, int i, int, const Args &a) {
  auto t = number(a, 0);
  if (t) {
    LOGINFO("set datetime %d", static_cast<int>(*t));
    int32_t v = static_cast<int32_t>(*t);
    uint8_t b[MODBUS_MAP_BUF_MAX] = {};
    memcpy(b, &v, sizeof v);
    map_set_misc(cp_table_get_map(i), fernscan.modbus, slave(i), 0, 0, b, 1, 0, 10000);
  }
  return finish(c, req, bus::Blob{}, false);
}

int set_weekly_scheduler(bus::Context &c, bus::Request &req, const std::string &, int, int, const Args &a) {
  if (auto w = text(a, 0)) {
    printf("weekly_scheduler %s\n", w->c_str());
    fflush(stdout);
  }
  return finish(c, req, bus::Blob{}, false);
}

int get_fsm(bus::Context &c, bus::Request &req, const std::string &, int i, int lc, const Args &) {
  std::string word;
  fsm2str(uci_chargingpoint_rt_connector_fsm_get(cp_table_get_uci_rt(i), lc + 1), word);
  bus::Blob r;
  r.add_string("fsm", word);
  return finish(c, req, r, false);
}

int set_fsm(bus::Context &c, bus::Request &req, const std::string &obj, int i, int lc, const Args &a) {
  auto word = text(a, 0);
  if (!word) return finish(c, req, bus::Blob{}, false);
  int code = str2fsm(word->c_str());
  if (code < 0) {
    LOGERR("%s set_fsm: unknown state %s", obj.c_str(), word->c_str());
    c.reply(req, bus::Blob{});
    return bus::STATUS_INVALID_ARGUMENT;
  }
  uint8_t b[MODBUS_MAP_BUF_MAX] = {static_cast<uint8_t>(code), 0};
  bool failed = map_set_misc(cp_table_get_map(i), fernscan.modbus, slave(i), lc, 1, b, code == 15 ? 1 : 3, 1, 0) != 0;
  if (failed) LOGINFO("set fsm on %s error: modbus lc %d fsm %s -> %d", obj.c_str(), lc, word->c_str(), code);
  auto *u = cp_table_get_uci(i);
  if (code == 14) uci_chargingpoint_connector_standby_set(u, lc + 1, true);
  if (code == 1) uci_chargingpoint_connector_standby_set(u, lc + 1, false);
  uci_chargingpoint_commit(u);
  return finish(c, req, bus::Blob{}, failed);
}

int get_uid(bus::Context &c, bus::Request &req, const std::string &, int i, int, const Args &) {
  bus::Blob r;
  r.add_string("uid", uci_chargingpoint_rt_common_uid_get(cp_table_get_uci_rt(i)));
  return finish(c, req, r, false);
}

int set_uid(bus::Context &c, bus::Request &req, const std::string &obj, int i, int, const Args &a) {
  auto uid = text(a, 0);
  if (!uid) return finish(c, req, bus::Blob{}, false);
  // The card identifier item holds 16 characters, NUL-padded.
  uint8_t b[MODBUS_MAP_BUF_MAX] = {};
  memcpy(b, uid->data(), uid->size() < 16 ? uid->size() : 16);
  bool failed = map_set_misc(cp_table_get_map(i), fernscan.modbus, slave(i), 0, 3, b, 3, 1, 0) != 0;
  if (failed)
    LOGINFO("%s set uid %s error", obj.c_str(), uid_for_log(*uid).c_str());
  else
    LOGINFO("%s set uid %s", obj.c_str(), uid_for_log(*uid).c_str());
  return finish(c, req, bus::Blob{}, failed);
}

int set_leds(bus::Context &c, bus::Request &req, const std::string &obj, int i, int lc, const Args &a) {
  static const char *names[] = {"ledR", "ledG", "ledB"};
  bool failed = false;
  for (size_t k = 0; k < 3; ++k) {
    auto v = number(a, k);
    if (!v) continue;
    if (map_set_coil(cp_table_get_map(i), fernscan.modbus, slave(i), lc, 4 + static_cast<int>(k),
                     static_cast<int>(*v), 3, 1, 0) != 0) {
      LOGINFO("set leds on %s error: modbus lc %d %s %d", obj.c_str(), lc, names[k], static_cast<int>(*v));
      failed = true;
    }
  }
  return finish(c, req, bus::Blob{}, failed);
}

int get_plugged(bus::Context &c, bus::Request &req, const std::string &, int i, int lc, const Args &) {
  auto *rt = cp_table_get_uci_rt(i);
  bool plugged = uci_chargingpoint_rt_connector_plugged_get(rt, lc + 1);
  bus::Blob r;
  r.add_u8("plugged", plugged ? 1 : 0);
  int cid = uci_chargingpoint_rt_connector_connector_id_get(rt, lc + 1);
  if (plugged && cid >= 1 && cid <= cp_table_get_pc_count(i, lc)) {
    std::string pc = cp_table_get_pc_name(i, lc, cid - 1);
    size_t dot = pc.find('.');
    std::string word = dot == std::string::npos ? std::string() : pc.substr(dot + 1);
    if (!word.empty()) r.add_string("connector", word);
  }
  return finish(c, req, r, false);
}

int get_logical_connector(bus::Context &c, bus::Request &req, const std::string &obj, int i, int, const Args &) {
  bus::Blob r;
  int lc = -1, pc = -1;
  if (cp_table_find_pc(i, obj.c_str(), lc, pc) == 0) {
    std::string name = cp_table_get_lc_name(i, lc);
    size_t dot = name.find('.');
    r.add_string("logical_connector", dot == std::string::npos ? name : name.substr(dot + 1));
  }
  return finish(c, req, r, false);
}

int set_credit(bus::Context &c, bus::Request &req, const std::string &, int, int, const Args &a) {
  if (auto v = number(a, 0)) {
    printf("credit %d\n", static_cast<int>(*v));
    fflush(stdout);
  }
  return finish(c, req, bus::Blob{}, false);
}

int set_contactor(bus::Context &c, bus::Request &req, const std::string &obj, int i, int lc, const Args &a) {
  auto v = number(a, 0);
  if (!v) return finish(c, req, bus::Blob{}, false);
  size_t dot = obj.find('.');
  std::string word = dot == std::string::npos ? std::string() : obj.substr(dot + 1);
  int coil = is_mennekes_connector(word.c_str()) ? 1 : 0;
  bool failed = map_set_coil(cp_table_get_map(i), fernscan.modbus, slave(i), lc, coil, static_cast<int>(*v), 3, 1, 0) != 0;
  if (failed) LOGINFO("set contactor on %s error: modbus lc %d contactor %d", obj.c_str(), lc, static_cast<int>(*v));
  return finish(c, req, bus::Blob{}, failed);
}

int set_lock_door(bus::Context &c, bus::Request &req, const std::string &obj, int i, int lc, const Args &a) {
  auto v = number(a, 0);
  if (!v) return finish(c, req, bus::Blob{}, false);
  bool failed = map_set_coil(cp_table_get_map(i), fernscan.modbus, slave(i), lc, 2, *v == 0 ? 1 : 0, 1, 1, 0) != 0;
  if (failed) LOGINFO("set lock door on %s error: modbus lc %d door %d", obj.c_str(), lc, static_cast<int>(*v));
  return finish(c, req, bus::Blob{}, failed);
}

int set_lock_m3(bus::Context &c, bus::Request &req, const std::string &obj, int i, int lc, const Args &a) {
  auto v = number(a, 0);
  if (!v) return finish(c, req, bus::Blob{}, false);
  bool failed = map_set_coil(cp_table_get_map(i), fernscan.modbus, slave(i), lc, 3, *v == 0 ? 1 : 0, 3, 1, 0) != 0;
  if (failed) LOGINFO("set lock m3 on %s error: modbus lc %d m3 %d", obj.c_str(), lc, static_cast<int>(*v));
  return finish(c, req, bus::Blob{}, failed);
}

}  // namespace

std::vector<bus::Method> daemon_methods() {
  return {bus::Method{"discovered", {}, [](bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
                        int cps = 0;
                        std::string sns;
                        for (int i = 0; i < cp_table_size; ++i) {
                          const char *sn = cp_table_get_serial(i);
                          if (!*sn) continue;
                          if (cps++) sns += ",";
                          sns += sn;
                        }
                        bus::Blob r;
                        r.add_int("cps", cps);
                        r.add_string("sns", sns);
                        c.reply(req, r);
                        return int{bus::STATUS_OK};
                      }}};
}

std::vector<bus::Method> connector_methods(const std::string &name, const std::string &type) {
  std::vector<bus::Method> m;
  bool logical = type == "logicalconn_object", physical = type == "physicalconn_object";
  if (!physical) {
    m.push_back(method(name, "get_sw_version", {}, get_sw_version));
    m.push_back(connector_set_configuration(name));
    m.push_back(connector_get_configuration(name));
    m.push_back(method(name, "get_datetime", {}, get_datetime));
    m.push_back(method(name, "set_datetime", {{"datetime", bus::INT32}}, set_datetime));
    m.push_back(method(name, "set_weekly_scheduler", {{"weekly_scheduler", bus::STRING}}, set_weekly_scheduler));
    m.push_back(method(name, "get_fsm", {}, get_fsm));
  }
  m.push_back(method(name, "set_fsm", {{"fsm", bus::STRING}}, set_fsm));
  if (!physical) {
    m.push_back(method(name, "get_uid", {}, get_uid));
    m.push_back(method(name, "set_uid", {{"uid", bus::STRING}}, set_uid));
    m.push_back(method(name, "set_leds", {{"r", bus::INT8}, {"g", bus::INT8}, {"b", bus::INT8}}, set_leds));
  }
  if (logical) {
    m.push_back(method(name, "get_plugged", {}, get_plugged));
    return m;
  }
  m.push_back(method(name, "get_logical_connector", {}, get_logical_connector));
  m.push_back(method(name, "set_credit", {{"credit", bus::INT32}}, set_credit));
  m.push_back(method(name, "set_contactor", {{"contactor", bus::INT8}}, set_contactor));
  if (name.find("mennekes") != std::string::npos)
    m.push_back(method(name, "set_lock_m3", {{"lockm3", bus::INT8}}, set_lock_m3));
  else if (name.find("schuko") != std::string::npos)
    m.push_back(method(name, "set_lock_door", {{"door", bus::INT8}}, set_lock_door));
  return m;
}

}  // namespace fernscan
