// State codes, reject reasons and warning bits of polled points, and the
// warning bookkeeping per logical connector.
#pragma once

#include <cstdint>
#include <string>

namespace fernscan {

// The word of a state code; 0 when it is published, -1 when not (the word
// is written in both cases; unknown codes give "who cares").
int fsm2str(int code, std::string &text);
// The code of a state word ("start_session" 3, "stop_session" 6); -1.
int str2fsm(const char *text);
// "inactive_tag" 1 ... "offline" 8, any other text 9.
int reject_reason2code(const char *text);
// The text of one warning bit value; "who cares" for any other value.
void warning_bit2str(uint32_t bit, std::string &text);
// Compares the warning word with the table of the connector of entry i:
// raises what is new and clears what went away, each with a warning event
// and a journal row, then dumps the table.
void warnings_update(int i, int lc, uint32_t word);
// The name contains "right" and not "left".
bool is_right_connector(const char *name);
// The name contains "mennekes" and not "schuko".
bool is_mennekes_connector(const char *name);

// Where warnings_update reports a change (the bus event and the journal
// row); the defaults do nothing.
struct warning_sinks {
  void (*event)(const char *lc_name, const char *text, bool on) = nullptr;
  void (*journal)(const char *lc_name, const char *text, const char *onoff) = nullptr;
};
void warnings_set_sinks(const warning_sinks &s);

}  // namespace fernscan
