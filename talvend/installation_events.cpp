#include "installation_events.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "authorization.h"
#include "chargingpoint.h"
#include "connector_events.h"
#include "discovery.h"
#include "event_fields.h"
#include "external_ip.h"
#include "log.h"
#include "onliner.h"
#include "probe.h"
#include "queue.h"
#include "restore.h"
#include "root.h"
#include "talvend_events.h"
#include "talvend_invokes.h"
#include "talvend_subscriptions.h"
#include "talvendfsm.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"
#include "util.h"
#include "wsjson.h"

using namespace cp_fsm;

namespace {

constexpr int kReconnectCheckMs = 60000;
constexpr int kRestartDelayMs = 5000;

loop::Timeout reconnect_check;
int reconnect_cp = -1;
loop::Timeout restart_timer;
std::unique_ptr<loop::Process> restart_process;

// ---- network ----

void interface_cb(bus::Context &ctx, const std::string &, const bus::Blob &msg) {
  const std::string action = event_text(msg, "action");
  LOGINFO("action %s\n", action.c_str());
  LOGINFO("interface %s\n", event_text(msg, "interface").c_str());
  if (action == "ifdown") return;
  if (onliner_json_backend()) {
    ws_try_reconnect_all();
    return;
  }
  backend_url_parts url;
  if (backend_url_parse(uci_talvend_internal_backend_url_get(), url) != 0 || url.host.empty()) return;
  const std::string address = external_ip_toward(ctx, url.host);
  if (address.empty()) return;
  if (address != uci_talvend_rt_internal_talvend_external_ip_get()) {
    LOGINFO("new ip address at online -> tx statusnot for all cps/lcs");
    for (int i = 0; i < uci_talvend_rt_internal_chargingpoints_get() && i < kChargingPoints; ++i) {
      const std::string &sn = cp_serial(i);
      if (sn.empty() || !cp_online(sn.c_str())) continue;
      LOGINFO("tx statusnotification %s", sn.c_str());
      online_queue_actual_status_notification(i);
    }
  }
  uci_talvend_rt_internal_talvend_external_ip_set(address.c_str());
  http_get_wsdl(0);
}

// ---- card reads of two-outlet units ----

bool is_free(const Fsm *m) { return m && m->current && m->current->parent == &available; }

bool is_busy(const Fsm *m) {
  if (!m) return false;
  if (m->current == &meter || m->current == &reserved) return true;
  return m->current == &faulted && uci_chargingpoint_connector_session_get(cp_uci(m->cp_index), m->connector);
}

void give_card(Fsm *m, const std::string &uid) {
  uci_chargingpoint_rt_common_uid_set(cp_uci_rt(m->cp_index), uid.c_str());
  cp_fsm_post(*m, event_UID);
}

// A card whose idTag cannot be sent is refused at once on an outlet the card
// would have gone to: a free or reserved one hears its opening refused, one
// with a session hears that the session is not closed by it; no machine
// leaves its state.
void refuse_card(Fsm *m, const std::string &uid, const char *why) {
  if (!m || !cp_bus()) return;
  const std::string target = auth_target(*m, nullptr);
  if (is_free(m) || m->current == &reserved)
    send_open_authorization_event(*cp_bus(), target.c_str(), uid.c_str(), false, why, "talvend");
  else if (is_busy(m))
    send_close_authorization_event(*cp_bus(), target.c_str(), uid.c_str(), false, why, "talvend");
}

void tag_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  std::string uid = event_text(msg, "tag_uid");
  for (char &c : uid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool accepted = event_bool(msg, "accepted");
  LOGINFO("tag_uid %s", uid.c_str());
  LOGINFO("tag_type %d", event_int(msg, "tag_type"));
  LOGINFO("accepted %d", accepted ? 1 : 0);
  LOGINFO("tag_local_validation %d", event_int(msg, "tag_local_validation"));
  LOGINFO("tag_language %d", event_int(msg, "tag_language"));
  LOGINFO("tag_credit %d", event_int(msg, "tag_credit"));
  if (uid.empty() || !accepted) return;
  const std::string sn = event.rfind("rfid.", 0) == 0 ? station::hostname() : event.substr(0, 12);
  const int cp = serial_is_valid(sn) ? cp_index_by_serial(sn.c_str()) : -1;
  LOGINFO("sn %s cpindex %d", sn.c_str(), cp);
  if (cp < 0 || (sn.rfind("7J", 0) != 0 && sn.rfind("7H", 0) != 0)) return;
  // A point a central system accepted before brings its first outlet into
  // service at once and the others when the answer to its BootNotification
  // comes, or after a delay without one. A card does not wait for that: the
  // others are restored now, and the machines take up what the restore
  // posted, so that the card is decided on every outlet alike.
  if (uci_chargingpoint_common_already_registered_get(cp_uci(cp)) && restore_deferred_now(cp)) {
    LOGINFO("card %s: the outlets of %s that waited for their restore are restored first", uid.c_str(), sn.c_str());
    rkh_dispatch_ready();
  }
  Fsm *left = cp_fsm_of(cp, 0);
  Fsm *right = cp_logical_connector_count(cp) > 1 ? cp_fsm_of(cp, 1) : nullptr;
  if (const char *why = uid_refused_as_idtag(uid, uci_talvend_internal_swap_uid_get())) {
    refuse_card(left, uid, why);
    refuse_card(right, uid, why);
    return;
  }
  // A point that no central system has accepted yet keeps its outlets out
  // of service (their machines wait in boot): the card goes nowhere, and
  // the log says why.
  const bool waiting = (left && left->current == &boot) || (right && right->current == &boot);
  if (waiting && !is_free(left) && !is_free(right) && !is_busy(left) && !is_busy(right)) {
    LOGINFO("card %s not decided: the charging point %s has not yet been accepted by a central system", uid.c_str(),
            sn.c_str());
    return;
  }
  if (is_free(left) && is_free(right)) {
    LOGINFO("both available");
    give_card(left, uid);
    give_card(right, uid);
    return;
  }
  if (is_free(left)) {
    LOGINFO("available left");
    give_card(left, uid);
  } else if (is_busy(left)) {
    LOGINFO("meter|reserved left");
    give_card(left, uid);
  }
  if (is_free(right)) {
    LOGINFO("available right");
    give_card(right, uid);
  } else if (is_busy(right)) {
    LOGINFO("meter|reserved right");
    give_card(right, uid);
  }
  LOGINFO("none of them?");
}

// ---- reconnecting and appearing charging points ----

void connection_state_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  const std::string state = event_text(msg, "connection_state");
  LOGINFO("connection_state %s", state.c_str());
  const std::string sn = event.substr(0, 12);
  if (sn.empty() || sn[0] != '7' || !serial_is_valid(sn) || state != "connected") return;
  const int cp = cp_index_by_serial(sn.c_str());
  if (cp < 0) {
    LOGINFO("new chargingpoint, it will be restarted at ubus_add_object cb");
    return;
  }
  reconnect_cp = cp;
  reconnect_check.cb = connected_update_info_cb;
  reconnect_check.set(kReconnectCheckMs);
}

// A connector object of a known point that registers again (its charge
// controller started again): its state is asked once it had a moment to
// publish it.
constexpr int kReregisteredCheckMs = 1000;

void ubusobjectadd_cb(bus::Context &ctx, const std::string &, const bus::Blob &msg) {
  const std::string path = event_text(msg, "path");
  if (path.empty() || path[0] != '7' || path.rfind("7M", 0) == 0 || path.size() < 12) return;
  const std::string sn = path.substr(0, 12);
  if (onliner_json_backend() && sn != station::hostname()) return;
  // Until the machines run, discovery's own check finds what registers.
  if (!talvend_fsm::talvendfsm_is_chasing()) return;
  const int cp = cp_index_by_serial(sn.c_str());
  if (cp >= 0) {
    if (path.size() == 12 || path[12] == '/') return;
    int lc = -1, side = -1;
    if (cp_lc_index_by_name(cp, path.c_str()) >= 0 || cp_find_physical_connector(path.c_str(), cp, &lc, &side) == 0 ||
        talvend_fsm::discovery_saw(path)) {
      LOGINFO("connector %s registered again: its state is asked", path.c_str());
      reconnect_cp = cp;
      reconnect_check.cb = connected_update_info_cb;
      reconnect_check.set(kReregisteredCheckMs);
      return;
    }
    // Another object of the point (not a charge controller's connector).
    if (!talvend_fsm::discovery_is_connector(ctx, path)) return;
  }
  LOGINFO("sn %s cp index %d path %s", sn.c_str(), cp, path.c_str());
  LOGINFO("new chargingpoint or logical connector -> discover whole plant again, be simple");
  std::exit(0);
}

// ---- mains failure, storage, display ----

void blackout_cb(bus::Context &, const std::string &, const bus::Blob &) {
  for (int i = 0; i < uci_talvend_rt_internal_chargingpoints_get() && i < kChargingPoints; ++i) {
    if (cp_serial(i).empty()) continue;
    uci_chargingpoint_ctx *cfg = cp_uci(i);
    for (int j = 0; j < cp_logical_connector_count(i); ++j) {
      if (!uci_chargingpoint_connector_session_get(cfg, j + 1)) continue;
      const int e = uci_chargingpoint_rt_connector_energy_get(cp_uci_rt(i), j + 1);
      uci_chargingpoint_connector_energy_blackout_set(cfg, j + 1, e);
      LOGINFO("save e %d at %s.%s", e, cp_serial(i).c_str(), cp_lc_name(i, j).c_str());
    }
    uci_chargingpoint_commit(cfg);
  }
}

void device_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  LOGINFO("device %s\n", event_text(msg, "device").c_str());
}

void selected_connector_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  const std::string connector = event_text(msg, "connector");
  LOGINFO("connector %s\n", connector.c_str());
  lc_address a;
  if (!event_path_to_pc(connector, a)) return;
  LOGINFO("pcid %d", a.side);
  uci_chargingpoint_connector_connector_id_set(cp_uci(a.cp), a.pkg, static_cast<uint16_t>(a.side));
}

// ---- software updates ----

// The point whose machine is in update_firmware, else the event's.
int update_point(const std::string &event) {
  for (const Fsm &m : ocppchargingpointfsms)
    if (m.registered && m.current == &update_firmware) return m.cp_index;
  const std::string sn = event.substr(0, event.find('.'));
  return serial_is_valid(sn) ? cp_index_by_serial(sn.c_str()) : -1;
}

// The update ended without a restart: every connector leaves it as
// available; one that was Unavailable before holds its scheduled inoperative
// and goes on to Unavailable from there. The pending flag was cleared when
// the update started: set now, it is an UpdateFirmware that came while the
// update ran, which the connectors take up once available.
void set_connectors(int cp) {
  firmware_update_ended(cp);
  for (int j = 0; j < cp_logical_connector_count(cp); ++j) {
    LOGINFO("invoke available");
    if (cp_bus()) ubus_set_fsm_invoke(*cp_bus(), 10, cp_lc_name(cp, j).c_str(), "available");
  }
}

void opkg_downloading_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  LOGINFO("version %s\n", event_text(msg, "version").c_str());
}

void opkg_download_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  const std::string status = event_text(msg, "status");
  LOGINFO("status %s\n", status.c_str());
  const int cp = update_point(event);
  if (cp < 0) return;
  const char *sn = cp_serial(cp).c_str();
  if (status == "packages_updated" || status == "download all") {
    queue_firmware_status(sn, ocpp::kDownloaded);
  } else if (status == "packages_failed" || status.rfind("failed", 0) == 0 || status == "packages_nothing_to_upgrade") {
    queue_firmware_status(sn, status == "packages_nothing_to_upgrade" ? ocpp::kDownloaded : ocpp::kDownloadFailed);
    set_connectors(cp);
  }
}

// A verification that failed ends the update: nothing is installed, and
// the connectors are freed as after a failed download.
void verified_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  const std::string status = event_text(msg, "status");
  LOGINFO("status %s\n", status.c_str());
  if (status != "failed") return;
  const int cp = update_point(event);
  if (cp < 0) return;
  queue_firmware_status(cp_serial(cp).c_str(), ocpp::kInstallationFailed);
  set_connectors(cp);
}

void opkg_installing_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  LOGINFO("version %s\n", event_text(msg, "version").c_str());
#if TALVEND_OCPP != 15
  // OCPP 1.5 has no Installing and keeps no installation flag.
  const int cp = update_point(event);
  if (cp >= 0) queue_firmware_status(cp_serial(cp).c_str(), ocpp::kInstalling);
  uci_talvend_internal_ongoing_firmware_installation_set(true);
  uci_talvend_commit();
#endif
}

// Restarts the daemon through its init script a few seconds after an
// installation (argument vector, no shell).
void restart_cb(loop::Timeout &) {
  const std::string script = station::path(std::string("/etc/init.d/") + ocpp::kProgram);
  LOGINFO("%s restart", script.c_str());
  restart_process = std::make_unique<loop::Process>();
  restart_process->cb = [](loop::Process &, int) {};
  if (loop::process_start(*restart_process, {.argv = {script, "restart"}, .timeout_ms = 60000}) != 0)
    LOGERR("%s cannot be started", script.c_str());
}

void installed(const std::string &event, const std::string &status, bool installation) {
  const int cp = update_point(event);
  if (cp < 0) return;
  const bool ok = status == "ok";
  queue_firmware_status(cp_serial(cp).c_str(), ok ? ocpp::kInstalled : ocpp::kInstallationFailed);
#if TALVEND_OCPP != 15
  if (!ok) {
    // Else the next start reports Installed.
    uci_talvend_internal_ongoing_firmware_installation_set(false);
    uci_talvend_commit();
  }
#endif
  // A set pending flag is a later request (see set_connectors): kept.
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  firmware_update_ended(cp);
  for (int j = 0; j < cp_logical_connector_count(cp); ++j) {
    Fsm *m = cp_fsm_of(cp, j);
    if (!m) continue;
    const char *w = uci_chargingpoint_rt_connector_fsm_get(rt, j + 1);
    std::string word = w ? w : "";
    LOGINFO("fsm %s", word.c_str());
    if (word == "charging" && !uci_chargingpoint_connector_session_get(cp_uci(cp), j + 1) && cp_bus()) {
      for (int attempt = 0; attempt < 4; ++attempt) {
        std::string now;
        int st = ubus_get_fsm_invoke(*cp_bus(), 250, cp_lc_name(cp, j).c_str(), now);
        if (st == bus::STATUS_TIMEOUT) {
          LOGINFO("%s get fsm error: %s", cp_lc_name(cp, j).c_str(), bus::strerror(st));
          continue;
        }
        if (st == bus::STATUS_OK && !now.empty() && now != word) {
          LOGINFO("Ubus fsm events have been handled in disorder, correct fsm %s", now.c_str());
          word = now;
        }
        break;
      }
    }
    if (word == "available") {
      if (m->current == &update_firmware)
        cp_fsm_post(*m, event_AVAILABLE);
      else if (!hsm::in_state(*m, available))
        enter_state(*m, available);
    } else if (word == "charging") {
      if (m->current == &update_firmware)
        cp_fsm_post(*m, event_CHARGING);
      else
        enter_state(*m, meter);
    } else if (word == "standby") {
      LOGINFO(installation ? "go to unavailable" : "installed go to unavailable");
      cp_fsm_post(*m, event_UNAVAILABLE);
    } else {
      LOGINFO("exit upgrade fw at %s state -> restart ocpp and discover all again", word.c_str());
    }
  }
  if (ok) {
    restart_timer.cb = restart_cb;
    restart_timer.set(kRestartDelayMs);
  }
}

void opkg_installation_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  const std::string status = event_text(msg, "status");
  LOGINFO("status %s\n", status.c_str());
  installed(event, status, true);
}

void opkg_installed_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  if (event_has(msg, "version", bus::STRING)) LOGINFO("version %s\n", event_text(msg, "version").c_str());
  const std::string status = event_text(msg, "status");
  LOGINFO("status %s\n", status.c_str());
  installed(event, status, false);
}

void sysupgrade_log_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s", event.c_str());
  if (event_has(msg, "version", bus::STRING)) LOGINFO("version %s\n", event_text(msg, "version").c_str());
  if (event_has(msg, "status", bus::STRING)) LOGINFO("status %s\n", event_text(msg, "status").c_str());
}

}  // namespace

void connected_update_info_cb(loop::Timeout &) {
  const int cp = reconnect_cp;
  if (cp < 0 || !cp_bus()) return;
  LOGINFO("%s sn %s cp index %d", __func__, cp_serial(cp).c_str(), cp);
  bus::Context &ctx = *cp_bus();
  for (int j = 0; j < cp_logical_connector_count(cp); ++j) {
    const std::string &lc = cp_lc_name(cp, j);
    LOGINFO("cp %s just recovered", lc.c_str());
    int timeouts = 0;
    for (;;) {
      uint8_t plugged = 0;
      int st = ubus_get_plugged_invoke(ctx, 250, lc.c_str(), plugged);
      if (st == bus::STATUS_OK) {
        uci_chargingpoint_rt_connector_plugged_set(cp_uci_rt(cp), j + 1, plugged != 0);
        break;
      }
      if (st != bus::STATUS_TIMEOUT || ++timeouts >= 4) break;
      LOGINFO("ubus invoke error: %s", bus::strerror(st));
    }
    std::string word;
    for (;;) {
      word.clear();
      int st = ubus_get_fsm_invoke(ctx, 250, lc.c_str(), word);
      if (st == bus::STATUS_OK) break;
      LOGINFO("%s get fsm error: %s", lc.c_str(), bus::strerror(st));
      if (st != bus::STATUS_TIMEOUT || timeouts > 2) {
        LOGINFO("restart ocpp and wait several seconds to new ubus objects");
        std::exit(255);
      }
      ++timeouts;
    }
    Fsm *m = cp_fsm_of(cp, j);
    // A connector already in the state its controller reports stays; the
    // next one is still asked.
    if (m && ((word == "available" && hsm::in_state(*m, available)) || (word == "charging" && m->current == &meter)))
      continue;
    LOGINFO("%s set state %s", lc.c_str(), word.c_str());
    set_state_from_boot(cp, j, word.c_str());
  }
}

void installation_events_install() {
  talvend_subscriptions[SUB_INTERFACE].cb = interface_cb;
  talvend_subscriptions[SUB_TAG].cb = tag_cb;
  talvend_subscriptions[SUB_CONNECTION_STATE].cb = connection_state_cb;
  talvend_subscriptions[SUB_UBUSOBJECTADD].cb = ubusobjectadd_cb;
  talvend_subscriptions[SUB_BLACKOUT].cb = blackout_cb;
  talvend_subscriptions[SUB_MOUNT].cb = device_cb;
  talvend_subscriptions[SUB_REMOVE].cb = device_cb;
  talvend_subscriptions[SUB_SELECTED_CONNECTOR].cb = selected_connector_cb;
  talvend_subscriptions[SUB_OPKG_DOWNLOADING].cb = opkg_downloading_cb;
  talvend_subscriptions[SUB_OPKG_DOWNLOAD].cb = opkg_download_cb;
  talvend_subscriptions[SUB_OPKG_INSTALLING].cb = opkg_installing_cb;
  talvend_subscriptions[SUB_OPKG_INSTALLATION].cb = opkg_installation_cb;
  talvend_subscriptions[SUB_OPKG_INSTALLED].cb = opkg_installed_cb;
  talvend_subscriptions[SUB_VERIFIED].cb = verified_cb;
  for (talvend_subscription s : {SUB_SYSUPGRADE_DOWNLOADING, SUB_SYSUPGRADE_DOWNLOAD, SUB_SYSUPGRADE_INSTALLING,
                                 SUB_SYSUPGRADE_INSTALLATION, SUB_SYSUPGRADE_INSTALLED})
    talvend_subscriptions[s].cb = sysupgrade_log_cb;
}
