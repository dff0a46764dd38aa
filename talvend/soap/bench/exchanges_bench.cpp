// SOAP exchanges per second through the whole client path (spool record,
// request built and sent, reply framed and parsed, record consumed), with 1
// and 30 charging points against a canned central system on the same loop,
// and the resident memory after 10,000 exchanges.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include "chargingpoint.h"
#include "log.h"
#include "loop.h"
#include "onliner.h"
#include "queue.h"
#include "soap.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

const std::string kBody =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
    "<heartbeatResponse xmlns=\"urn://Ocpp/Cs/2015/10/\"><currentTime>2026-12-14T20:00:00Z</currentTime>"
    "</heartbeatResponse></s:Body></s:Envelope>";
const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
                           std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

struct conn {
  loop::Fd fd;
  std::string in;
};
std::list<conn> conns;
loop::Fd listener;
long served = 0, target = 0;

void serve(loop::Fd &f, unsigned) {
  conn *c = nullptr;
  for (auto &x : conns)
    if (&x.fd == &f) c = &x;
  char buf[16384];
  ssize_t n;
  while ((n = ::read(f.fd, buf, sizeof buf)) > 0) c->in.append(buf, static_cast<size_t>(n));
  size_t h = c->in.find("\r\n\r\n");
  size_t cl = c->in.find("Content-Length: ");
  bool whole = h != std::string::npos && cl != std::string::npos &&
               c->in.size() >= h + 4 + std::stoul(c->in.substr(cl + 16));
  if (!whole && n != 0) return;
  if (whole) {
    (void)!::write(f.fd, kReply.data(), kReply.size());
    if (++served == target) loop::end();
  }
  f.remove();
  ::close(f.fd);
  conns.remove_if([&](const conn &x) { return &x == c; });
}

int listen_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(s, 128) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    return -1;
  listener.fd = s;
  listener.cb = [](loop::Fd &l, unsigned) {
    for (;;) {
      int c = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      conns.emplace_back();
      conns.back().fd.fd = c;
      conns.back().fd.cb = serve;
      conns.back().fd.add(loop::READ);
    }
  };
  listener.add(loop::READ);
  return ntohs(sa.sin_port);
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}

// n points, total exchanges in batches (a spool directory of thousands of
// one-record files would measure the spool, not the link): exchanges per
// second.
double run(int points, int total) {
  const int batch = 20;
  char serial[32];
  double secs = 0;
  for (int done = 0; done < total; done += batch * points) {
    for (int i = 0; i < points; ++i) {
      std::snprintf(serial, sizeof serial, "7K00000000%02d", i);
      queue_remove_kv_files(online_queue_dir(serial));
      for (int k = 0; k < batch; ++k) online_queue_add_heartbeat(serial, {});
    }
    served = 0;
    target = batch * points;
    loop::Timeout guard([](loop::Timeout &) {
      std::printf("stalled\n");
      loop::end();
    });
    guard.set_real(60000);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < points; ++i) onliner_check_new_online_messages(cp_serial(i).c_str());
    loop::run();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / secs;
}

}  // namespace

int main() {
  log_init(LOG_OUTPUT_STDERR, "soap_bench");
  log_set_level(getenv("SOAP_BENCH_LOG") ? LOG_LEVEL_INFO : LOG_LEVEL_EMERG);
  // A root of its own for the packages and spools.
  char tmpl[] = "/tmp/soap_bench.XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("STATION_ROOT", root.c_str(), 1);
  for (const char *d : {"/etc/config", "/tmp/.uci", "/tmp/.config"}) std::filesystem::create_directories(root + d);
  std::ofstream(root + "/etc/config/korvanta") << "config korvanta 'korvanta'\n";
  uci_talvend_init();
  uci_talvend_rt_init();
  loop::init();
  int port = listen_port();
  uci_talvend_internal_backend_url_set(("http://127.0.0.1:" + std::to_string(port) + "/cs").c_str());
  soap_set_probe([](int) { std::printf("an exchange failed\n"); });
  cp_table_clear();
  const int kPoints = 30;
  uci_talvend_rt_internal_chargingpoints_set(kPoints);
  char serial[32];
  for (int i = 0; i < kPoints; ++i) {
    std::snprintf(serial, sizeof serial, "7K00000000%02d", i);
    cp_set_serial(i, serial);
    cp_set_uci(i, uci_chargingpoint_init((std::string(serial) + "o").c_str()));
    cp_set_uci_rt(i, uci_chargingpoint_rt_init((std::string(serial) + "ort").c_str()));
    online_queue_init(serial, kOnlineQueueKib);
    offline_queue_init(serial, kOfflineQueueKib);
    soap_io_init(i);
  }
  std::printf("1 point:   %.0f exchanges per second\n", run(1, 2000));
  std::printf("resident memory after 2,000 exchanges: %ld KiB\n", rss_kib());
  std::printf("30 points: %.0f exchanges per second\n", run(kPoints, 10200));
  std::printf("resident memory after 12,200 exchanges: %ld KiB\n", rss_kib());
  soap_io_teardown();
  queue_in_flight_clear();
  listener.remove();
  ::close(listener.fd);
  loop::done();
  std::filesystem::remove_all(root);
  return 0;
}
