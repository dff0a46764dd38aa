// OCPP-J frames: ids, building, parsing of received frames, schema checks,
// times and the dispatch of central-system CALLs.
#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cstring>

#include "json_read.h"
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
  // The payload is checked against the action's schema before the handler
  // runs (GetLocalListVersion and ClearCache take any payload).
  bool validate;
  // The answer to a payload that fails its schema (nullptr: the CALLERROR
  // of the failure) and the log line of the failure (nullptr:
  // "Validation <action> Rx failed").
  const char *refusal;
  const char *invalid_log;
};
constexpr const char *kRejected = R"({"status":"Rejected"})";
// The central system's actions, by their wire names.
std::array<request_row, 26> request_table = {{
    {"CancelReservation", nullptr, true, nullptr, nullptr},
    {"CertificateSigned", nullptr, true, kRejected, nullptr},
    {"ChangeAvailability", nullptr, true, kRejected, nullptr},
    {"ChangeConfiguration", nullptr, true, nullptr, nullptr},
    {"ClearCache", nullptr, false, nullptr, nullptr},
    {"ClearChargingProfile", nullptr, true, nullptr, "Validation ClearChargingProfile Tx failed"},
    {"DataTransfer", nullptr, true, nullptr, nullptr},
    {"DeleteCertificate", nullptr, true, R"({"status":"Failed"})", nullptr},
    {"ExtendedTriggerMessage", nullptr, true, nullptr, "Validation TriggerMessage Rx failed"},
    {"GetCompositeSchedule", nullptr, true, nullptr, "Validation GetCompositeSchedule Tx failed"},
    {"GetConfiguration", nullptr, true, nullptr, "validation Get Configuration Rx failed"},
    {"GetDiagnostics", nullptr, true, nullptr, "Validation Get Diagnostics Tx failed"},
    {"GetInstalledCertificateIds", nullptr, true, R"({"status":"NotFound"})", nullptr},
    {"GetLocalListVersion", nullptr, false, nullptr, nullptr},
    {"GetLog", nullptr, true, nullptr, nullptr},
    {"InstallCertificate", nullptr, true, kRejected, nullptr},
    {"RemoteStartTransaction", nullptr, true, nullptr, nullptr},
    {"RemoteStopTransaction", nullptr, true, kRejected, nullptr},
    {"ReserveNow", nullptr, true, nullptr, nullptr},
    {"Reset", nullptr, true, kRejected, nullptr},
    {"SendLocalList", nullptr, true, nullptr, "Validation SendLocalList Tx failed"},
    {"SetChargingProfile", nullptr, true, nullptr, "Validation SetChargingProfile Tx failed"},
    {"SignedUpdateFirmware", nullptr, true, nullptr, "Validation Signed update firmware Rx failed"},
    {"TriggerMessage", nullptr, true, nullptr, nullptr},
    {"UnlockConnector", nullptr, true, R"({"status":"UnlockFailed"})", nullptr},
    {"UpdateFirmware", nullptr, true, nullptr, "Validation Update Firmware Rx failed"},
}};

// The CALL whose handler is running: whether it has been answered, and its
// payload once that passed the action's schema (the handler's own check of
// the same text then passes without a second validation).
struct dispatching {
  const ubox_io *io = nullptr;
  const std::string *id = nullptr;
  const std::string *payload = nullptr;
  const char *action = nullptr;
  bool answered = false;
  bool deferred = false;
};
dispatching current;

// Reads the head of a frame that the document reader refused (not JSON, or
// nested too deep): the type, id and action at the start of the top array.
// It stops at the first element that is an array or an object, so nothing
// beyond the head is ever walked.
class frame_head {
 public:
  using Ch = char;
  using SizeType = rapidjson::SizeType;
  long type = -1;
  bool has_id = false, has_action = false;
  std::string id, action;

  bool Null() { return next(); }
  bool Bool(bool) { return next(); }
  bool Int(int i) { return number(i); }
  bool Uint(unsigned u) { return number(u); }
  bool Int64(int64_t) { return next(); }
  bool Uint64(uint64_t) { return next(); }
  bool Double(double) { return next(); }
  bool RawNumber(const Ch *, SizeType, bool) { return next(); }
  bool String(const Ch *s, SizeType n, bool) {
    if (n <= kWsTokenMax && index_ == 1) {
      id.assign(s, n);
      has_id = true;
    } else if (n <= kWsTokenMax && index_ == 2) {
      action.assign(s, n);
      has_action = true;
    }
    return next();
  }
  bool Key(const Ch *, SizeType, bool) { return false; }
  bool StartArray() {
    if (in_array_) return false;
    in_array_ = true;
    return true;
  }
  bool StartObject() { return false; }
  bool EndArray(SizeType) { return false; }
  bool EndObject(SizeType) { return false; }

 private:
  bool number(long v) {
    if (index_ == 0) type = v;
    return next();
  }
  bool next() { return in_array_ && ++index_ < 3; }
  bool in_array_ = false;
  size_t index_ = 0;
};

void read_head(const std::string &text, frame_head &h) {
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::Reader reader;
  reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(ms, h);
}

// The row of an action. Only the row taken is logged, at DEBUG: a line for
// every row looked at made kilobytes of log of every frame.
const request_row *find_row(const std::string &action) {
  for (const auto &row : request_table)
    if (action == row.action) {
      LOGDEBUG("entry_name : %s", row.action);
      return &row;
    }
  return nullptr;
}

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
  std::string why;
  if (json_read(text, d, kWsDepthMax, &why) != 0) {
    // A frame that cannot be read whole is still answered (a CALL) or
    // matched (a reply) when its head can be read.
    frame_head h;
    read_head(text, h);
    if (h.type < 2 || h.type > 4 || !h.has_id) {
      LOGERR("Error validating jsonrpc request ");
      LOGERR("frame refused: %s", why.c_str());
      return -1;
    }
    LOGERR("frame %s refused: %s", h.id.c_str(), why.c_str());
    f.type = static_cast<int>(h.type);
    f.id = h.id;
    if (h.has_action) f.action = h.action;
    f.fault = "FormationViolation";
    return 0;
  }
  if (!d.IsArray() || d.Size() < 2 || !d[0].IsInt()) {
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
  f.type = type;
  if (type == 2) {
    if (d.Size() < 3 || !d[2].IsString() || d[2].GetStringLength() == 0) {
      LOGERR("Error validating jsonrpc request ");
      f.fault = "FormationViolation";
      return 0;
    }
    // No action is that long: answered as an unknown one.
    if (d[2].GetStringLength() > kWsTokenMax) {
      LOGERR("Method not found");
      f.fault = "NotImplemented";
      return 0;
    }
    f.action.assign(d[2].GetString(), d[2].GetStringLength());
    // A key named twice leaves the request open to two readings: it is
    // refused rather than carried out with one of them.
    std::string repeated;
    if (d.Size() > 3 && !json_keys_unique(d[3], &repeated)) {
      LOGERR("frame %s refused: its payload names the key \"%s\" twice", f.id.c_str(), repeated.c_str());
      f.fault = "FormationViolation";
      f.fault_text = "the payload names a key twice";
      return 0;
    }
    if (d.Size() > 3) f.payload = render(d[3]);
  } else if (type == 3 && d.Size() > 2) {
    f.payload = render(d[2]);
  }
  return 0;
}

int ws_frame_parse_oversized(const std::string &head, ws_frame &f) {
  f = ws_frame{};
  frame_head h;
  read_head(head.size() > kWsHeadKeep ? head.substr(0, kWsHeadKeep) : head, h);
  if (h.type < 2 || h.type > 4 || !h.has_id) {
    LOGERR("frame longer than %zu bytes without a readable id: not answered", kWsFrameMax);
    return -1;
  }
  LOGERR("frame %s longer than %zu bytes refused", h.id.c_str(), kWsFrameMax);
  f.type = static_cast<int>(h.type);
  f.id = h.id;
  if (h.has_action) f.action = h.action;
  static_assert(kWsFrameMax == 1048576, "the description names the bound");
  f.fault = "GenericError";
  f.fault_text = "the frame is longer than 1048576 bytes";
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
  if (!response && current.payload == &payload && action == current.action) return 1;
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

void ws_send_callerror(ubox_io &io, const std::string &id, const char *code, const char *description) {
  // The frame's tx line and the refusal's own line say it already.
  LOGDEBUG("CALLERROR %s to %s: %s", code, id.c_str(), description);
  ws_queue_frame(io, "[4," + quoted(id) + "," + quoted(code) + "," + quoted(description) + ",{}]");
}

void ws_note_queued(const ubox_io &io, const std::string &frame) {
  if (current.io != &io || current.answered || frame.size() < 3 || frame[0] != '[' ||
      (frame[1] != '3' && frame[1] != '4') || frame[2] != ',')
    return;
  std::string id = quoted(*current.id);
  current.answered = frame.compare(3, id.size(), id) == 0 && frame.size() > 3 + id.size() &&
                     frame[3 + id.size()] == ',';
}

void ws_defer_answer() {
  if (current.io) current.deferred = true;
}

int ws_dispatch_request(ubox_io &io, const ws_frame &f) {
  LOGDEBUG("call %d id %s", f.type, f.id.c_str());
  if (f.fault) {
    ws_send_callerror(io, f.id, f.fault, f.fault_text ? f.fault_text : "the frame is not a CALL this station can read");
    return 0;
  }
  const request_row *row = find_row(f.action);
  if (!row) {
    LOGERR("Method not found");
    ws_send_callerror(io, f.id, "NotImplemented", "unknown action");
    return 0;
  }
  if (f.payload.empty() || f.payload[0] != '{') {
    LOGERR("wrong JSON object");
    LOGERR("Invalid Request");
    ws_send_callerror(io, f.id, "FormationViolation", "the payload is no JSON object");
    return 0;
  }
  if (!row->handler) {
    LOGINFO("no handler for %s", row->action);
    ws_send_callerror(io, f.id, "NotSupported", "action not supported");
    return 0;
  }
  if (row->validate) {
    json_fault fault = json_fault::none;
    if (!F_Validate_json(f.payload.c_str(), ws_schema_path(row->action, false).c_str(), &fault)) {
      if (row->invalid_log) LOGERR("%s", row->invalid_log);
      else LOGERR("Validation %s Rx failed", row->action);
      if (!row->refusal || ws_send_callresult(io, f.id, row->action, row->refusal) != 0)
        ws_send_callerror(io, f.id, json_fault_code(fault), "the payload fails the action's schema");
      return 0;
    }
  }
  // Handlers answer on the queue; one that neither answers nor defers its
  // answer leaves the central system waiting, so the CALL is answered here.
  dispatching saved = current;
  current = dispatching{};
  current.io = &io;
  current.id = &f.id;
  current.payload = row->validate ? &f.payload : nullptr;
  current.action = row->action;
  row->handler(f.payload, io, f.id);
  bool done = current.answered || current.deferred;
  current = saved;
  if (!done) {
    LOGERR("%s %s left unanswered by its handler", row->action, f.id.c_str());
    ws_send_callerror(io, f.id, "InternalError", "the request could not be carried out");
  }
  return 1;
}
