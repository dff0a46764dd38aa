#include "startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "bus.h"
#include "connectors.h"
#include "log.h"
#include "loop.h"
#include "pilotrixfsm.h"
#include "relays.h"
#include "root.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"

namespace {
// Filled before the handlers are installed; only read in the handler.
std::array<char[512], 3> lock_paths{};
int lock_count = 0;
char message[128] = {};
size_t message_len = 0;
}  // namespace

std::string program_name(const char *argv0) {
  std::string p = argv0 ? argv0 : "pilotrix";
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) p = p.substr(slash + 1);
  return p.empty() ? "pilotrix" : p;
}

void exit_signal_prepare(const std::string &program) {
  lock_count = 0;
  for (const char *name : {uci_pilotrix_relays_aclockconnector_get(), uci_pilotrix_relays_aclockenable_get(),
                           uci_pilotrix_relays_acunlockconnector_get()}) {
    if (!relay_is_configured(name)) continue;
    std::string path = station::path(std::string("/sys/class/leds/") + name + "/brightness");
    if (path.size() >= sizeof lock_paths[0]) continue;
    std::memcpy(lock_paths[static_cast<size_t>(lock_count)], path.c_str(), path.size() + 1);
    lock_count++;
  }
  int n = std::snprintf(message, sizeof message, "%s[%d]: %s\ndisable lock-enable signal\n", program.c_str(),
                        static_cast<int>(getpid()), "exit_signal_cb");
  message_len = n > 0 ? std::min(static_cast<size_t>(n), sizeof message - 1) : 0;
}

void exit_signal_cb(int) {
  // Only async-signal-safe calls: the interrupted code may hold any lock.
  if (message_len) (void)!::write(STDERR_FILENO, message, message_len);
  for (int i = 0; i < lock_count; i++) {
    int fd = ::open(lock_paths[static_cast<size_t>(i)], O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) continue;
    (void)!::write(fd, "0", 1);
    ::close(fd);
  }
  _exit(255);
}

void exit_signal_install() {
  struct sigaction sa {};
  sa.sa_handler = exit_signal_cb;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
#if !defined(__SANITIZE_ADDRESS__)
  // Sanitizer builds keep their own report of a crash.
  sigaction(SIGSEGV, &sa, nullptr);
#endif
}

void discovery_other_logical_connector(bus::Context &ctx, const std::string &host, const std::string &own,
                                       const std::string &factory_code, bool model_test) {
  if (!model_test || !is_schuko_mennekes_model(factory_code)) {
    ctx.lookup(host + "*", [&](const bus::ObjectInfo &o) {
      if (!partner_candidate(o.path, own)) {
        LOGVERBOSE("discovery skips %s", o.path.c_str());
        return;
      }
      if (o.path != uci_pilotrix_rt_internal_other_lconn_get())
        uci_pilotrix_rt_internal_other_lconn_set(o.path.c_str());
    });
  }
  if (std::string(uci_pilotrix_rt_internal_other_lconn_get()).find(host) == std::string::npos) {
    LOGINFO("Setting other_lconn from factory code");
    std::string name = host;
    append_other_connector_suffix(factory_code, own, name);
    uci_pilotrix_rt_internal_other_lconn_set(name.c_str());
  }
  LOGINFO("Discovery: other_lconn is %s", uci_pilotrix_rt_internal_other_lconn_get());
}

void check_rt_filesize_cb(loop::Timeout &t) {
  if (pilotrix_in(pilotrix::available)) {
    uci_pilotrix_rt_commit_if_large(uci_pilotrix_rt_delta_path().c_str());
  }
  t.set(3600000);
}
