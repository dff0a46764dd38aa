// ubusd: the message bus broker.
//   ubusd [-s <socket>] [-A <access list directory>]
#include <unistd.h>

#include <cstdio>
#include <string>

#include "broker.h"
#include "bus.h"
#include "log.h"
#include "loop.h"
#include "root.h"

int main(int argc, char **argv) {
  std::string path;
  std::string acl_dir;
  int opt;
  while ((opt = getopt(argc, argv, "s:A:")) != -1) {
    switch (opt) {
      case 's': path = optarg; break;
      case 'A': acl_dir = optarg; break;
      default:
        std::fprintf(stderr, "Usage: %s [-s <socket>] [-A <acl dir>]\n", argv[0]);
        return 1;
    }
  }
  log_init(LOG_OUTPUT_ENV, "ubusd");
  // Defaults are filled in after option parsing, so an explicitly empty argument counts as not
  // given.
  if (path.empty()) path = bus::default_socket();
  if (acl_dir.empty()) acl_dir = station::path("/usr/share/acl.d");
  int r = bus::broker_run(path, acl_dir);
  loop::done();
  // The broker's result is reduced to 0 or 1, so its own codes never reach the shell; a bad option
  // also exits with 1.
  return r == 0 ? 0 : 1;
}
