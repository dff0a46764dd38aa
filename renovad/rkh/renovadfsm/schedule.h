// The automatic update: a six-field cron expression (auto_expr) while
// automagically is on. Timers run on the wall clock (never scaled).
#pragma once

namespace renovad {

// (Re)schedules the automatic update from the package.
void enable_automagically_timer_upgrade();
// Cancels the pending automatic update.
void cancel_automagically_timer();
// True while an automatic update is scheduled (for tests of the schedule).
bool automagically_pending();

}  // namespace renovad
