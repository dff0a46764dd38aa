// OCPP-J frames: ids, building, parsing of received frames, schema checks,
// times and the dispatch of central-system CALLs.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cstring>

#include "log.h"
#include "validate.h"
#include "wsjson.h"

namespace {

uint32_t ws_message_counter = 0;

std::string quoted(const std::string &s) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  return b.GetString();
}

std::string render(const rapidjson::Value &v) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  v.Accept(w);
  return b.GetString();
}

// Reads up to max digits; -1 when there is none.
long digits(const char *&p, int max, int *count = nullptr) {
  long v = 0;
  int n = 0;
  while (n < max && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0'), ++n;
  if (count) *count = n;
  return n ? v : -1;
}

struct request_row {
  const char *action;
  ws_request_handler handler;
};
// The central system's actions, by their wire names.
std::array<request_row, 26> request_table = {{
    {"CancelReservation", nullptr},   {"CertificateSigned", nullptr},
    {"ChangeAvailability", nullptr},  {"ChangeConfiguration", nullptr},
    {"ClearCache", nullptr},          {"ClearChargingProfile", nullptr},
    {"DataTransfer", nullptr},        {"DeleteCertificate", nullptr},
    {"ExtendedTriggerMessage", nullptr}, {"GetCompositeSchedule", nullptr},
    {"GetConfiguration", nullptr},    {"GetDiagnostics", nullptr},
    {"GetInstalledCertificateIds", nullptr}, {"GetLocalListVersion", nullptr},
    {"GetLog", nullptr},              {"InstallCertificate", nullptr},
    {"RemoteStartTransaction", nullptr}, {"RemoteStopTransaction", nullptr},
    {"ReserveNow", nullptr},          {"Reset", nullptr},
    {"SendLocalList", nullptr},       {"SetChargingProfile", nullptr},
    {"SignedUpdateFirmware", nullptr}, {"TriggerMessage", nullptr},
    {"UnlockConnector", nullptr},     {"UpdateFirmware", nullptr},
}};

}  // namespace

std::string ws_message_id_new() {
  uint32_t id = static_cast<uint32_t>(time(nullptr)) * 100u + ws_message_counter++;
  return std::to_string(id);
}

std::string ws_frame_call(const std::string &id, const std::string &action, const std::string &payload) {
  return "[2," + quoted(id) + "," + quoted(action) + "," + payload + "]";
}

std::string ws_frame_result(const std::string &id, const std::string &payload) {
  return "[3," + quoted(id) + "," + payload + "]";
}

int ws_frame_parse(const std::string &text, ws_frame &f) {
  f = ws_frame{};
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError() || !d.IsArray() || d.Size() < 2 || !d[0].IsInt()) {
    LOGERR("Error validating jsonrpc request ");
    return -1;
  }
  int type = d[0].GetInt();
  if (type < 2 || type > 4) {
    LOGERR("Msgtypenumber MUST be a 2 (Call reques message) ");
    return -1;
  }
  if (!d[1].IsString() || d[1].GetStringLength() > kWsTokenMax) {
    LOGERR("Error validating jsonrpc request ");
    return -1;
  }
  f.id.assign(d[1].GetString(), d[1].GetStringLength());
  if (type == 2) {
    if (d.Size() < 3 || !d[2].IsString() || d[2].GetStringLength() == 0 ||
        d[2].GetStringLength() > kWsTokenMax) {
      LOGERR("Error validating jsonrpc request ");
      return -1;
    }
    f.action.assign(d[2].GetString(), d[2].GetStringLength());
    if (d.Size() > 3) f.payload = render(d[3]);
  } else if (type == 3 && d.Size() > 2) {
    f.payload = render(d[2]);
  }
  f.type = type;
  return 0;
}

int ws_parse_datetime(const char *text, time_t *t) {
  if (!t) return -1;
  if (!text) {
    *t = 0;
    return 0;
  }
  const char *p = text;
  struct tm tm {};
  int n = 0;
  long date = digits(p, 8, &n);
  if (date < 0) return -1;
  long year, mon, day;
  if (*p == '-') {
    year = date;
    ++p;
    mon = digits(p, 2);
    if (mon < 0 || *p++ != '-') return -1;
    day = digits(p, 2);
    if (day < 0) return -1;
  } else {
    if (n != 8) return -1;
    year = date / 10000;
    mon = date / 100 % 100;
    day = date % 100;
  }
  long hh = 0, mm = 0, ss = 0;
  if (*p == 'T' || *p == 't' || *p == ' ') {
    ++p;
    long v = digits(p, 6, &n);
    if (v < 0) return -1;
    if (*p == ':') {
      hh = v;
      ++p;
      mm = digits(p, 2);
      if (mm < 0 || *p++ != ':') return -1;
      ss = digits(p, 2);
      if (ss < 0) return -1;
    } else {
      if (n != 6) return -1;
      hh = v / 10000;
      mm = v / 100 % 100;
      ss = v % 100;
    }
  }
  if (year == 1) year = 1970;
  if (year < 1900 || mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 24 || mm > 59 || ss > 60) return -1;
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(mon - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hh);
  tm.tm_min = static_cast<int>(mm);
  tm.tm_sec = static_cast<int>(ss);
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (*p == ' ') ++p;
  time_t r;
  if (*p == '\0') {
    tm.tm_isdst = -1;
    r = mktime(&tm);
  } else if (*p == 'Z') {
    r = timegm(&tm);
  } else if (*p == '+' || *p == '-') {
    int sign = *p++ == '-' ? -1 : 1;
    long oh = digits(p, 4, &n), om = 0;
    if (oh < 0) return -1;
    if (*p == ':') {
      ++p;
      om = digits(p, 2);
      if (om < 0) return -1;
    } else if (n == 4) {
      om = oh % 100;
      oh /= 100;
    } else if (n > 2) {
      return -1;
    }
    if (*p != '\0' || oh > 23 || om > 59) return -1;
    r = timegm(&tm) - sign * (oh * 3600 + om * 60);
  } else {
    return -1;
  }
  if (r < 0) return -1;
  *t = r;
  return 0;
}

std::string ws_format_datetime(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string ws_schema_path(const std::string &action, bool response) {
  return "/etc/talvend/wsjson_schemas/" + action + (response ? "Response.json" : ".json");
}

int ws_validate(const std::string &payload, const std::string &action, bool response) {
  return F_Validate_json(payload.c_str(), ws_schema_path(action, response).c_str()) ? 1 : 0;
}

int ws_register_request_handler(const char *action, ws_request_handler fn) {
  for (auto &row : request_table)
    if (std::strcmp(row.action, action) == 0) {
      row.handler = fn;
      return 0;
    }
  return -1;
}

int ws_dispatch_request(ubox_io &io, const ws_frame &f) {
  LOGINFO("call %d id %s", f.type, f.id.c_str());
  for (const auto &row : request_table) {
    LOGINFO("entry_name : %s\n", row.action);
    if (f.action != row.action) continue;
    if (f.payload.empty() || f.payload[0] != '{') {
      LOGERR("wrong JSON object");
      LOGERR("Invalid Request");
      return 0;
    }
    if (!row.handler) {
      LOGINFO("no handler for %s", row.action);
      return 0;
    }
    row.handler(f.payload, io, f.id);
    return 1;
  }
  LOGERR("Method not found");
  return 0;
}
