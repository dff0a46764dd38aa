#include "bushelpers.h"

#include <string_view>

#include "log.h"
#include "root.h"
#include "util.h"

namespace {

constexpr size_t serial_len = 12;
constexpr char family_digit = '7';

// A name from outside, safe to log: at most 32 characters, unprintable ones as '?'.
std::string printable(std::string_view name) {
  std::string out(name.substr(0, 32));
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return out;
}

}  // namespace

int ubus_owsd_list_invoke(bus::Context &ctx, int timeout_ms, const bus::DataCallback &cb) {
  uint32_t id = 0;
  if (ctx.lookup_id("owsd.ubusproxy", id) != bus::STATUS_OK) {
    LOGINFO("Failed to look up owsd object");
    return bus::STATUS_METHOD_NOT_FOUND;
  }
  return ctx.invoke(id, "list", bus::Blob(), cb, timeout_ms);
}

void owsd_list_cb(const bus::Blob &reply, owsd_cp_table &table) {
  std::string own = station::hostname().substr(0, 16).substr(0, serial_len);
  table.serial_set(0, own);
  int counter = 1;
  for (const bus::Attr &a : reply) {
    std::string_view name = a.name;
    std::string sn = printable(name.substr(0, serial_len));
    LOGVERBOSE("sn %s", sn.c_str());
    if (name.empty() || name[0] != family_digit) continue;
    if (!serial_is_valid(name)) {
      LOGINFO("not a serial number: %s, skipped", printable(name).c_str());
      continue;
    }
    if (name.starts_with("7M0") && (name[3] == '1' || name[3] == '2')) {
      LOGVERBOSE("inverter %s, it's not under talvend", sn.c_str());
      continue;
    }
    bool repeated = false;
    for (int i = 0; i < owsd_max_cp && !repeated; ++i) repeated = table.serial_get(i) == sn;
    if (repeated) {
      LOGVERBOSE("repeated cp %s", sn.c_str());
      continue;
    }
    if (counter >= owsd_max_cp) {
      LOGINFO("charging-point table full, %s skipped", sn.c_str());
      continue;
    }
    table.serial_set(counter, sn);
    LOGVERBOSE("[%d][%s]", counter, sn.c_str());
    ++counter;
  }
  table.count_set(counter);
}

int ubus_exec_invoke(bus::Context &ctx, int timeout_ms, const std::string &remote,
                     const std::string &command, const std::vector<std::string> &params) {
  std::string object = remote + "/file";
  uint32_t id = 0;
  if (ctx.lookup_id(object, id) != bus::STATUS_OK) {
    LOGINFO("Failed to look up %s object", object.c_str());
    return bus::STATUS_METHOD_NOT_FOUND;
  }
  bus::Blob msg;
  msg.add_string("command", command);
  size_t arr = msg.open_array("params");
  for (const std::string &p : params) msg.add_string("", p);
  msg.close(arr);
  LOGINFO("%s", bus::to_json(msg).c_str());
  return ctx.invoke(id, "exec", msg, exec_cb, timeout_ms);
}

// Runs only for a data reply, so an empty table is logged as well.
void exec_cb(const bus::Blob &reply) {
  LOGINFO("exec %s", bus::to_json(reply).c_str());
}
