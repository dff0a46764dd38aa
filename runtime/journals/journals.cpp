#include "journals.h"

#include <csv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "root.h"

namespace {

FILE *sessions = nullptr;
FILE *warnings = nullptr;
csv_parser parser;
bool parser_ready = false;

FILE *open_journal(const char *system_path) {
  std::string path = station::path(system_path);
  FILE *f = std::fopen(path.c_str(), "ab+");
  if (f == nullptr) {
    LOGINFO("Failed to open file %s: %s\n", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  return f;
}

void field(FILE *f, const std::string &text) { csv_fwrite(f, text.data(), text.size()); }

}  // namespace

std::string csv_time_text(time_t t) {
  char buf[64] = {};
  if (ctime_r(&t, buf) == nullptr) return "";
  std::string s = buf;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string uid_tail(const std::string &uid) { return uid.size() <= 4 ? uid : "..." + uid.substr(uid.size() - 4); }

int csv_sessions_warnings_init() {
  csv_sessions_warnings_close();
  if (csv_init(&parser, 0) == 0) parser_ready = true;
  sessions = open_journal("/etc/sessions.csv");
  warnings = open_journal("/etc/warnings.csv");
  return 0;
}

void csv_sessions_warnings_close() {
  if (parser_ready) csv_free(&parser);
  parser_ready = false;
  if (sessions) std::fclose(sessions);
  if (warnings) std::fclose(warnings);
  sessions = warnings = nullptr;
}

void csv_save_session_line(const std::string &connector, time_t start, time_t stop, int energy,
                           const std::string &uid) {
  LOGINFO("%s", "csv_save_session");
  if (sessions == nullptr) return;
  field(sessions, connector);
  std::fputc(',', sessions);
  field(sessions, csv_time_text(start));
  std::fputc(',', sessions);
  field(sessions, csv_time_text(stop));
  std::fputc(',', sessions);
  field(sessions, std::to_string(energy));
  std::fputc(',', sessions);
  LOGINFO("energy %d uid %s", energy, uid_tail(uid).c_str());
  field(sessions, uid);
  std::fputc('\n', sessions);
  std::fflush(sessions);
}

void csv_save_warning(const std::string &connector, const std::string &text, const std::string &onoff) {
  LOGINFO("%s", "csv_save_warning");
  if (warnings == nullptr) return;
  std::string now = csv_time_text(std::time(nullptr));
  field(warnings, connector);
  std::fputc(',', warnings);
  field(warnings, now);
  std::fputc(',', warnings);
  field(warnings, text);
  std::fputc(',', warnings);
  field(warnings, onoff);
  std::fputc('\n', warnings);
  std::fflush(warnings);
}
