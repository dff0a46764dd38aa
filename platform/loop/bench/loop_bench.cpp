// Figures of the loop: message round trips between two streams over a
// socketpair (the path a bus call takes), and timeout arm/fire throughput.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "loop.h"

using Clock = std::chrono::steady_clock;

static void round_trips(int n) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  loop::Stream a, b;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  Clock::time_point sent;
  const std::string msg(64, 'm');
  b.on_read = [&](loop::Stream &s, size_t) {
    while (s.rbuf.size() >= msg.size()) {
      s.write(s.rbuf.data(), msg.size());
      s.consume(msg.size());
    }
  };
  a.on_read = [&](loop::Stream &s, size_t) {
    if (s.rbuf.size() < msg.size()) return;
    s.consume(msg.size());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    if (static_cast<int>(us.size()) == n) {
      loop::end();
      return;
    }
    sent = Clock::now();
    s.write(msg);
  };
  a.init_fd(sv[0]);
  b.init_fd(sv[1]);
  auto t0 = Clock::now();
  sent = t0;
  a.write(msg);
  loop::run();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(us.begin(), us.end());
  std::printf("stream round trips: %d in %.3f s, %.0f/s, median %.1f us, p99 %.1f us\n", n, secs,
              n / secs, us[us.size() / 2], us[us.size() * 99 / 100]);
}

static void timeouts(int n) {
  std::vector<std::unique_ptr<loop::Timeout>> ts;
  int fired = 0;
  for (int i = 0; i < n; i++)
    ts.push_back(std::make_unique<loop::Timeout>([&](loop::Timeout &) {
      if (++fired == n) loop::end();
    }));
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) ts[static_cast<size_t>(i)]->set(i % 50);
  for (int i = 0; i < n; i += 2) ts[static_cast<size_t>(i)]->set(i % 7);  // re-arm half
  double arm = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  loop::run();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("timeouts: %d armed (+%d re-armed) in %.0f us, all fired after %.3f s\n", n, n / 2,
              arm, secs);
}

int main() {
  loop::init();
  round_trips(100000);
  timeouts(100000);
  loop::done();
  return 0;
}
