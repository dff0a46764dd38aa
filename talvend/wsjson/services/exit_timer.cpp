// The shared exit timer: handlers whose change takes effect only in a new
// process answer first and end the process 2000 ms later with status 0; the
// service manager starts the daemon again.
#include <cstdlib>

#include "chargingpoint.h"
#include "log.h"
#include "loop.h"
#include "services.h"
#include "wsjson.h"

namespace {

constexpr int64_t kExitDelayMs = 2000;
constexpr int64_t kFlushWaitMs = 100;
constexpr int kFlushWaits = 20;

loop::Timeout exit_timer;
int flush_waits = 0;
ws_exit_fn exit_fn = nullptr;

// A frame still waits for a writeable connection.
bool answers_pending() {
  for (int i = 0; i < kChargingPoints; ++i) {
    const ubox_io *io = cp_transport(i);
    if (io && io->wsi && !io->out.empty()) return true;
  }
  return false;
}

void exit_cb(loop::Timeout &t) {
  if (answers_pending() && flush_waits++ < kFlushWaits) {
    t.set_real(kFlushWaitMs);
    return;
  }
  LOGINFO("Soft reconnect Reset");
  ws_exit_now(0);
}

}  // namespace

void ws_exit_after_answer() {
  flush_waits = 0;
  exit_timer.cb = exit_cb;
  exit_timer.set(kExitDelayMs);
}

bool ws_exit_pending() { return exit_timer.pending(); }

void ws_set_exit_fn(ws_exit_fn fn) { exit_fn = fn; }

void ws_exit_cancel() { exit_timer.cancel(); }

void ws_exit_now(int status) {
  if (exit_fn) exit_fn(status);
  else std::exit(status);
}
