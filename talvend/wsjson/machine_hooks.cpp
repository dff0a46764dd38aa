// The hooks through which both bindings reach the charge-point machines, the
// clock check and the daemon (installed by the daemon; no-ops until then).
#include <climits>
#include <cstdlib>

#include "log.h"
#include "onliner.h"
#include "wsjson.h"

namespace {
ws_signal_hook signal_hook = nullptr;
ws_state_hook state_hook = nullptr;
ws_clock_hook clock_hook = nullptr;
ws_restore_hook restore_hook = nullptr;
ws_exi_hook exi_hook = nullptr;
ws_start_answer_hook start_answer_hook = nullptr;
}  // namespace

void ws_set_start_answer_hook(ws_start_answer_hook fn) { start_answer_hook = fn; }
void ws_start_answered(int cp, int lc, const std::string &idtag, int status, int64_t started) {
  if (start_answer_hook) start_answer_hook(cp, lc, idtag, status, started);
}
int64_t ws_in_flight_start_time(int cp) {
  const talvend::kv_set *set = queue_in_flight_record(cp);
  const talvend::kv_pair *t = set ? talvend::kv_set_find(*set, "timestamp") : nullptr;
  if (!t) return 0;
  char *end = nullptr;
  const long long v = std::strtoll(t->value.c_str(), &end, 10);
  return end && *end == '\0' && v > 0 && v <= INT32_MAX ? v : 0;
}

void ws_set_machine_hooks(ws_signal_hook signal, ws_state_hook state) {
  if (signal) signal_hook = signal;
  if (state) state_hook = state;
}
void ws_post_signal(int fsm_index, const char *signal) {
  LOGINFO("signal %s to machine %d", signal, fsm_index);
  if (signal_hook) signal_hook(fsm_index, signal);
}
const char *ws_machine_state(int fsm_index) { return state_hook ? state_hook(fsm_index) : nullptr; }
void ws_set_clock_hook(ws_clock_hook fn) { clock_hook = fn; }
void ws_clock_check(time_t cs_time, int tolerance) {
  if (clock_hook) clock_hook(cs_time, tolerance);
}
void ws_set_restore_hook(ws_restore_hook fn) { restore_hook = fn; }
void ws_restore(int cp, int delay_ms) {
  if (restore_hook) restore_hook(cp, delay_ms);
}
void ws_set_exi_hook(ws_exi_hook fn) { exi_hook = fn; }
void ws_exi_publish(const char *physical_connector, bool accepted, const std::string &exi) {
  if (exi_hook) exi_hook(physical_connector, accepted, exi);
}
