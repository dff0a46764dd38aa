// Discovery of a full installation: thirty charging points with two
// outlets each (60 logical connectors, tests/peers) on the bus, the real talvendv16
// discovering them. Prints the time from start to the charge-point
// machines running and the daemon's peak resident memory after discovery,
// against the health check's default limit (max_megabytes_mem, 40 MiB).
//   talvend_discovery_bench [runs]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "peers.h"
#include "talvend_fixture.h"

namespace {

long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  peers::installation thirty;
  for (const peers::installation &in : peers::installations())
    if (in.name == "thirty points") thirty = in;
  printf("talvendv16 discovery, 30 points, 60 logical connectors, %d runs\n", runs);
  for (int r = 0; r < runs; ++r) {
    TalvendStation st{thirty.unit};
    st.write_config("\toption backend_url 'http://127.0.0.1:8080/ocpp'\n");
    testkit::BusPeer peer{st.root, st.broker};
    if (!st.broker.start() || !peer.start(thirty.description)) {
      fprintf(stderr, "cannot start the bus or the peer\n");
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    if (!st.start(false, false)) return 1;
    if (!st.wait_log("entry_chasing_charging_points", 1, 60000)) {
      fprintf(stderr, "no discovery:\n%s\n", st.log().c_str());
      return 1;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    long kib = peak_kib(st.daemon.pid());
    int machines = testkit::count(st.log(), "entry_init_cp ");
    printf("run %d: settled in %.0f ms (polling needs 1300 ms at least), %d machines, peak RSS %.1f MiB of 40 MiB\n",
           r + 1, ms, machines, kib / 1024.0);
    st.stop();
  }
  return 0;
}
