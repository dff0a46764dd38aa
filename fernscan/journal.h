// The poller's session bookkeeping per logical connector and its rows in
// the session journal; the session event.
#pragma once

namespace fernscan {

// Applies a state code to the session of connector lc (0 or 1) of entry i:
// 3 or 19 start a session, 4 starts one when none is open, 6 closes the
// open one, 1 closes one that is still open.
void csv_save_session(int state, int i, int lc);
// Sends "<lc>.session_stats" with the stored session of the connector.
void ubus_publish_session(int i, int lc);

}  // namespace fernscan
