#include "events.h"

#include <array>
#include <optional>

#include "feed.h"
#include "log.h"
#include "loop.h"
#include "renovadfsm.h"
#include "uci_renovad.h"
#include "util.h"

namespace renovad {

namespace {

bus::Context *g_ubus = nullptr;
std::vector<std::string> g_cps;

// Handler ids of the five request events, in the order of kRequests.
std::array<int, 5> g_handlers = {0, 0, 0, 0, 0};

void send(const char *name, const bus::Blob &b) {
  if (!g_ubus) return;
  std::string event = std::string(uci_renovad_common_publisher_get()) + "." + name;
  if (g_ubus->send_event(event, b) != bus::STATUS_OK) LOGERR("send %s failed", event.c_str());
}

std::optional<std::string> field(const bus::Blob &msg, const char *name) {
  const bus::Policy policy[] = {{name, bus::STRING}};
  auto a = bus::parse(msg, policy);
  if (!a[0]) return std::nullopt;
  return std::string(a[0]->str());
}

// A request that comes while an update runs (or its warning lasts) waits
// for the machine to be ready again, untouched: the update's settings stay
// as it started, and the request is then taken as if it came then. A later
// one replaces it.
struct Waiting {
  bus::EventHandler cb;
  std::string event;
  bus::Blob msg;
};
std::optional<Waiting> g_waiting;
loop::Timeout g_replay;

bool wait_for_ready(bus::EventHandler cb, const std::string &event, const bus::Blob &msg) {
  if (hsm::in_state(renovadfsm, ready)) return false;
  LOGINFO("%s: an update runs, the request follows it", event.c_str());
  if (g_waiting) LOGWARN("%s replaces the waiting %s", event.c_str(), g_waiting->event.c_str());
  g_waiting = Waiting{std::move(cb), event, msg};
  return true;
}

void upgrade_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  if (wait_for_ready(upgrade_event_handler_cb, event, msg)) return;
  LOGINFO("%s", event.c_str());
  if (auto version = field(msg, "version")) {
    LOGINFO("version %s", version->c_str());
    if (version_valid(*version)) {
      std::string index = *version + ".Packages";
      uci_renovad_opkg_feeds_packages_set(index.c_str());
    } else {
      LOGINFO("version %s names no package index, feeds_packages kept", version->c_str());
    }
  }
  // The backend link sends an empty location with a feed file of its own.
  auto location = field(msg, "location");
  if (location && !location->empty()) {
    LOGINFO("url %s", location->c_str());
    if (!feed_url_valid(*location)) {
      LOGERR("location refused: not one line without blanks, url kept");
    } else {
      uci_renovad_common_url_set(location->c_str());
      uci_renovad_commit();
      build_from_uci_opkg_conf();
    }
  }
  post(event_OPKG_UPDATE);
}

void downgrade_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  LOGINFO("version %s", field(msg, "version").value_or("").c_str());
}

void sysupgrade_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  if (wait_for_ready(sysupgrade_event_handler_cb, event, msg)) return;
  LOGINFO("%s", event.c_str());
  auto version = field(msg, "version");
  auto file = field(msg, "file");
  LOGINFO("version %s", version.value_or("").c_str());
  LOGINFO("file %s", file.value_or("").c_str());
  if (file) uci_renovad_common_url_set(file->c_str());
  post(event_SYSUPGRADE);
}

void install_from_local_dir_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  if (wait_for_ready(install_from_local_dir_cb, event, msg)) return;
  LOGINFO("%s", event.c_str());
  post(event_INSTALL_FROM_LOCAL_DIR);
}

void upgrade_from_local_dir_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  if (wait_for_ready(upgrade_from_local_dir_event_handler_cb, event, msg)) return;
  LOGINFO("%s", event.c_str());
  auto directory = field(msg, "directory");
  auto file = field(msg, "file");
  if (directory) {
    LOGINFO("directory %s", directory->c_str());
    uci_renovad_common_url_set(directory->c_str());
  }
  if (file) {
    LOGINFO("file %s", file->c_str());
    uci_renovad_common_url_set(file->c_str());
    if (uci_renovad_sysupgrade_booting_from_sysupgrade_get()) {
      LOGWARN("dont do it again sysupgrade");
      return;
    }
  }
  if (!directory && !file) {
    LOGINFO("default url /tmp/upgrade/");
    uci_renovad_common_url_set("/tmp/upgrade/");
  }
  post(event_UPGRADE_FROM_LOCAL_DIR);
}

struct Request {
  const char *suffix;
  bus::EventHandler cb;
  const char *what;  // for the failure message
};
const std::array<Request, 5> kRequests = {{
    {".upgrade", upgrade_event_handler_cb, "upgrade"},
    {".downgrade", downgrade_event_handler_cb, "downgrade"},
    {".sysupgrade", sysupgrade_event_handler_cb, "sysupgrade"},
    {".install_from_local_dir", install_from_local_dir_cb, "install_from_local_dir"},
    {".upgrade_from_local_dir", upgrade_from_local_dir_event_handler_cb, "upgrade_from_local_dir"},
}};

void subscribe_serial(const std::string &serial) {
  for (size_t i = 0; i < kRequests.size(); i++) {
    std::string name = serial + kRequests[i].suffix;
    int st;
    if (g_handlers[i] > 0) {
      st = g_ubus->add_event_pattern(g_handlers[i], name);
    } else {
      st = g_ubus->register_event_handler(name, kRequests[i].cb);
      if (st > 0) g_handlers[i] = st;
    }
    if (st < 0) LOGERR("Couldn't register to %s events\n", kRequests[i].what);
  }
}

bool model_taken(const std::string &path) {
  static const char *const models[] = {"7K", "7W", "7V", "7S", "7R", "7T", "7Y",
                                       "7Z", "7U", "7N", "7Q", "7X", "7P", "7L"};
  for (const char *m : models)
    if (path.starts_with(m)) return true;
  return false;
}

bool known(const std::string &serial) {
  for (const std::string &s : g_cps)
    if (s == serial) return true;
  return false;
}

void discovery_ubus_list_result(const bus::ObjectInfo &o) {
  const std::string &path = o.path;
  if (path.starts_with("7M0") && path.size() >= 12 && (path[11] == '1' || path[11] == '2')) {
    LOGINFO("inverter %s, it's not under swupdate", path.c_str());
    return;
  }
  if (path.size() < 12) return;
  std::string serial = path.substr(0, 12);
  if (!serial_is_valid(serial)) return;
  if (known(serial)) {
    LOGDEBUG("repeated cp %s", serial.c_str());
    return;
  }
  LOGINFO("new cp [%s]", serial.c_str());
  if (!model_taken(path)) {
    LOGINFO("new charging point model, dont add %s", serial.c_str());
    return;
  }
  LOGINFO("binna burgan hollin or basic, try to add %s", serial.c_str());
  if (g_cps.size() >= kMaxChargingPoints) {
    LOGERR("%s dropped: %zu charging points already", serial.c_str(), kMaxChargingPoints);
    return;
  }
  g_cps.push_back(serial);
  subscribe_serial(serial);
}

void ubusobjectadd_event_handler_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  if (!is_plant_controller(uci_renovad_common_publisher_get())) return;
  auto path = field(msg, "path");
  if (!path || !path->starts_with("7") || path->starts_with("7M") || path->size() < 12) return;
  std::string serial = path->substr(0, 12);
  if (known(serial)) {
    LOGDEBUG("repeated cp %s", serial.c_str());
    return;
  }
  // Started again, the discovery finds the new charging point.
  LOGINFO("new charging point %s: exiting to discover it", serial.c_str());
  loop::end();
}

}  // namespace

void events_init(bus::Context &ctx) { g_ubus = &ctx; }

void replay_waiting_request() {
  if (!g_waiting) return;
  g_replay.cb = [](loop::Timeout &) {
    if (!g_waiting || !g_ubus || !hsm::in_state(renovadfsm, ready)) return;
    Waiting w = std::move(*g_waiting);
    g_waiting.reset();
    LOGINFO("%s: taken now that the update ended", w.event.c_str());
    w.cb(*g_ubus, w.event, w.msg);
  };
  g_replay.set_real(0);
}
bus::Context *ubus() { return g_ubus; }

void send_downloading(const char *version) {
  bus::Blob b;
  b.add_string("version", version);
  send("downloading", b);
}
void send_download(const char *status) {
  bus::Blob b;
  b.add_string("status", status);
  send("download", b);
}
void send_installing() {
  bus::Blob b;
  b.add_string("version", "");
  send("installing", b);
}
void send_installed(const char *status) {
  bus::Blob b;
  b.add_string("version", "");
  b.add_string("status", status);
  send("installed", b);
}
void send_verifying() {
  bus::Blob b;
  b.add_string("version", "");
  send("verifying", b);
}
void send_verified(const char *status) {
  bus::Blob b;
  b.add_string("status", status);
  send("verified", b);
}
void send_warning(bool on) {
  bus::Blob b;
  b.add_string("warnings", kUpdateWarning);
  b.add_bool("onoff", on);
  send("warning", b);
}

bool is_plant_controller(const std::string &host) { return host.starts_with("0T4") || host.starts_with("0T3"); }

void subscribe_requests(const std::string &host) {
  subscribe_serial(host);
  if (is_plant_controller(host) && g_ubus->register_event_handler("ubus.object.add", ubusobjectadd_event_handler_cb) < 0)
    LOGERR("Couldn't register to ubusobjectadd events\n");
}

void discover_chargingpoints() {
  if (!g_ubus) return;
  // Subscribing is a call of its own: not from inside the look-up.
  std::vector<bus::ObjectInfo> found;
  int st = g_ubus->lookup("7*", [&found](const bus::ObjectInfo &o) { found.push_back(o); });
  if (st != bus::STATUS_OK && st != bus::STATUS_NOT_FOUND) LOGERR("charging point look-up: %s", bus::strerror(st));
  for (const bus::ObjectInfo &o : found) discovery_ubus_list_result(o);
}

const std::vector<std::string> &charging_points() { return g_cps; }

}  // namespace renovad
