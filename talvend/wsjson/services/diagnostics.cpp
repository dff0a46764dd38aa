// GetDiagnostics and GetLog: the upload script packs and sends the files;
// its end is reported with DiagnosticsStatusNotification or
// LogStatusNotification through the point's spool.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <ctime>
#include <set>

#include "chargingpoint.h"
#include "log.h"
#include "queue.h"
#include "request.h"
#include "root.h"
#include "services.h"
#include "upload_script.h"
#include "wsjson.h"

namespace {

constexpr int kUploaded = 1, kUploadFailed = 2, kUploading = 3;

// The points whose GetLog upload runs.
std::set<std::string> log_uploads;

std::string result_payload(std::initializer_list<std::pair<const char *, std::string>> members) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.StartObject();
  for (const auto &m : members) {
    w.Key(m.first);
    w.String(m.second.c_str(), static_cast<rapidjson::SizeType>(m.second.size()));
  }
  w.EndObject();
  return b.GetString();
}

}  // namespace

std::string upload_file_name(time_t now, bool seconds) {
  struct tm t {};
  localtime_r(&now, &t);
  char stamp[64];
  if (seconds)
    std::snprintf(stamp, sizeof stamp, "_%d-%02d-%02d_%02d-%02d-%02d.tar.gz", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  else
    std::snprintf(stamp, sizeof stamp, "_%d-%02d-%02d_%02d-%02d.tar.gz", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min);
  return station::hostname() + stamp;
}

namespace {

void method_get_diagnostics(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  const int cp = ws_request_begin(payload, io, "GetDiagnostics", "Validation Get Diagnostics Tx failed",
                                  "GetDiagnostics", d);
  if (cp < 0) return;
  const std::string location = ws_member_text(d, "location");
  const std::string name = upload_file_name(time(nullptr), true);
  LOGINFO("start get diagnostics");
  const std::string serial = cp_serial(cp);
  queue_add_diagnostics_status_notification(serial.c_str(), kUploading);
  int rc = upload_script_start({location, name}, [serial](bool ok) {
    LOGINFO("%s", "get_diagnostics_complete_cb");
    LOGINFO(ok ? "get diagnostics ok!" : "get diagnostics failed!");
    queue_add_diagnostics_status_notification(serial.c_str(), ok ? kUploaded : kUploadFailed);
  });
  if (rc != 0) {
    LOGINFO("get diagnostics failed!");
    queue_add_diagnostics_status_notification(serial.c_str(), kUploadFailed);
  }
  ws_send_callresult(io, id, "GetDiagnostics", result_payload({{"fileName", name}}));
}

void method_get_log(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  const int cp = ws_request_begin(payload, io, "GetLog", "Validation GetLog Rx failed", "GetLog", d);
  if (cp < 0) return;
  auto log = d.FindMember("log");
  const std::string location = log != d.MemberEnd() ? ws_member_text(log->value, "remoteLocation") : "";
  LOGINFO("start get log");
  const std::string serial = cp_serial(cp);
  queue_add_log_status_notification(serial.c_str(), kUploading);
  log_uploads.insert(serial);
  int rc = upload_script_start({location}, [serial](bool ok) {
    LOGINFO("%s %s", "get_log_complete_cb", ok ? "ok" : "failed");
    log_uploads.erase(serial);
    queue_add_log_status_notification(serial.c_str(), ok ? kUploaded : kUploadFailed);
  });
  if (rc != 0) {
    log_uploads.erase(serial);
    queue_add_log_status_notification(serial.c_str(), kUploadFailed);
  }
  const std::string name = upload_file_name(time(nullptr), false);
  ws_send_callresult(io, id, "GetLog", result_payload({{"status", "Accepted"}, {"filename", name}}));
}

}  // namespace

bool ws_log_upload_running(const std::string &serial) { return log_uploads.count(serial) > 0; }

void ws_diagnostics_services_register() {
  ws_register_request_handler("GetDiagnostics", method_get_diagnostics);
  ws_register_request_handler("GetLog", method_get_log);
}
