#include "lem_dcbm.h"

#include <curl/curl.h>
#include <rapidjson/document.h>
#include <rapidjson/schema.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "drivers.h"
#include "json_read.h"
#include "log.h"
#include "root.h"
#include "util.h"

lem_live_measure lem_live;

namespace {

const char *const kAddresses[2] = {"192.168.123.31", "192.168.123.32"};
const char *const kAddressEnv[2] = {"WATTLIND_LEM1_ADDRESS", "WATTLIND_LEM2_ADDRESS"};
constexpr const char *kLiveMeasureSchema = "/etc/wattlind/lem/wsjson_schemas/LiveMeasureResponse.json";
constexpr const char *kSettingsSchema = "/etc/wattlind/lem/wsjson_schemas/SettingsResponse.json";
constexpr const char *kStatusSchema = "/etc/wattlind/lem/wsjson_schemas/StatusResponse.json";
// Time-out of the requests other than the status request.
constexpr long kRequestTimeoutS = 3;
// Largest reply we keep.
constexpr size_t kReplyMax = 64 * 1024;

size_t write_callback(char *data, size_t size, size_t nmemb, void *user) {
  auto *buf = static_cast<std::string *>(user);
  size_t n = size * nmemb;
  if (buf->size() + n > kReplyMax) {
    LOGERR("not enough memory (realloc returned NULL)\n");
    return 0;
  }
  buf->append(data, n);
  return n;
}

// One request to the meter at `position`: GET without a body, PUT or POST
// with a JSON body. The reply (when wanted) is collected; an HTTP error
// status fails the transfer. The transfer's result code.
int lem_transfer(int position, const char *method, const std::string &path, const std::string *body,
                 long timeout_s, std::string *reply) {
  CURL *curl = curl_easy_init();
  if (!curl) return -1;
  std::string url = "http://" + lem_dcbm_address(position) + path;
  LOGDEBUG("curl %s %s", method, url.c_str());
  std::string sink;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply ? reply : &sink);
  struct curl_slist *headers = nullptr;
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) LOGERR("curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return static_cast<int>(rc);
}

int lem_get(int position, const char *path, long timeout_s, std::string &reply) {
  return lem_transfer(position, "GET", path, nullptr, timeout_s, &reply);
}

int selected_position() { return wattlind.selected_modbus_id; }

int lem_dcbm_discover(int position) {
  std::string reply;
  return lem_get(position, "/v1/status", 10, reply);
}

int lem_dcbm_400_600_discover_wattmeter(wattmeter_slot *slot) {
  LOGINFO("Check LEM DCBM 400/600");
  if (lem_dcbm_discover(slot->modbus_id) != 0) return 0;
  LOGINFO("Discovered powermeter %s", "LEM DCBM 400/600");
  wattmeter_discovered(slot, 2, true);
  return 1;
}

int lem_dcbm_400_600_initialize_wattmeter() { return 1; }

int lem_dcbm_400_600_get_wattmeter_information(std::string &, std::string &, std::string &, std::string &) {
  LOGINFO("%s", __func__);
  return 1;
}

int lem_dcbm_400_600_read_livemeasure(int position) {
  std::string reply;
  int rc = lem_get(position, "/v1/livemeasure", kRequestTimeoutS, reply);
  if (rc != 0) return rc;
  // A reply that fails its schema fails the poll: the values of the last
  // meter must not be published as this one's.
  if (!parse_read_livemeasure_response(reply)) return -2;
  return 0;
}

int lem_dcbm_400_600_wattmeter_get_polling_data() {
  return lem_dcbm_400_600_read_livemeasure(selected_position()) == 0 ? 1 : 0;
}

void lem_dcbm_400_600_wattmeter_process_data(wattmeter_data *d) {
  d->v_dc = saturate_abs_double(lem_live.voltage);
  d->v_r = d->v_s = d->v_t = -1;
  d->c_dc = std::isnan(lem_live.current) ? 0.0f : std::fabs(lem_live.current);
  d->c_r = d->c_s = d->c_t = -1.0f;
  d->power = saturate_abs_double(static_cast<double>(lem_live.power) * 1000.0);
  d->energy = saturate_abs_double(static_cast<double>(lem_live.energyImportTotal) * 1000.0);
  LOGDEBUG("e %d p %d c %f v %d", d->energy, d->power, static_cast<double>(d->c_dc), d->v_dc);
}

// A number member as a float: 0 when absent or no number; false for a
// number beyond what a float holds (the reply is then refused).
bool member(const rapidjson::Value &obj, const char *name, float &out) {
  out = 0.0f;
  auto it = obj.FindMember(name);
  if (it == obj.MemberEnd() || !it->value.IsNumber()) return true;
  double v = 0;
  if (!json_number(it->value, -FLT_MAX, FLT_MAX, v)) return false;
  out = static_cast<float>(v);
  return true;
}

constexpr wattmeter_ops make_ops() {
  wattmeter_ops o;
  o.discover = lem_dcbm_400_600_discover_wattmeter;
  o.initialize = lem_dcbm_400_600_initialize_wattmeter;
  o.get_information = lem_dcbm_400_600_get_wattmeter_information;
  o.get_polling_data = lem_dcbm_400_600_wattmeter_get_polling_data;
  o.process_data = lem_dcbm_400_600_wattmeter_process_data;
  return o;
}

}  // namespace

std::string lem_dcbm_address(int position) {
  int i = position == 2 ? 1 : 0;
  const char *env = getenv(kAddressEnv[i]);
  return env && *env ? env : kAddresses[i];
}

bool lem_take_livemeasure(const std::string &text) {
  rapidjson::Document doc;
  if (json_read(text, doc) != 0 || !doc.IsObject()) return false;
  lem_live_measure m;
  if (!member(doc, "voltage", m.voltage) || !member(doc, "current", m.current) || !member(doc, "power", m.power) ||
      !member(doc, "temperatureH", m.temperatureH) || !member(doc, "temperatureL", m.temperatureL) ||
      !member(doc, "energyImportTotal", m.energyImportTotal) ||
      !member(doc, "energyExportTotal", m.energyExportTotal)) {
    LOGERR("LEM live measure reply: a value beyond range");
    return false;
  }
  lem_live = m;
  LOGINFO("%s voltage %.3f current %.3f power %.3f\n", __func__, static_cast<double>(m.voltage),
          static_cast<double>(m.current), static_cast<double>(m.power));
  LOGINFO("temperatureH %.1f temperatureL %.1f energyImportTotal %.3f energyExportTotal %.3f\n",
          static_cast<double>(m.temperatureH), static_cast<double>(m.temperatureL),
          static_cast<double>(m.energyImportTotal), static_cast<double>(m.energyExportTotal));
  auto ts = doc.FindMember("timestamp");
  if (ts != doc.MemberEnd() && ts->value.IsString()) {
    struct tm t {};
    if (strptime(ts->value.GetString(), "%Y-%m-%dT%H:%M:%SZ", &t))
      LOGINFO("timestamp %s %d-%d-%d %d:%d:%d\n", ts->value.GetString(), t.tm_year + 1900, t.tm_mon + 1,
              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  }
  return true;
}

namespace {
// The reply against the draft-04 schema of our own schema directory.
bool valid_against_schema(const std::string &text, const char *schema_path) {
  std::string schema_text;
  {
    std::string path = station::path(schema_path);
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
      LOGERR("json file not found: '%s'", schema_path);
      return false;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && schema_text.size() < 65536) schema_text.append(buf, n);
    fclose(f);
  }
  rapidjson::Document sdoc;
  if (json_read(schema_text, sdoc) != 0) {
    LOGERR("schema %s is not JSON", schema_path);
    return false;
  }
  rapidjson::SchemaDocument schema(sdoc);
  // The meter's reply is read bounded: the check below walks it recursively.
  rapidjson::Document doc;
  std::string why;
  if (json_read(text, doc, kJsonDepthMax, &why) != 0) {
    LOGERR("LEM reply refused: %s", why.c_str());
    return false;
  }
  rapidjson::SchemaValidator validator(schema);
  return doc.Accept(validator);
}
}  // namespace

bool parse_read_livemeasure_response(const std::string &text) {
  if (!valid_against_schema(text, kLiveMeasureSchema)) {
    LOGERR("LEM live measure reply fails its schema");
    return false;
  }
  return lem_take_livemeasure(text);
}

namespace {
const char *text_member(const rapidjson::Value &obj, const char *name) {
  auto it = obj.FindMember(name);
  return it != obj.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}
int int_member(const rapidjson::Value &obj, const char *name) {
  auto it = obj.FindMember(name);
  return it != obj.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : 0;
}
}  // namespace

bool lem_take_settings(const std::string &text) {
  rapidjson::Document doc;
  if (json_read(text, doc) != 0 || !doc.IsObject()) return false;
  LOGINFO("%s meterId %s ipAddress %s\n", __func__, text_member(doc, "meterId"), text_member(doc, "ipAddress"));
  auto ntp = doc.FindMember("ntp");
  if (ntp == doc.MemberEnd() || !ntp->value.IsObject()) return true;
  LOGINFO("NTP syncPeriod %d syncTimeout %d\n", int_member(ntp->value, "syncPeriod"),
          int_member(ntp->value, "syncTimeout"));
  auto servers = ntp->value.FindMember("servers");
  if (servers == ntp->value.MemberEnd() || !servers->value.IsArray()) return true;
  for (const auto &srv : servers->value.GetArray()) {
    if (!srv.IsObject()) continue;
    LOGINFO("NTP servers ipAddress %s port %d \n", text_member(srv, "ipAddress"), int_member(srv, "port"));
  }
  return true;
}

bool lem_take_status(const std::string &text) {
  rapidjson::Document doc;
  if (json_read(text, doc) != 0 || !doc.IsObject()) return false;
  LOGINFO("%s meterId %s ipAddress %s time %s\n", __func__, text_member(doc, "meterId"),
          text_member(doc, "ipAddress"), text_member(doc, "time"));
  return true;
}

bool parse_read_settings_response(const std::string &text) {
  if (!valid_against_schema(text, kSettingsSchema)) {
    LOGERR("LEM settings reply fails its schema");
    return false;
  }
  return lem_take_settings(text);
}

bool parse_read_status_response(const std::string &text) {
  if (!valid_against_schema(text, kStatusSchema)) {
    LOGERR("LEM status reply fails its schema");
    return false;
  }
  return lem_take_status(text);
}

int lem_dcbm_400_600_read_settings(int position) {
  std::string reply;
  int rc = lem_get(position, "/v1/settings", kRequestTimeoutS, reply);
  if (rc == 0) parse_read_settings_response(reply);
  return rc;
}

int lem_dcbm_400_600_read_status(int position) {
  std::string reply;
  int rc = lem_get(position, "/v1/status", kRequestTimeoutS, reply);
  if (rc == 0) parse_read_status_response(reply);
  return rc;
}

int lem_dcbm_400_600_write_settings(int position, const std::string &json) {
  return lem_transfer(position, "PUT", "/v1/settings", &json, kRequestTimeoutS, nullptr);
}

int lem_dcbm_400_600_write_startTransaction(int position, const std::string &json) {
  return lem_transfer(position, "POST", "/v1/legal", &json, kRequestTimeoutS, nullptr);
}

int lem_dcbm_400_600_write_stopTransaction(int position, int transaction_id) {
  static const std::string body = R"({ "running" : "false" })";
  return lem_transfer(position, "PUT", "/v1/legal?transactionId=" + std::to_string(transaction_id), &body,
                      kRequestTimeoutS, nullptr);
}

constinit const wattmeter_ops lem_dcbm_400_600_ops = make_ops();
