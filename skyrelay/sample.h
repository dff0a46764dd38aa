// The sample state, the sample and registration documents and their timers.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "loop.h"

namespace skyrelay {

using json = nlohmann::ordered_json;

// JSON text of a document; bytes that are not UTF-8 (from outside input)
// become U+FFFD instead of failing the dump.
std::string to_text(const json &j, int indent = -1);

// Builds ch from the discovered connectors and their present state.
void init_sample_state();
// A sample document: consumes the marks, session tries and captured events.
json gen_sample_msg();
json gen_registration_msg();
// Milliseconds since the epoch.
int64_t now_ms();
// Writes text to a file under the root (replacing it); false on failure.
bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644);
std::string read_file(const std::string &path);

// Timers of the chain (armed by the MQTT link and the resend run).
extern loop::Timeout sample_timer;
extern loop::Timeout registration_timer;
void sample_event_cb(loop::Timeout &);
void registration_event_cb(loop::Timeout &);
void arm_sample_timer();

// Local time texts for the tests of the daily refresh: "%H:%M:" contained.
bool local_time_in_minute(const char *hhmm_colon);

}  // namespace skyrelay
