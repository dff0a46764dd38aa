// Inputs of the polled points: the first read during initialisation and
// the polling step, for one-connector points and for two-connector (7K)
// points.
#pragma once

#include <cstdint>
#include <string>

namespace fernscan {

int get_single_inputs(int i);
int polling_single_inputs(int i);
int get_binna_inputs(int i);
int polling_binna_inputs(int i);

// The status record of a logical connector (input item 5).
struct status_record {
  int32_t energy = 0;
  int32_t power = 0;
  std::string uid;  // up to the first NUL of 16 bytes
  uint32_t warnings = 0;
  int16_t state = 0;
};
status_record decode_status(const uint8_t *b);

// Phases of a serial number: three-phase points get R and S exchanged,
// single-phase points the largest reading on R and S, T 0.
void arrange_phases(const char *serial, double &r, double &s, double &t);

// What the polling reads for a stored state code.
enum class state_class { quiet, faulted, active, other };
state_class class_of(int state, bool two_connectors);

// Where a state change is handed for the session journal; the default
// does nothing.
void set_session_sink(void (*sink)(int i, int lc, int state));

}  // namespace fernscan
