// evsim: the simulated hardware of a unit and the vehicles at its outlets.
//
//   evsim [--root R] [--layout F] [--log F]
//
// --root sets the station root (default STATION_ROOT), --layout reads the
// hardware layout from a JSON file (default: the built-in two-outlet unit),
// --log writes the observation log. Commands: see command.h.
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "layout.h"
#include "log.h"
#include "loop.h"
#include "sim.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: evsim [--root R] [--layout F] [--log F]\n");
  return 2;
}

// Hardware answers its outputs at once however busy the processor is: a
// 100 ms pulse of a daemon must be read before the daemon ends it, as the
// file then says only its last value. So the simulator asks for real-time
// scheduling (its children, if any, get the normal one back); without the
// right to it, it runs as it is and says so.
void take_hardware_timing() {
  struct sched_param sp {};
  sp.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) != 0)
    LOGINFO("no real-time scheduling (%s): on a busy machine a short output pulse may be missed",
            std::strerror(errno));
}

}  // namespace

int main(int argc, char **argv) {
  std::string layout_file, log_file;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--root") setenv("STATION_ROOT", argv[++i], 1);
    else if (a == "--layout") layout_file = argv[++i];
    else if (a == "--log") log_file = argv[++i];
    else return usage();
  }
  log_init(LOG_OUTPUT_SYSLOG, "evsim");

  evsim::Layout layout;
  if (layout_file.empty()) {
    layout = evsim::default_layout();
  } else {
    std::ifstream in(layout_file, std::ios::binary);
    if (!in) {
      LOGERR("cannot read the layout %s", layout_file.c_str());
      std::fprintf(stderr, "evsim: cannot read the layout %s\n", layout_file.c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string err;
    if (text.str().size() > (1u << 20) || !evsim::parse_layout(text.str(), layout, err)) {
      if (err.empty()) err = "too large";
      LOGERR("layout %s: %s", layout_file.c_str(), err.c_str());
      std::fprintf(stderr, "evsim: layout %s: %s\n", layout_file.c_str(), err.c_str());
      return 1;
    }
  }

  take_hardware_timing();
  loop::init();
  int rc = 0;
  {
    evsim::Sim sim;
    if (evsim::sim_start(sim, layout, log_file) != 0) {
      std::fprintf(stderr, "evsim: cannot build the simulated hardware (see the log)\n");
      rc = 1;
    } else {
      loop::run();
    }
    evsim::sim_stop(sim);
  }
  loop::done();
  return rc;
}
