// The session and warning journals /etc/sessions.csv and /etc/warnings.csv,
// shared by every daemon that keeps them (each appends on its own, without
// a lock): every field quoted with quotes doubled, fields separated by ",",
// a line ended by "\n" and flushed at once, times as ctime_r text in local
// time without its line end.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Opens both journals for appending ("ab+"), sessions first; a journal that
// cannot be opened is logged ("Failed to open file %s: %s\n") and skipped
// for the life of the process. Returns 0.
int csv_sessions_warnings_init();
// Closes both journals.
void csv_sessions_warnings_close();

// One session line: connector, start and end (ctime text), energy in Wh
// ("%d"), the identifier of the card or token.
void csv_save_session_line(const std::string &connector, time_t start, time_t stop, int energy,
                           const std::string &uid);
// One warning line: connector, now (ctime text), the warning text, "on" or "off".
void csv_save_warning(const std::string &connector, const std::string &text, const std::string &onoff);

// ctime_r text of t in local time, without the line end.
std::string csv_time_text(time_t t);
// The last four characters of an identifier, for log lines.
std::string uid_tail(const std::string &uid);
