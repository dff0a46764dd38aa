// Samples kept on flash after failed publications, and their resend in
// packs of at most 120 after every successful registration.
#pragma once

#include <string>

#include "sample.h"

namespace skyrelay {

inline constexpr const char *kSamplesDir = "/etc/mqtt/samples";
inline constexpr size_t kPackSize = 120;

// The pack element of a stored file's text: "ts" is the number after the
// first ':'. False for a text without ':' (not a sample: it is deleted).
bool pack_entry(const std::string &text, json &entry);

// The document to store at the next local sample (a failed publication).
void store_sample(const json &doc);
// Arms the local-sample timer.
void arm_local_sample(int64_t ms);
void local_sample_cb(loop::Timeout &);
// Starts a resend run: packs go out one at a time, each after the previous
// one was acknowledged; at the end the periodic samples start.
void data_log_recovery();
// A PUBACK: a pack waiting for it is done.
void pack_acknowledged(int mid);
// Forgets a pack in flight (new client).
void pack_reset();

}  // namespace skyrelay
