// The timers the charge-point machine arms on its point and connector
// records, and the daily certificate check.
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "cp_includes.h"
#include "heartbeat_interval.h"
#include "root.h"
#include "util.h"
#include "wsjson.h"

namespace cp_fsm {

namespace {

loop::Timeout cert_timer;
csr_hook csr = nullptr;
std::array<std::unique_ptr<loop::Process>, 2> log_savers;

// The charging point whose record holds the timer, -1 when none.
int point_of(const loop::Timeout &t, loop::Timeout &(*field)(int)) {
  for (int i = 0; i < kChargingPoints; ++i)
    if (&field(i) == &t) return i;
  return -1;
}

Fsm *machine_of_lc_timer(const loop::Timeout &t) {
  int i = 0, j = 0;
  if (cp_lc_of_field(&t, &i, &j) != 0) return nullptr;
  return cp_fsm_of(i, j);
}

}  // namespace

void cp_fsm_set_csr_hook(csr_hook hook) { csr = hook; }

void check_rt_rfid_cb(loop::Timeout &t) {
  int i = point_of(t, cp_rfid_check_timer);
  if (i < 0 || !cp_bus()) return;
  const std::string &sn = cp_serial(i);
  const bool own = sn == station::hostname();
  uint8_t present = 0;
  ubus_list_invoke(*cp_bus(), 250, own ? nullptr : sn.c_str(), "norvid", false, present);
  LOGINFO("norvid enabled %d cp index: %d", present, i);
  uci_chargingpoint_rt_common_rfid_enabled_set(cp_uci_rt(i), present != 0);
}

void deferred_reservation_del_cb(loop::Timeout &t) {
  Fsm *m = machine_of_lc_timer(t);
  if (!m) return;
  LOGINFO("cp %d lc %d lc %s", m->cp_index, m->lconn_index, lc_name_of(*m).c_str());
  for (const warning_item *w = warnings_next(m->cp_index, m->lconn_index, nullptr); w;
       w = warnings_next(m->cp_index, m->lconn_index, w)) {
    LOGINFO("issue [%s]", w->issue.c_str());
    LOGINFO("date %d", w->time);
    LOGINFO("from [%s]", w->from.c_str());
    if (warnings_is_ev_comm_error(m->cp_index, m->lconn_index, w->issue.c_str())) {
      LOGINFO("filtered v2g comm error");
      continue;
    }
    LOGINFO("cancel reservation at faulted state");
    reservation_clear(m->cp_index, m->lconn_index);
    set_connector_fsm(*m, "available", 10);
    return;
  }
}

void reserved_timeout_interval_cb(loop::Timeout &t) {
  Fsm *m = machine_of_lc_timer(t);
  if (!m) return;
  whitelist *res = cp_lc_reserved_whitelist(m->cp_index, m->lconn_index);
  whitelist_expire(res);
  int64_t expiry = whitelist_latest_expiry(res), now = time(nullptr);
  if (expiry > now) {
    t.set(reservation_delay_ms(expiry, now));
    LOGINFO("delta %d seconds", static_cast<int>(expiry - now));
    return;
  }
  end_reservation(*m);
}

void check_rt_filesize_cb(loop::Timeout &t) {
  int i = point_of(t, cp_rt_filesize_timer);
  if (i < 0) return;
  uci_chargingpoint_rt_commit_if_large(cp_uci_rt(i), cp_serial(i).c_str());
  t.set(kRtFileCheckMs);
}

void save_logs_for_reboot() {
  char stamp[32] = {};
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M", &tm);
  const std::string dir = station::path("/root/logs");
  mkdir_p(dir.c_str(), 0755);
  const std::string file = dir + "/log" + stamp + ".log";
  auto &reader = log_savers[0];
  reader = std::make_unique<loop::Process>();
  reader->cb = [file](loop::Process &p, int status) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      LOGERR("log reader failed");
      return;
    }
    if (write_file_atomic(file, p.output, 0644) != 0) LOGERR("log not saved");
    auto &zip = log_savers[1];
    zip = std::make_unique<loop::Process>();
    zip->cb = [](loop::Process &, int st) {
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) LOGERR("bzip2 failed");
    };
    if (loop::process_start(*zip, {.argv = {"bzip2", "-f", file}, .timeout_ms = 60000}) != 0)
      LOGERR("bzip2 not started");
  };
  if (loop::process_start(*reader, {.argv = {"logread"}, .timeout_ms = 30000, .capture_stdout = true}) != 0)
    LOGERR("log reader not started");
}

void reset_timer_cb(loop::Timeout &t) {
  int i = point_of(t, cp_reset_timer);
  LOGINFO("%s", __func__);
  if (i < 0) return;
  if (uci_chargingpoint_common_remote_reset_type_get(cp_uci(i)) != 0) {
    LOGINFO("Soft Reset");
    // The daemon ends through its usual end (connections closed in order);
    // the service manager starts it again.
    loop::end();
    return;
  }
  LOGINFO("reboot!!");
  save_logs_for_reboot();
  if (!cp_bus()) return;
  const std::string &sn = cp_serial(i);
  const std::string host = station::hostname();
  const bool local = sn.empty() || sn == host || host.rfind("0T3", 0) == 0 || host.rfind("0T4", 0) == 0;
  int st = ubus_reboot_invoke(*cp_bus(), 200, local ? nullptr : sn.c_str(), 3);
  if (st == kLookupFailed) LOGERR("Failed to look up system object %s", local ? "system" : sn.c_str());
}

void reset_timer_start(int cp) {
  loop::Timeout &t = cp_reset_timer(cp);
  t.cb = reset_timer_cb;
  t.set(kRemoteResetMs);
}

void check_update_firmware(int cp) {
  for (int k = 0; k < cp_logical_connector_count(cp); ++k) {
    LOGINFO("check lcon %s if available to update", cp_lc_name(cp, k).c_str());
    Fsm *m = cp_fsm_of(cp, k);
    if (m && (hsm::is_ancestor(*m, available) || m->current == &unavailable || m->current == &faulted)) {
      LOGINFO("logicon %d is available to update so to update firmware", k);
      cp_fsm_post(*m, event_UPDATE_FIRMWARE);
    } else {
      LOGINFO("logicon %d is unavailable to update", k);
    }
  }
}

namespace {

constexpr int64_t kLongestWaitMs = 1073741823;

// The update that was pending at the restart: the retrieve date (the
// timer waits in steps when it is far) or the walk over the connectors.
void pending_update_timer_cb(loop::Timeout &t) {
  int i = point_of(t, cp_firmware_update_timer);
  if (i < 0) return;
  const int64_t left = uci_chargingpoint_rt_common_ftp_retrieve_date_get(cp_uci_rt(i)) - time(nullptr);
  if (left > 0) {
    t.set(left * 1000 > kLongestWaitMs ? kLongestWaitMs : left * 1000);
    return;
  }
  check_update_firmware(i);
}

}  // namespace

void resume_pending_update(Fsm &m) {
  uci_chargingpoint_rt_ctx *rt = rt_of(m);
  const char *location = uci_chargingpoint_rt_common_ftp_location_get(rt);
  if (!uci_chargingpoint_rt_common_todo_update_firmware_get(rt) || !location || std::strcmp(location, "unknown") == 0)
    return;
  if (uci_chargingpoint_rt_common_ftp_retrieve_date_get(rt) > time(nullptr)) {
    loop::Timeout &t = cp_firmware_update_timer(m.cp_index);
    if (t.pending()) return;
    LOGINFO("pending update waits for its retrieve date");
    t.cb = pending_update_timer_cb;
    pending_update_timer_cb(t);
    return;
  }
  if (m.current == &unavailable || m.current == &faulted) {
    LOGINFO("logicon %d joins the pending update", m.lconn_index);
    cp_fsm_post(m, event_UPDATE_FIRMWARE);
  }
}

void signed_data_timer_cb(loop::Timeout &t) {
  Fsm *m = machine_of_lc_timer(t);
  if (!m) return;
  const char *ocmf = uci_chargingpoint_rt_connector_ocmf_get(rt_of(*m), m->connector);
  if ((!ocmf || std::strlen(ocmf) < 2) && m->signed_data_retries < kSignedDataRequests) {
    t.set(kSignedDataMs);
    LOGINFO("try to get sigend data timeout cp: %d, lconn: %d", m->cp_index, m->lconn_index);
    if (cp_bus()) send_get_digital_signature_event(*cp_bus(), lc_name_of(*m).c_str());
    ++m->signed_data_retries;
    return;
  }
  m->signed_data_retries = 0;
  uci_chargingpoint_connector_signed_data_pending_set(cfg_of(*m), m->connector, false);
  LOGINFO("fsm %s", state_word(*m).c_str());
  LOGINFO("send stopt");
  tx_stopt(*m);
  post_stop_followups(*m, true);
}

void bootnotification_timer_start(int cp) {
  loop::Timeout &t = cp_boot_timer(cp);
  t.cb = bootnotification_interval_cb;
  t.set(boot_retry_period_ms());
}

void bootnotification_interval_cb(loop::Timeout &t) {
  int i = point_of(t, cp_boot_timer);
  if (i < 0) return;
  queue_boot_notification(i);
  const char *sn = cp_serial(i).c_str();
  if (!onliner_json_backend()) {
    bootnotification_timer_start(i);
    return;
  }
  onliner_wake_reader(sn);
}

void throw_cert_expiration_check_timer() {
  if (cert_timer.pending()) {
    LOGINFO("already running check cert timer!");
    return;
  }
  LOGINFO("throw cert expiration check timer");
  cert_timer.cb = check_cert_expiry_date_cb;
  cert_timer.set(kCertCheckMs);
}

int cert_days_left(const std::string &path, int &days) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) {
    LOGINFO("failded to read cert path");
    return -1;
  }
  X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) {
    LOGINFO("Error loading cert into memory\n");
    return -1;
  }
  int d = 0, s = 0;
  int ok = ASN1_TIME_diff(&d, &s, nullptr, X509_get0_notAfter(cert));
  X509_free(cert);
  if (!ok) {
    LOGINFO("invalid time format (in certificate's notAfter field)");
    return -1;
  }
  days = d;
  return 0;
}

void check_cert_expiry_date_cb(loop::Timeout &t) {
  const char *path = uci_talvend_internal_ssl_cert_filepath_get();
  if (path && std::strncmp(path, "none", 4) != 0) {
    int days = 0;
    if (cert_days_left(station::path(path), days) == 0) {
      if (days >= 30) {
        LOGINFO("cert expires in %d days", days);
      } else {
        LOGINFO("cert expiry date less than 30 days: %d days", days);
        std::string request = csr ? csr() : std::string();
        if (request.empty())
          LOGERR("no certificate request made");
        else
          queue_add_sign_certificate(cp_serial(0).c_str(), request.c_str());
      }
    }
  }
  t.set(kCertCheckMs);
}

}  // namespace cp_fsm
