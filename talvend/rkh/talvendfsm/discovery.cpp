#include "discovery.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "bushelpers.h"
#include "chargingpoint.h"
#include "connectors.h"
#include "history.h"
#include "korvanta.h"
#include "log.h"
#include "model.h"
#include "onliner.h"
#include "queue.h"
#include "root.h"
#include "talvend.h"
#include "talvend_invokes.h"
#include "talvendfsm.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"
#include "ucix.h"
#include "zefra180_factorycode.h"
#include "zefrast_factorycode.h"

namespace talvend_fsm {

namespace {

talvend_context &daemon() { return *talvendfsm.ctx; }

constexpr int kFirstPollMs = 300;
constexpr int kPollMs = 1000;
constexpr int kOwsdTimeoutMs = 400;
constexpr int kStableOwsdPoints = 6;
constexpr int kConnectorTimeoutMs = 400;
constexpr int kUciTimeoutMs = 1000;
constexpr int kSetConfigurationTimeoutMs = 400;
constexpr int kMachineSlots = 60;
constexpr int kRestartDelayMs = 30000;
// What ConnectorPhaseRotation reports when the hardware gives no text (the
// package default).
constexpr const char *kRotationUnknown = "NotApplicable";
constexpr long kOnlineQueueKib = 100;
constexpr long kOfflineQueueKib = 500;

// Discovery's working data.
struct discovery_data {
  int count = 0;           // charging points found
  int previous = 0;        // count of the previous poll (never reset)
  bool json = false;       // OCPP-J backend
  std::vector<std::string> names;  // connector objects of the point at hand
  std::set<std::string> seen;      // every connector object the look-ups met
  int lc_counter = 0;
  int pc_counter = 0;
  int slot_counter = 0;    // over the whole installation
};
discovery_data d;

loop::Timeout restart_timer;
loop::Process restart_process;

// Polls spent waiting for the connectors of the last run (see below).
constexpr int kKnownConnectorPolls = 30;
int known_connector_polls = 0;

// The connector objects a point had at its last discovery (its package), 0
// for a point met for the first time.
int known_connector_objects(const std::string &serial) {
  const std::string pkg = serial + "o";
  ucix_context *c = ucix_alloc(nullptr, nullptr);
  const int n = ucix_get_option_int_def(c, pkg.c_str(), "common", "physical_connectors", 0);
  ucix_cleanup(c);
  return n;
}

// A point with fewer connector objects on the bus than at its last
// discovery: a charge controller starting again (or away) while the link
// starts. Taken without it, the point's other outlets would take its place,
// with its session records; so the discovery waits for it, up to
// kKnownConnectorPolls polls, after which one still away is taken as gone.
bool known_connectors_away(bus::Context &ctx, int count) {
  for (int i = 0; i < count && i < kChargingPoints; ++i) {
    const std::string serial = cp_serial(i);
    if (serial.empty()) continue;
    const int known = known_connector_objects(serial);
    int present = 0;
    ctx.lookup(serial + "*", [&](const bus::ObjectInfo &o) { present += o.path.size() > 12 && o.path[12] != '/'; });
    if (present >= known) continue;
    if (++known_connector_polls > kKnownConnectorPolls) {
      LOGWARN("%s: %d of the %d connectors of its last start on the bus after %d s: going on without the others",
              serial.c_str(), present, known, kKnownConnectorPolls * kPollMs / 1000);
      return false;
    }
    LOGINFO("%s: %d of the %d connectors of its last start on the bus: waiting for the others", serial.c_str(),
            present, known);
    return true;
  }
  return false;
}

bool model_is(const std::string &serial, const char *code) { return serial.compare(0, 2, code) == 0; }

// Points whose "left" outlet takes logical index 0 whatever the order of
// their connector objects.
bool left_first(const std::string &serial) {
  if (model_is(serial, "7J") || model_is(serial, "7H")) return true;
  const char *code = uci_korvanta_factory_code_get();
  if (model_is(serial, "7A")) {
    if (parse_zefra180_factorycode(code ? code : "") != 1) {
      LOGERR("Error parsing ZEFRA180 factory code");
      return false;
    }
    return zefra180_left_is_chademo();
  }
  if (model_is(serial, "7B")) {
    if (parse_zefrast_factorycode(code ? code : "") != 1) {
      LOGERR("Error parsing ZEFRA ST factory code");
      return false;
    }
    return zefrast_left_is_chademo();
  }
  return false;
}

void restart_cb(loop::Timeout &) {
  std::string script = station::path("/etc/init.d/") + program_invocation_short_name;
  LOGINFO("%s restart", script.c_str());
  restart_process.cb = [](loop::Process &, int) {};
  if (loop::process_start(restart_process, {.argv = {script, "restart"}}) != 0)
    LOGERR("cannot run %s", script.c_str());
}

// Sleeps 30 s (faster under the time scale) and ends the process with -1:
// the point's spool cannot exist, so nothing can be kept for it.
[[noreturn]] void mkdir_failed(const std::string &path, int err) {
  LOGWARN("mkdir %s error: %d", path.c_str(), err);
  LOGWARN("sleep 30 & restart app");
  std::this_thread::sleep_for(std::chrono::milliseconds(kRestartDelayMs / loop::time_scale()));
  exit(-1);
}

void discovery_timeout_cb(loop::Timeout &t) {
  bus::Context &ctx = *daemon().ubus;
  check_ubus_discovery(ctx);
  int count = uci_talvend_rt_internal_chargingpoints_get();
  if (count != 0 && count == d.previous && !known_connectors_away(ctx, count)) {
    LOGINFO("stable ubus discovery %d", count);
    init_all_chargingpoints(ctx, count);
    dump_discovery();
    rkh_sma_post_fifo(daemon().fsm, &event_N_CHARGING_POINTS);
    return;
  }
  LOGINFO("retry discovery %d %d", count, d.previous);
  d.previous = count;
  t.set(kPollMs);
}

// Adds object `name` to logical connector j of point i as its next physical
// connector.
void add_physical(int i, int j, const std::string &name) {
  int k = cp_lc_physical_connector_count(i, j);
  if (k >= kPhysicalConnectors) {
    LOGERR("no room for physical connector %s", name.c_str());
    return;
  }
  if (cp_lc_set_physical_connector_name(i, j, k, name.c_str()) != 0) return;
  cp_lc_set_physical_connector_count(i, j, k + 1);
  LOGINFO("add physical connector[%d] %s", k, name.c_str());
  ++d.pc_counter;
}

// Room for one more logical connector on the point and in the machine table.
bool room_for_lc(const std::string &name) {
  if (d.lc_counter >= kLogicalConnectors) {
    LOGERR("point full, logical connector %s skipped", name.c_str());
    return false;
  }
  if (d.slot_counter >= kMachineSlots) {
    LOGERR("no machine left, logical connector %s skipped", name.c_str());
    return false;
  }
  return true;
}

void add_connector_sections(int i, const std::string &section) {
  LOGINFO("add uci connector %s", section.c_str());
  if (cp_uci(i)) uci_chargingpoint_add_connector(cp_uci(i), section.c_str());
  if (cp_uci_rt(i)) uci_chargingpoint_rt_add_connector(cp_uci_rt(i), section.c_str());
}

void add_physical_connector(int i, const std::string &serial, const std::string &object,
                            const std::string &answer) {
  LOGINFO("invoke logical connector %s", answer.c_str());
  std::string lc_name = serial + "." + answer;
  int existing = cp_lc_index_by_name(i, lc_name.c_str());
  if (existing >= 0) {
    add_physical(i, existing, object);
    return;
  }
  if (lc_name.size() > kConnectorNameMax) {
    LOGERR("logical connector name %s too long, skipped", lc_name.c_str());
    return;
  }
  if (!room_for_lc(lc_name)) return;
  add_connector_sections(i, answer);
  LOGINFO("add logical connector %s", lc_name.c_str());
  int index = d.lc_counter;
  int slot = d.slot_counter;
  if (left_first(serial)) {
    if (object.find("left") != std::string::npos && index == 1) {
      index = 0;
      slot -= 1;
    } else if (object.find("right") != std::string::npos && index == 0) {
      index = 1;
      slot += 1;
    }
  }
  cp_lc_set_name(i, index, lc_name.c_str());
  LOGINFO("set new rkh index %d-%d->%d", i, index, slot);
  cp_lc_set_fsm_index(i, index, slot);
  add_physical(i, index, object);
  ++d.lc_counter;
  ++d.slot_counter;
}

void add_pure_logical_connector(int i, const std::string &object) {
  LOGINFO("pure logical connector %s", object.c_str());
  if (cp_lc_index_by_name(i, object.c_str()) >= 0) return;
  if (!room_for_lc(object)) return;
  add_connector_sections(i, pure_logical_section_name(object));
  LOGINFO("add logical connector %s", object.c_str());
  cp_lc_set_name(i, d.lc_counter, object.c_str());
  cp_lc_set_fsm_index(i, d.lc_counter, d.slot_counter);
  ++d.lc_counter;
  ++d.slot_counter;
}

void process_ubus_connectors(bus::Context &ctx, int i) {
  const std::string serial = cp_serial(i);
  int retries = 0;
  for (const std::string &object : d.names) {
    LOGINFO("add connector %s?", object.c_str());
    std::string answer;
    int st = 0;
    for (;;) {
      answer.clear();
      st = ubus_get_logical_connector_invoke(ctx, kConnectorTimeoutMs, object.c_str(), answer);
      if (st != bus::STATUS_TIMEOUT || retries >= kConnectorNameRetries) break;
      LOGINFO("ubus invoke error: %s", bus::strerror(st));
      ++retries;
    }
    if (st == bus::STATUS_OK && !answer.empty()) {
      add_physical_connector(i, serial, object, answer);
    } else {
      LOGINFO("ubus invoke error: %s", bus::strerror(st == bus::STATUS_OK ? bus::STATUS_NO_DATA : st));
      add_pure_logical_connector(i, object);
    }
  }
}

void load_whitelist(whitelist *list, const std::string &serial, const char *file, const char *msg) {
  if (whitelist_load(list, serial.c_str(), file) == 0) return;
  LOGINFO("%s", msg);
  whitelist_clear(list);
  whitelist_save(list, serial.c_str(), file);
}

}  // namespace

std::string pure_logical_section_name(const std::string &object) {
  std::string out = object;
  for (char &c : out)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      c = '_';
  return out;
}

bool charge_box_id_unset(const char *value) {
  return !value || !*value || std::strcmp(value, "NONE") == 0 || value[0] == '-';
}

std::string charge_box_id_candidate(const std::string &serial, const std::string &location,
                                    const std::string &unit_serial, int client) {
  if (serial == unit_serial && client != 8) return location + "-" + unit_serial;
  if (unit_serial.find("0T4") != std::string::npos) return location + "-" + unit_serial + "-" + serial;
  return location + "-" + serial;
}

void discovery_reset() {
  int previous = d.previous;
  d = {};
  d.previous = previous;
  d.json = onliner_json_backend();
  cp_table_clear();
  cp_table_register_lookups();
}

int discovery_count() { return d.count; }

void discovery_cps_list_result(const bus::ObjectInfo &o, bool record) {
  const std::string &name = o.path;
  if (o.type.empty() || name.size() != 12) return;
  if (d.json) {
    std::string own = station::hostname();
    static const char *const kModels[] = {"7K", "7S", "7R", "7N", "7Q", "7P", "7L"};
    bool other_ok = false;
    if (own.rfind("0T4", 0) == 0 || uci_talvend_internal_discover_burgan_binna_hollin_get())
      for (const char *m : kModels) other_ok = other_ok || model_is(name, m);
    if (name != own && !other_ok) return;
    LOGINFO("json, try to add %s", name.c_str());
  }
  if (name.rfind("7M0", 0) == 0 && (name[11] == '1' || name[11] == '2')) {
    LOGVERBOSE("inverter %s, it's not under talvend", name.c_str());
    return;
  }
  if (cp_index_by_serial(name.c_str()) >= 0) {
    LOGINFO("repeated cp %s", name.c_str());
    return;
  }
  if (!record) {
    ++d.count;
    return;
  }
  if (d.count >= kChargingPoints) {
    LOGERR("charging-point table full, %s skipped", name.c_str());
    return;
  }
  if (cp_set_serial(d.count, name.c_str()) != 0) return;
  LOGVERBOSE("[%d][%s]", d.count, name.c_str());
  ++d.count;
}

void check_ubus_discovery(bus::Context &ctx) {
  discovery_reset();
  ctx.lookup("7*", [](const bus::ObjectInfo &o) { discovery_cps_list_result(o); });
  uci_talvend_rt_internal_chargingpoints_set(static_cast<uint8_t>(d.count));
}

int init_global_chargingpoint(bus::Context &ctx, int i) {
  const std::string serial = cp_serial(i);
  cp_set_index(i);
  std::string pkg = serial + "o";
  LOGINFO("uci_init %s", pkg.c_str());
  uci_chargingpoint_ctx *u = uci_chargingpoint_init(pkg.c_str());
  if (!u) LOGERR("package %s cannot be loaded", pkg.c_str());
  cp_set_uci(i, u);
  std::string rt_pkg = serial + "ort";
  uci_chargingpoint_rt_ctx *rt = uci_chargingpoint_rt_init(rt_pkg.c_str());
  if (rt)
    uci_chargingpoint_rt_commit(rt);
  else
    LOGERR("package %s cannot be loaded", rt_pkg.c_str());
  cp_set_uci_rt(i, rt);

  std::string release;
  ubus_uci_get_invoke(ctx, kUciTimeoutMs, serial.c_str(), "korvanta", "@korvanta[0]", "release",
                      release);
  std::string version;
  if (release.empty()) {
    const char *local = uci_korvanta_release_get();
    LOGINFO("[%s]force local sw version %s", serial.c_str(), local);
    version = std::string(uci_talvend_internal_sw_version_get()) + "-" + local;
  } else {
    LOGINFO("[%s]sw version %s", serial.c_str(), release.c_str());
    version = release;
  }

  int client = uci_talvend_internal_client_get();
  bool unlock = true;
  if (u) {
    uci_chargingpoint_common_chargePointSerialNumber_set(u, serial.c_str());
    if (std::strncmp(uci_chargingpoint_common_non_rfid_uid_get(u), "7xxxxxxxxxxx", 12) == 0)
      uci_chargingpoint_common_non_rfid_uid_set(u, serial.c_str());
    uci_chargingpoint_common_firmwareVersion_set(u, version.substr(0, 63).c_str());
    std::string model;
    if (build_charge_point_model(serial.c_str(), model, client) == 0)
      uci_chargingpoint_common_chargePointModel_set(u, model.c_str());
    std::string id = charge_box_id_candidate(serial, uci_talvend_internal_location_get(),
                                             uci_talvend_internal_chargeBoxSerialNumber_get(), client);
    if (charge_box_id_unset(uci_chargingpoint_common_chargeBoxId_get(u))) {
      LOGINFO("init chargeBoxId [%s]", id.c_str());
      uci_chargingpoint_common_chargeBoxId_set(u, id.substr(0, 63).c_str());
    }
    std::string rotation;
    if (build_connector_phase_rotation(serial.c_str(), rotation) == 0)
      uci_chargingpoint_common_connector_phase_rotation_set(u, rotation.empty() ? kRotationUnknown
                                                                                : rotation.c_str());
    unlock = uci_chargingpoint_common_unlock_connector_on_ev_side_disconnect_get(u);
  }
  ubus_set_configuration_invoke(ctx, kSetConfigurationTimeoutMs, serial.c_str(), true, client,
                                unlock, uci_talvend_internal_connection_timeout_get());

  std::string logs = offline_queue_dir(serial.c_str());
  if (mkdir_p(logs.c_str(), 0755) != 0) mkdir_failed(logs, errno);

  load_whitelist(cp_cached_whitelist(i), serial, "cached.dot",
                 "Error loading cached whitelist from dot, init an empty cached whitelist");
  load_whitelist(cp_remote_whitelist(i), serial, "remote.dot",
                 "Error loading remote whitelist from dot, init an empty remote whitelist");

  // Nothing of the point goes before its BootNotification is accepted,
  // from before its link is made.
  queue_registration_begin(i);
  cp_online(serial.c_str());
  if (d.json) {
    LOGINFO("wsjon backend");
  } else {
    LOGINFO("soap backend");
  }
  talvend_transport_init(i, !d.json);

  online_queue_init(serial.c_str(), kOnlineQueueKib);
  offline_queue_init(serial.c_str(), kOfflineQueueKib);
  queue_ocpp_version_check(serial.c_str());
  onliner_init(serial.c_str());
  events_clear(i);
  return 0;
}

void init_logical_connectors(bus::Context &ctx, int i) {
  const std::string serial = cp_serial(i);
  d.names.clear();
  d.lc_counter = 0;
  d.pc_counter = 0;
  LOGINFO("ubus lookup %s", serial.c_str());
  ctx.lookup(serial + "*", [&](const bus::ObjectInfo &o) {
    const std::string &name = o.path;
    if (name.size() > 12 && name[12] != '/') d.seen.insert(name);
    if (name.size() == 12) {
      LOGINFO("sn cp without logical/physical connector, it's not under talvend");
      return;
    }
    if (name.size() > 12 && name[12] == '/') {
      LOGINFO("local cp method %s, it's not under talvend", name.c_str());
      return;
    }
    if (name.size() > kConnectorNameMax) {
      LOGERR("connector object %s too long, skipped", name.c_str());
      return;
    }
    if (d.names.size() >= kConnectorNamesPerPoint) {
      LOGERR("too many connector objects, %s skipped", name.c_str());
      return;
    }
    d.names.push_back(name);
  });
  process_ubus_connectors(ctx, i);
  if (d.lc_counter == 0) {
    LOGERR("Error initializing logical connectors (0 lc) -> discover whole plant again, be simple");
    LOGINFO("restart %s in 30 s", program_invocation_short_name);
    restart_timer.cb = restart_cb;
    restart_timer.set(kRestartDelayMs);
  }
  cp_set_logical_connector_count(i, d.lc_counter);
  if (uci_chargingpoint_ctx *u = cp_uci(i)) {
    uci_chargingpoint_common_logical_connectors_set(u, static_cast<uint8_t>(d.lc_counter));
    uci_chargingpoint_common_physical_connectors_set(u, static_cast<uint8_t>(d.pc_counter));
  }
}

void init_all_chargingpoints(bus::Context &ctx, int count) {
  int lcs = 0;
  for (int i = 0; i < count && i < kChargingPoints; ++i) {
    if (cp_serial(i).empty()) continue;
    init_global_chargingpoint(ctx, i);
    init_logical_connectors(ctx, i);
    lcs += cp_logical_connector_count(i);
    if (uci_chargingpoint_ctx *u = cp_uci(i)) {
      uci_chargingpoint_save(u);
      uci_chargingpoint_commit(u);
    }
    if (uci_chargingpoint_rt_ctx *rt = cp_uci_rt(i)) uci_chargingpoint_rt_save(rt);
  }
  uci_talvend_rt_internal_logical_connectors_set(static_cast<uint8_t>(lcs));
  // Every point has its spools: the link may start.
  talvend_transport_start();
}

void dump_discovery() {
  int count = uci_talvend_rt_internal_chargingpoints_get();
  LOGINFO("%d cps", count);
  for (int i = 0; i < count && i < kChargingPoints; ++i) {
    LOGINFO("%s", cp_serial(i).c_str());
    LOGINFO("  lcs %d", cp_logical_connector_count(i));
    for (int j = 0; j < cp_logical_connector_count(i); ++j) {
      LOGINFO("  %s", cp_lc_name(i, j).c_str());
      LOGINFO("    (%d,%d)pcs %d", i, j, cp_lc_physical_connector_count(i, j));
      for (int k = 0; k < cp_lc_physical_connector_count(i, j); ++k)
        LOGINFO("    %s", cp_lc_physical_connector_name(i, j, k).c_str());
    }
  }
}

bool discovery_saw(const std::string &object) { return d.seen.count(object) > 0; }

bool discovery_is_connector(bus::Context &ctx, const std::string &object) {
  std::string answer;
  int st = bus::STATUS_TIMEOUT;
  for (int attempt = 0; attempt <= kConnectorNameRetries && st == bus::STATUS_TIMEOUT; ++attempt)
    st = ubus_get_logical_connector_invoke(ctx, kConnectorTimeoutMs, object.c_str(), answer);
  return st == bus::STATUS_OK && !answer.empty();
}

std::string discovery_missed_connector(bus::Context &ctx) {
  const int count = uci_talvend_rt_internal_chargingpoints_get();
  std::vector<std::string> fresh;
  for (int i = 0; i < count && i < kChargingPoints; ++i) {
    if (cp_serial(i).empty()) continue;
    ctx.lookup(cp_serial(i) + "*", [&](const bus::ObjectInfo &o) {
      if (o.path.size() > 12 && o.path[12] != '/' && !discovery_saw(o.path)) fresh.push_back(o.path);
    });
  }
  for (const std::string &name : fresh)
    if (discovery_is_connector(ctx, name)) return name;
  return "";
}

// ---- the state ----

static void entry_discovery(hsm::Machine &) {
  LOGINFO("%s", __func__);
  bus::Context &ctx = *daemon().ubus;
  d.previous = 0;
  discovery_reset();
  uci_talvend_rt_internal_chargingpoints_set(0);
  owsd_cp_table table{
      .serial_get = [](int i) { return cp_serial(i); },
      .serial_set = [](int i, const std::string &sn) { cp_set_serial(i, sn.c_str()); },
      .count_set = [](int n) { uci_talvend_rt_internal_chargingpoints_set(static_cast<uint8_t>(n)); },
  };
  ubus_owsd_list_invoke(ctx, kOwsdTimeoutMs, [&](const bus::Blob &m) { owsd_list_cb(m, table); });
  int count = uci_talvend_rt_internal_chargingpoints_get();
  LOGINFO("owsd cps %d", count);
  if (count < kStableOwsdPoints) {
    daemon().discovery_timer.cb = discovery_timeout_cb;
    daemon().discovery_timer.set(kFirstPollMs);
    return;
  }
  LOGINFO("stable owsd discovery %d", count);
  if (d.json) count = 1;
  uci_talvend_rt_internal_chargingpoints_set(static_cast<uint8_t>(count));
  init_all_chargingpoints(ctx, count);
  dump_discovery();
  rkh_sma_post_fifo(daemon().fsm, &event_N_CHARGING_POINTS);
}

static void exit_discovery(hsm::Machine &) {
  LOGINFO("%s", __func__);
  d.count = 0;
  daemon().ubus->lookup("7*", [](const bus::ObjectInfo &o) { discovery_cps_list_result(o, false); });
  if (d.count > 0) {
    LOGINFO("new chargingpoint or logical connector -> discover whole plant again, be simple");
    exit(0);
  }
  d.count = uci_talvend_rt_internal_chargingpoints_get();
  daemon().discovery_timer.cancel();
}

static constexpr hsm::Row discovery_rows[] = {
    {N_CHARGING_POINTS, hsm::always, hsm::no_action, &init_charging_points},
};

constinit const hsm::State discovery = {
    .name = "discovery",
    .entry = entry_discovery,
    .exit = exit_discovery,
    .rows = discovery_rows,
};

}  // namespace talvend_fsm
