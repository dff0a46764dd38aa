// "network.interface": the network interfaces of the host as the board's
// interface manager shows them. "dump" lists every interface with its state,
// addresses and routes; each interface also has its own object
// "network.interface.<name>" whose "down" and "up" take it out of service and
// back in the simulation (the host is never touched), sending the
// "network.interface" event with action "ifdown" or "ifup".
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "services.h"

namespace services {
namespace {

struct Address {
  std::string address;
  int mask = 0;
};

struct Route {
  std::string target, nexthop;
  int mask = 0;
};

struct Interface {
  std::string name;    // the interface's name on the bus
  std::string device;  // the host's device
  bool host_up = false;
  bool down = false;   // taken down in the simulation
  std::vector<Address> v4, v6;
  std::vector<Route> routes;
  bus::Object object;
};

std::list<Interface> interfaces;
bus::Context *bus_ctx = nullptr;

int prefix_length(const sockaddr *mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in *>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (unsigned char b : reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

std::string text_of(const sockaddr *sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

Interface *find_device(const std::string &device) {
  for (Interface &i : interfaces)
    if (i.device == device) return &i;
  return nullptr;
}

// Reads the host's interfaces, addresses and IPv4 routes again; the
// simulated down state of each interface is kept.
void refresh() {
  for (Interface &i : interfaces) {
    i.v4.clear();
    i.v6.clear();
    i.routes.clear();
  }
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs *a = list; a; a = a->ifa_next) {
    Interface *i = find_device(a->ifa_name);
    if (i == nullptr) continue;  // appeared after start: not served
    i->host_up = (a->ifa_flags & IFF_UP) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET)
      i->v4.push_back({text_of(a->ifa_addr), prefix_length(a->ifa_netmask)});
    else if (a->ifa_addr->sa_family == AF_INET6)
      i->v6.push_back({text_of(a->ifa_addr), prefix_length(a->ifa_netmask)});
  }
  freeifaddrs(list);
  // /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string dev, dest, gw, skip, mask;
    f >> dev >> dest >> gw >> skip >> skip >> skip >> skip >> mask;
    Interface *i = find_device(dev);
    if (!f || i == nullptr) continue;
    auto addr = [](const std::string &hex) {
      in_addr a{};
      a.s_addr = static_cast<in_addr_t>(std::stoul(hex, nullptr, 16));
      char buf[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &a, buf, sizeof buf);
      return std::string(buf);
    };
    try {
      i->routes.push_back({addr(dest), addr(gw),
                           std::popcount(static_cast<uint32_t>(std::stoul(mask, nullptr, 16)))});
    } catch (...) {
      continue;  // not a route line
    }
  }
}

void add_addresses(bus::Blob &b, const char *name, const std::vector<Address> &list, bool up) {
  size_t arr = b.open_array(name);
  if (up) {
    for (const Address &a : list) {
      size_t t = b.open_table("");
      b.add_string("address", a.address);
      b.add_int("mask", a.mask);
      b.close(t);
    }
  }
  b.close(arr);
}

// The state of one interface, as "status" and the members of "dump" show it.
void add_status(bus::Blob &b, const Interface &i) {
  const bool up = i.host_up && !i.down;
  b.add_bool("up", up);
  b.add_bool("pending", false);
  b.add_bool("available", true);
  b.add_bool("autostart", !i.down);
  b.add_string("interface", i.name);
  b.add_string("proto", i.name == "loopback" ? "static" : "dhcp");
  b.add_string("device", i.device);
  if (up) b.add_string("l3_device", i.device);
  add_addresses(b, "ipv4-address", i.v4, up);
  add_addresses(b, "ipv6-address", i.v6, up);
  size_t empty = b.open_array("ipv6-prefix-assignment");
  b.close(empty);
  size_t routes = b.open_array("route");
  if (up) {
    for (const Route &r : i.routes) {
      size_t t = b.open_table("");
      b.add_string("target", r.target);
      b.add_int("mask", r.mask);
      b.add_string("nexthop", r.nexthop);
      b.close(t);
    }
  }
  b.close(routes);
}

int dump(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &) {
  refresh();
  bus::Blob r;
  size_t arr = r.open_array("interface");
  for (const Interface &i : interfaces) {
    size_t t = r.open_table("");
    add_status(r, i);
    r.close(t);
  }
  r.close(arr);
  ctx.reply(req, r);
  return bus::STATUS_OK;
}

void send_event(const Interface &i, const char *action) {
  bus::Blob ev;
  ev.add_string("action", action);
  ev.add_string("interface", i.name);
  bus_ctx->send_event("network.interface", ev);
  LOGINFO("interface %s: %s", i.name.c_str(), action);
}

bus::Object dump_object{.name = "network.interface",
                        .type = "netifd",
                        .methods = {{"dump", {}, dump}},
                        .on_subscribe = {}};

}  // namespace

int network_init(bus::Context &ctx) {
  bus_ctx = &ctx;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs *a = list; a; a = a->ifa_next) {
      if (find_device(a->ifa_name)) continue;
      Interface &i = interfaces.emplace_back();
      i.device = a->ifa_name;
      i.name = (a->ifa_flags & IFF_LOOPBACK) ? "loopback" : a->ifa_name;
    }
    freeifaddrs(list);
  }
  refresh();
  int st = ctx.add_object(dump_object);
  for (Interface &i : interfaces) {
    if (st != bus::STATUS_OK) break;
    Interface *ip = &i;
    i.object.name = "network.interface." + i.name;
    i.object.type = "netifd_iface";
    i.object.methods = {
        {"status", {},
         [ip](bus::Context &c, bus::Request &req, const std::string &, const bus::Blob &) {
           refresh();
           bus::Blob r;
           add_status(r, *ip);
           c.reply(req, r);
           return int{bus::STATUS_OK};
         }},
        {"down", {},
         [ip](bus::Context &, bus::Request &, const std::string &, const bus::Blob &) {
           if (!ip->down) {
             ip->down = true;
             send_event(*ip, "ifdown");
           }
           return int{bus::STATUS_OK};
         }},
        {"up", {},
         [ip](bus::Context &, bus::Request &, const std::string &, const bus::Blob &) {
           if (ip->down) {
             ip->down = false;
             send_event(*ip, "ifup");
           }
           return int{bus::STATUS_OK};
         }},
    };
    st = ctx.add_object(i.object);
  }
  return st;
}

}  // namespace services
