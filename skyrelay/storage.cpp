#include "storage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "json_read.h"
#include "log.h"
#include "mqtt.h"
#include "root.h"
#include "skyrelay.h"
#include "uci_skyrelay.h"

namespace skyrelay {

namespace {

std::optional<json> pending_doc;
loop::Timeout local_timer{local_sample_cb};

struct Pack {
  int number = 0;
  int total = 0;
  int mid = -1;
  std::vector<std::string> files;
};
std::optional<Pack> in_flight;

// Stored sample names in a stable order (oldest first by name).
std::vector<std::string> stored_names() {
  std::vector<std::string> names;
  DIR *d = ::opendir(station::path(kSamplesDir).c_str());
  if (!d) return names;
  while (dirent *e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string sample_path(const std::string &name) { return std::string(kSamplesDir) + "/" + name; }

void remove_file(const std::string &name) {
  ::unlink(station::path(sample_path(name)).c_str());
  LOGINFO("%s removed\n", name.c_str());
}

// Removes stored samples older than max_days.
void prune() {
  int days = uci_skyrelay_samples_max_days_get();
  if (days <= 0) return;
  time_t limit = std::time(nullptr) - static_cast<time_t>(days) * 86400;
  for (const std::string &n : stored_names()) {
    struct stat st{};
    if (::stat(station::path(sample_path(n)).c_str(), &st) == 0 && st.st_mtime < limit) remove_file(n);
  }
}

void start_samples() {
  LOGINFO("START\n");
  arm_sample_timer();
}

void send_pack(int number, int total) {
  Pack pack;
  pack.number = number;
  pack.total = total;
  json array = json::array();
  for (const std::string &name : stored_names()) {
    if (pack.files.size() >= kPackSize) break;
    LOGINFO("Process %s\n", name.c_str());
    std::string text = read_file(sample_path(name));
    json entry;
    if (!pack_entry(text, entry)) {
      remove_file(name);
      continue;
    }
    array.push_back(std::move(entry));
    pack.files.push_back(name);
  }
  if (pack.files.empty()) {
    start_samples();
    return;
  }
  std::string text = to_text(array);
  write_file("/etc/mqtt/recovery_log", text);
  int rc = mqtt_publish_text(text, &pack.mid);
  if (rc != 0) {
    LOGERR("ERROR! Data log sending error %d", rc);
    publication_failed();
    return;
  }
  in_flight = std::move(pack);
}

}  // namespace

bool pack_entry(const std::string &text, json &entry) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  long long ts = std::strtoll(text.c_str() + colon + 1, nullptr, 10);
  // A stored file is read bounded like anything from outside.
  json doc = json_depth_ok(text) ? json::parse(text, nullptr, false) : json();
  entry = json::object();
  entry["ts"] = ts;
  entry["values"] = doc.is_object() && doc.contains("values") ? doc["values"] : json::object();
  return true;
}

void store_sample(const json &doc) { pending_doc = doc; }

void arm_local_sample(int64_t ms) { local_timer.set(ms); }

void local_sample_cb(loop::Timeout &) {
  LOGINFO("LOCAL EVENT: %d\n", connected);
  if (local_time_in_minute("23:59:"))
    sample_counter = 1;
  else
    ++sample_counter;
  json doc = pending_doc ? *pending_doc : gen_sample_msg();
  pending_doc.reset();
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[64];
  std::snprintf(name, sizeof name, "%d%02d%02d_%02d%02d%02d.json", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  LOGINFO("CREATE %s\n", name);
  if (!write_file(sample_path(name), to_text(doc))) LOGERR("cannot store %s", name);
  prune();
  if (connected)
    data_log_recovery();
  else
    reconnect_after(1000);
}

void data_log_recovery() {
  in_flight.reset();
  size_t files = stored_names().size();
  LOGINFO("FILES: %d\n", static_cast<int>(files));
  int packs = static_cast<int>((files + kPackSize - 1) / kPackSize);
  LOGINFO("PACKS: %d\n", packs);
  if (packs == 0) {
    start_samples();
    return;
  }
  send_pack(1, packs);
}

void pack_acknowledged(int mid) {
  if (!in_flight || in_flight->mid != mid) return;
  Pack done = std::move(*in_flight);
  in_flight.reset();
  LOGINFO("Package %d recovered\n", done.number);
  for (const std::string &n : done.files) remove_file(n);
  if (done.number >= done.total && stored_names().empty()) {
    start_samples();
    return;
  }
  send_pack(done.number + 1, std::max(done.total, done.number + 1));
}

void pack_reset() { in_flight.reset(); }

}  // namespace skyrelay
