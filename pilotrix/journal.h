// The charge controller's rows of the shared journals.
#pragma once

#include <string>

// Appends the session that just ended: connector, start and end times
// (session.start_session / stop_session), energy (run-time session.energy)
// and the tag (session.tag_uid).
void csv_save_session(const std::string &logical_connector);
