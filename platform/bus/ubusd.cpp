// ubusd: the message bus broker.
//   ubusd [-s <socket>]
#include <unistd.h>

#include <cstdio>
#include <string>

#include "broker.h"
#include "bus.h"
#include "log.h"
#include "loop.h"

int main(int argc, char **argv) {
  std::string path;
  int opt;
  while ((opt = getopt(argc, argv, "s:")) != -1) {
    switch (opt) {
      case 's': path = optarg; break;
      default:
        std::fprintf(stderr, "Usage: %s [-s <socket>]\n", argv[0]);
        return 1;
    }
  }
  log_init(LOG_OUTPUT_ENV, "ubusd");
  if (path.empty()) path = bus::default_socket();
  int r = bus::broker_run(path);
  loop::done();
  return r == 0 ? 0 : 1;
}
