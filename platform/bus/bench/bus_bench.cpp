// Figures of the bus: synchronous call round trip between two processes
// (median, 99th percentile, calls per second) beside a bare socket relay,
// event fan-out to 20 listeners, and the broker's resident memory with a
// big event queued, with 100 clients, under a flood of 8,067 connections
// of one user other than root (the broker's bound per user), with 256
// connections of that user that listen to events and never read while
// events flow, and with 256 connections of each of 1, 4 and 8 users other
// than root that send look-ups for two seconds and never read (the
// broker's bound on what it holds for such users, at its peak, and root's
// calls meanwhile).
//   platform_bus_bench [calls]
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "bus.h"
#include "loop.h"
#include "proto.h"

namespace {

using Clock = std::chrono::steady_clock;
std::string sock;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Child: an object answering "echo" with its arguments.
[[noreturn]] void echo_server() {
  bus::Context c;
  if (c.connect(sock) != bus::STATUS_OK) _exit(1);
  bus::Object o;
  o.name = "bench";
  o.methods.push_back(bus::Method{"echo", {}, [](bus::Context &ctx, bus::Request &r, const std::string &,
                                                const bus::Blob &m) {
    ctx.reply(r, m);
    return 0;
  }});
  c.add_object(o);
  c.on_disconnect = [](bus::Context &) { loop::end(); };
  loop::run();
  _exit(0);
}

// Child: counts "bench.ev" and answers "bench.last" with "bench.done".
[[noreturn]] void listener(int index) {
  bus::Context c;
  for (int i = 0; i < 500 && c.connect(sock) != bus::STATUS_OK; i++) usleep(10000);
  long n = 0;
  c.register_event_handler("bench.*", [&](bus::Context &ctx, const std::string &e, const bus::Blob &) {
    if (e == "bench.ev") n++;
    if (e == "bench.last") {
      bus::Blob m;
      m.add_int64("count", n);
      ctx.send_event("bench.done", m);
    }
  });
  // registered: the main process waits for these objects
  bus::Object o;
  o.name = "listener." + std::to_string(index);
  c.add_object(o);
  c.on_disconnect = [](bus::Context &) { loop::end(); };
  loop::run();
  _exit(0);
}

// The same three-process shape over plain blocking UNIX sockets (caller,
// relay, answerer): the floor the machine allows at the moment, to read the
// bus figures against.
void socket_floor(int n) {
  int a[2], b[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, a) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, b) != 0) return;
  char buf[64] = {};
  pid_t relay = fork();
  if (relay == 0) {
    close(a[0]);
    close(b[1]);
    for (;;) {
      if (read(a[1], buf, sizeof buf) <= 0 || write(b[0], buf, sizeof buf) <= 0) _exit(0);
      if (read(b[0], buf, sizeof buf) <= 0 || write(a[1], buf, sizeof buf) <= 0) _exit(0);
    }
  }
  pid_t echo = fork();
  if (echo == 0) {
    close(a[0]);
    close(a[1]);
    close(b[0]);
    for (;;)
      if (read(b[1], buf, sizeof buf) <= 0 || write(b[1], buf, sizeof buf) <= 0) _exit(0);
  }
  std::vector<double> us(static_cast<size_t>(n));
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    auto s = Clock::now();
    if (write(a[0], buf, sizeof buf) <= 0 || read(a[0], buf, sizeof buf) <= 0) break;
    us[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  close(a[1]);
  close(b[0]);
  close(b[1]);
  close(a[0]);
  waitpid(relay, nullptr, 0);
  waitpid(echo, nullptr, 0);
  std::sort(us.begin(), us.end());
  std::printf("(plain socket relay floor now: median %.1f us, p99 %.1f us, %.0f round trips/s)\n",
              us[us.size() / 2], us[us.size() * 99 / 100], n / secs);
}

// Child: opens n connections to the broker as user nobody (when started as
// root; else as its own user) and keeps those the broker greets; writes
// "<greeted> <refused>" to out and holds them until `hold` closes.
[[noreturn]] void connection_flood(int n, int out, int hold) {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  int greeted = 0, refused = 0;
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    char hello[64];
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && poll(&p, 1, 5000) == 1 &&
        read(fd, hello, sizeof hello) > 0) {
      greeted++;
      fds.push_back(fd);
    } else {
      refused++;
      if (fd >= 0) close(fd);
    }
  }
  char line[64];
  int len = std::snprintf(line, sizeof line, "%d %d", greeted, refused);
  if (write(out, line, static_cast<size_t>(len)) != len) _exit(1);
  char c;
  while (read(hold, &c, 1) > 0) {
  }
  _exit(0);
}

// Child: opens n connections as user nobody (when started as root), each
// listening to "bench.flow", writes a byte to out once all are registered
// and then never reads them until `hold` closes.
[[noreturn]] void stalled_listeners(size_t n, int out, int hold) {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
  // one connection listening; -1 when the broker closed it (the user's
  // connections of the flood before may not all be closed yet)
  auto listen_once = []() -> int {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(1);
    bus::Blob reg;
    reg.add_string("pattern", "bench.flow");
    reg.add_u32("handler", 1);
    std::string f = bus::proto::frame(bus::proto::EVENT_REG, 1, reg);
    // the greeting and the registration's status
    std::string in;
    for (int frames = 0; frames < 2;) {
      char buf[256];
      pollfd p{fd, POLLIN, 0};
      ssize_t r = poll(&p, 1, 5000) == 1 ? read(fd, buf, sizeof buf) : -1;
      if (r <= 0) {
        close(fd);
        return -1;
      }
      in.append(buf, static_cast<size_t>(r));
      while (in.size() >= bus::proto::kHeader &&
             in.size() >= bus::proto::kHeader + bus::proto::read_header(in.data()).len) {
        in.erase(0, bus::proto::kHeader + bus::proto::read_header(in.data()).len);
        if (++frames == 1 && write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) _exit(1);
      }
    }
    return fd;
  };
  std::vector<int> fds;
  for (int tries = 0; fds.size() < n && tries < 1000; tries++) {
    int fd = listen_once();
    if (fd >= 0) fds.push_back(fd);
    else usleep(10000);
  }
  if (fds.size() < n) _exit(1);
  if (write(out, "r", 1) != 1) _exit(1);
  char c;
  while (read(hold, &c, 1) > 0) {
  }
  _exit(0);
}

// Child: as user `name` (when started as root), holds n connections that
// send look-ups again and again and never read; a connection the broker
// closes is opened again. Writes a byte to out once all are open and runs
// until `hold` closes.
[[noreturn]] void lookup_flood(const char *name, size_t n, int out, int hold) {
  if (geteuid() == 0) {
    const passwd *pw = getpwnam(name);
    if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(1);
  }
  auto open_one = []() -> int {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(1);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
  };
  std::string frames;
  for (uint32_t seq = 1; seq <= 64; seq++) bus::proto::append_frame(frames, bus::proto::LOOKUP, seq, bus::Blob());
  std::vector<int> fds;
  std::vector<size_t> off(n, 0);
  for (size_t i = 0; i < n; i++) fds.push_back(open_one());
  if (write(out, "r", 1) != 1) _exit(1);
  for (;;) {
    std::vector<pollfd> ps{{hold, POLLIN, 0}};
    for (int fd : fds) ps.push_back({fd, POLLOUT, 0});
    if (poll(ps.data(), ps.size(), -1) < 0 && errno != EINTR) _exit(1);
    if (ps[0].revents != 0) _exit(0);
    for (size_t i = 0; i < n; i++) {
      if (ps[i + 1].revents == 0) continue;
      ssize_t w = send(fds[i], frames.data() + off[i], frames.size() - off[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        off[i] = (off[i] + static_cast<size_t>(w)) % frames.size();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close(fds[i]);
        fds[i] = open_one();
        off[i] = 0;
      }
    }
  }
}

long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

bool pump_until(const std::function<bool()> &cond, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  loop::Timeout t;
  t.cb = [&](loop::Timeout &self) {
    if (cond() || Clock::now() > end) loop::end();
    else self.set(1);
  };
  t.set(0);
  loop::run();
  return cond();
}

}  // namespace

int main(int argc, char **argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 50000;
  char exe[PATH_MAX] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return 1;
  std::string bin = exe;
  bin = bin.substr(0, bin.rfind('/') + 1);
  char tmpl[] = "/tmp/bus_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  chmod(dir.c_str(), 0755);  // open to the flood's other user
  sock = dir + "/ubus.sock";
  setenv("LIBLOG_LEVEL", "3", 0);
  // user nobody may listen to the benchmark's events
  std::string acl = dir + "/acl.d";
  mkdir(acl.c_str(), 0755);
  if (FILE *f = std::fopen((acl + "/nobody.json").c_str(), "w")) {
    std::fputs(R"({"user":"nobody","listen":["bench.*"]})", f);
    std::fclose(f);
    chmod((acl + "/nobody.json").c_str(), 0644);
  }

  std::vector<pid_t> kids;
  pid_t broker = fork();
  if (broker == 0) {
    execl((bin + "ubusd").c_str(), "ubusd", "-s", sock.c_str(), "-A", acl.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; i++) usleep(10000);
  usleep(50000);
  long rss_idle = rss_kib(broker);

  // every child is forked before this process opens its loop
  pid_t server = fork();
  if (server == 0) echo_server();
  kids.push_back(server);
  for (int i = 0; i < 20; i++) {
    pid_t p = fork();
    if (p == 0) listener(i);
    kids.push_back(p);
  }

  bus::Context c;
  if (c.connect(sock) != bus::STATUS_OK) {
    std::fprintf(stderr, "cannot connect to the broker\n");
    return 1;
  }
  uint32_t id = 0;
  for (int i = 0; i < 500 && c.lookup_id("bench", id) != bus::STATUS_OK; i++) usleep(10000);
  bus::Blob msg;
  msg.add_int("id", 1);
  msg.add_string("state", "charging");
  msg.add_double("amps", 16.0);

  for (int i = 0; i < 2000; i++) c.invoke(id, "echo", msg, {}, 1000);
  std::vector<double> us(static_cast<size_t>(calls));
  int failed = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < calls; i++) {
    auto a = Clock::now();
    if (c.invoke(id, "echo", msg, {}, 1000) != bus::STATUS_OK) failed++;
    us[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - a).count();
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(us.begin(), us.end());
  std::printf("sync call round trip: median %.1f us, p99 %.1f us (%d calls, %d failed)\n",
              us[us.size() / 2], us[us.size() * 99 / 100], calls, failed);
  std::printf("sync calls per second: %.0f\n", calls / secs);
  socket_floor(calls);

  // Event fan-out to 20 listeners.
  int done = 0;
  long received = 0;
  c.register_event_handler("bench.done", [&](bus::Context &, const std::string &, const bus::Blob &m) {
    done++;
    if (auto a = m.find("count")) received += a->integer();
  });
  for (int tries = 0; tries < 1000; tries++) {
    int n = 0;
    c.lookup("listener.*", [&](const bus::ObjectInfo &) { n++; });
    if (n == 20) break;
    usleep(10000);
  }
  const int events = 5000;
  bus::Blob ev;
  ev.add_string("state", "charging");
  ev.add_int("power", 11000);
  auto e0 = Clock::now();
  for (int i = 0; i < events; i++) c.send_event("bench.ev", ev);
  c.send_event("bench.last", {});
  pump_until([&] { return done == 20; }, 60000);
  double esecs = std::chrono::duration<double>(Clock::now() - e0).count();
  std::printf("event fan-out to 20 listeners: %d events in %.3f s, %.0f events/s sent, %.0f deliveries/s"
              " (%ld of %d delivered)\n",
              events, esecs, events / esecs, static_cast<double>(received) / esecs, received, events * 20);

  // One 1 MiB event to the 20 listeners: held once by the broker.
  bus::Blob big;
  big.add_string("pad", std::string(1 << 20, 'x'));
  long rss_before_big = rss_kib(broker);
  c.send_event("bench.big", big, true);
  std::printf("broker resident memory with a 1 MiB event queued for 20 listeners: %ld KiB (%+ld KiB)\n",
              rss_kib(broker), rss_kib(broker) - rss_before_big);

  // Broker memory with 100 connected clients (the 22 above included).
  std::vector<std::unique_ptr<bus::Context>> extra;
  while (extra.size() + 22 < 100) {
    extra.push_back(std::make_unique<bus::Context>());
    extra.back()->connect(sock);
  }
  uint32_t dummy;
  c.lookup_id("bench", dummy);
  usleep(50000);
  std::printf("broker resident memory: %ld KiB idle, %ld KiB with 100 clients\n", rss_idle, rss_kib(broker));

  extra.clear();

  // A flood of connections from one user other than root: the broker
  // greets as many as it lets one user hold and closes the rest at once.
  const int flood = 8067;
  int result[2], hold[2];
  if (pipe(result) == 0 && pipe(hold) == 0) {
    long rss_before_flood = rss_kib(broker);
    pid_t flooder = fork();
    if (flooder == 0) {
      close(result[0]);
      close(hold[1]);
      connection_flood(flood, result[1], hold[0]);
    }
    close(result[1]);
    close(hold[0]);
    char line[64] = {};
    ssize_t got = read(result[0], line, sizeof line - 1);
    int greeted = 0, refused = 0;
    if (got > 0 && std::sscanf(line, "%d %d", &greeted, &refused) == 2) {
      c.lookup_id("bench", dummy);
      std::printf("connection flood of one user: %d connections, %d greeted, %d closed at once; broker resident "
                  "memory %ld KiB (%+ld KiB)\n",
                  flood, greeted, refused, rss_kib(broker), rss_kib(broker) - rss_before_flood);
    }
    close(hold[1]);
    close(result[0]);
    waitpid(flooder, nullptr, 0);
  }

  // Connections of that user that listen and never read while events
  // flow: what waits for them is bounded for all such users together.
  const size_t stalled = bus::kMaxUserConnections;
  const int flow = 2000;
  if (pipe(result) == 0 && pipe(hold) == 0) {
    c.lookup_id("bench", dummy);
    long rss_before_stall = rss_kib(broker);
    pid_t holder = fork();
    if (holder == 0) {
      close(result[0]);
      close(hold[1]);
      stalled_listeners(stalled, result[1], hold[0]);
    }
    close(result[1]);
    close(hold[0]);
    char ready = 0;
    if (read(result[0], &ready, 1) == 1) {
      bus::Blob one;
      one.add_string("pad", std::string(1000, 'x'));
      for (int i = 0; i < flow; i++) c.send_event("bench.flow", one, true);
      std::printf("%zu connections of one user listening, not reading while %d events of 1 KiB flow: broker "
                  "resident memory %ld KiB (%+ld KiB)%s\n",
                  stalled, flow, rss_kib(broker), rss_kib(broker) - rss_before_stall,
                  geteuid() == 0 ? "" : " (not root: they are the broker's own user, bounded per client)");
    }
    close(hold[1]);
    close(result[0]);
    waitpid(holder, nullptr, 0);
  }
  // Connections of 1, 4 and 8 users that send look-ups and never read: the
  // broker's peak, and root's calls meanwhile.
  if (geteuid() == 0) {
    const char *names[] = {"nobody", "daemon", "bin", "sys", "sync", "games", "man", "lp"};
    for (size_t users : {1, 4, 8}) {
      c.lookup_id("bench", dummy);
      long before = rss_kib(broker);
      if (std::ofstream refs{"/proc/" + std::to_string(broker) + "/clear_refs"}) refs << "5";
      std::vector<pid_t> flooders;
      std::vector<int> ready, holds;
      for (size_t u = 0; u < users; u++) {
        int r[2], h[2];
        if (pipe(r) != 0 || pipe(h) != 0) return 1;
        pid_t p = fork();
        if (p == 0) {
          close(r[0]);
          close(h[1]);
          for (int fd : holds) close(fd);
          lookup_flood(names[u], bus::kMaxUserConnections, r[1], h[0]);
        }
        close(r[1]);
        close(h[0]);
        flooders.push_back(p);
        ready.push_back(r[0]);
        holds.push_back(h[1]);
      }
      for (int fd : ready) {
        char byte;
        if (read(fd, &byte, 1) != 1) std::fprintf(stderr, "a flooder did not start\n");
        close(fd);
      }
      std::vector<double> us;
      long peak = 0;
      auto end = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < end) {
        auto a = Clock::now();
        if (c.invoke(id, "echo", msg, {}, 5000) == bus::STATUS_OK)
          us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        peak = std::max(peak, rss_kib(broker));
        usleep(10000);
      }
      peak = std::max(peak, peak_kib(broker));
      for (int fd : holds) close(fd);
      for (pid_t p : flooders) waitpid(p, nullptr, 0);
      std::sort(us.begin(), us.end());
      std::printf("%zu users x %zu connections sending look-ups, never reading, 2 s: broker resident memory "
                  "%ld KiB before, %ld KiB at the peak; root's calls meanwhile: %zu, median %.0f us, most %.0f us\n",
                  users, bus::kMaxUserConnections, before, peak, us.size(), us.empty() ? 0.0 : us[us.size() / 2],
                  us.empty() ? 0.0 : us.back());
    }
  }
  c.disconnect();
  for (pid_t p : kids) kill(p, SIGTERM);
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  unlink(sock.c_str());
  unlink((acl + "/nobody.json").c_str());
  rmdir(acl.c_str());
  rmdir(dir.c_str());
  loop::done();
  return 0;
}
