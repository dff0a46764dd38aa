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

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string url_part(CURLU *u, CURLUPart part) {
  char *text = nullptr;
  std::string out;
  if (curl_url_get(u, part, &text, 0) == CURLUE_OK && text) out = text;
  curl_free(text);
  return out;
}

}  // namespace

int backend_url_parse(const char *url, backend_url_parts &out) {
  out = {};
  CURLU *u = curl_url();
  // Only URLs that name their scheme: a bare host name is no backend.
  if (!u || !url || curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    if (u) curl_url_cleanup(u);
    LOGERR("Could not parse url!\n");
    return -1;
  }
  out.scheme = url_part(u, CURLUPART_SCHEME);
  out.host = url_part(u, CURLUPART_HOST);
  std::string port = url_part(u, CURLUPART_PORT);
  out.path = url_part(u, CURLUPART_PATH);
  out.query = url_part(u, CURLUPART_QUERY);
  out.fragment = url_part(u, CURLUPART_FRAGMENT);
  curl_url_cleanup(u);
  if (!port.empty()) out.port = atoi(port.c_str());
  // A bracketed IPv6 host comes back with its brackets; the resolver wants it bare.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (!out.scheme.empty()) LOGINFO("scheme: %s", out.scheme.c_str());
  if (!out.host.empty()) LOGINFO("host: %s", out.host.c_str());
  if (out.port) LOGINFO("port: %d", out.port);
  // libcurl gives "/" for a URL without a path; the path proper has no slash.
  if (out.path.size() > 1) {
    out.path.erase(0, 1);
    LOGINFO("path: %s", out.path.c_str());
  } else {
    out.path.clear();
  }
  if (!out.query.empty()) LOGINFO("query: %s", out.query.c_str());
  if (!out.fragment.empty()) LOGINFO("fragment: %s", out.fragment.c_str());
  return 0;
}

std::string route_source_address(const std::string &ipv4) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  if (!is_ipv4(ipv4) || inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return "";
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  char text[INET_ADDRSTRLEN] = {};
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)))
    out = text;
  close(fd);
  return out;
}

namespace {

// The route look-up with its fixed answers: the source address, "0.0.0.0"
// when it is not IPv4, empty when there is none.
std::string route_answer(const std::string &address) {
  std::string src = route_source_address(address);
  if (src.empty()) return "";
  LOGINFO("result [%s]", src.c_str());
  if (!is_ipv4(src)) {
    LOGINFO("wrong external ip address -> 0.0.0.0");
    return "0.0.0.0";
  }
  return src;
}

// The last IPv4 address the resolver gives for name, empty when none.
std::string resolve_ipv4(const std::string &name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  std::string last;
  for (addrinfo *a = res; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, text,
                  sizeof(text)))
      last = text;
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace

std::string external_ip_toward(bus::Context &ctx, const std::string &host) {
  if (is_ipv4(host)) {
    LOGINFO("numerical ip address");
    return route_answer(host);
  }
  std::string resolved = resolve_ipv4(host);
  if (!resolved.empty()) {
    LOGINFO("result [%s]", resolved.c_str());
    std::string src = route_answer(resolved);
    return src;
  }
  std::string wan = get_external_ip(ctx);
  if (is_ipv4(wan)) return wan;
  LOGINFO("wrong external ip address -> 0.0.0.0");
  return "0.0.0.0";
}
