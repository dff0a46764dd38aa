#include "external_ip.h"

#include <arpa/inet.h>

#include <string_view>

#include "bus.h"
#include "log.h"

namespace {

constexpr int kDumpTimeoutMs = 2000;
constexpr size_t kAddressMax = 15;

// The interface list of the last reply, kept until the next one.
bus::Blob g_last_dump;

// Only dotted IPv4 addresses take part: the callers accept nothing else and
// the chosen text holds at most 15 characters.
bool is_ipv4(std::string_view address) {
  if (address.size() > kAddressMax) return false;
  std::string a(address);
  in_addr out{};
  return inet_pton(AF_INET, a.c_str(), &out) == 1;
}

// Decides about one address of interface ifname.
void parse_subnet(std::string_view ifname, std::string_view address, std::string &chosen) {
  if (address.starts_with("127.0.0.1")) return;
  if (!is_ipv4(address)) {
    LOGDEBUG("skip address %.*s", static_cast<int>(address.size()), address.data());
    return;
  }
  bool take;
  if (ifname.starts_with("wan")) {
    take = true;
  } else if (address.starts_with("10.") && chosen.starts_with("192.168.")) {
    take = true;
  } else if (address.starts_with("192.168.") || address.starts_with("10.")) {
    take = chosen.empty();
  } else {
    take = true;
  }
  if (take) {
    chosen.assign(address);
    LOGDEBUG("address %s", chosen.c_str());
  }
}

void ubus_address(const bus::Attr &iface, std::string &chosen) {
  if (iface.type != bus::TABLE) return;
  std::string_view name;
  for (const bus::Attr &f : iface.children())
    if (f.name == "interface" && f.type == bus::STRING) name = f.str();
  LOGDEBUG("interface %.*s", static_cast<int>(name.size()), name.data());
  for (std::string_view list : {"ipv4-address", "ipv6-address"})
    for (const bus::Attr &f : iface.children()) {
      if (f.name != list || f.type != bus::ARRAY) continue;
      for (const bus::Attr &entry : f.children()) {
        if (entry.type != bus::TABLE) continue;
        for (const bus::Attr &a : entry.children())
          if (a.name == "address" && a.type == bus::STRING) {
            parse_subnet(name, a.str(), chosen);
            break;  // the first "address" of the table only
          }
      }
    }
}

}  // namespace

std::string external_ip_from_dump(const bus::Blob &reply) {
  std::string chosen;
  for (const bus::Attr &a : reply)
    if (a.name == "interface" && a.type == bus::ARRAY)
      for (const bus::Attr &iface : a.children()) ubus_address(iface, chosen);
  return chosen;
}

std::string get_external_ip(bus::Context &ctx) {
  LOGDEBUG("%s", __func__);
  uint32_t id = 0;
  if (ctx.lookup_id("network.interface", id) != bus::STATUS_OK) {
    LOGDEBUG("no network.interface object");
    return {};
  }
  bus::Blob reply;
  int status = ctx.invoke(
      id, "dump", bus::Blob{}, [&](const bus::Blob &msg) { reply = msg; }, kDumpTimeoutMs);
  if (status != bus::STATUS_OK) {
    LOGINFO("network.interface dump: %s", bus::strerror(status));
    return {};
  }
  g_last_dump = reply;
  return external_ip_from_dump(g_last_dump);
}
