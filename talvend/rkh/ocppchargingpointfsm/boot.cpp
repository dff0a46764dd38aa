#include <cerrno>

#include "cp_includes.h"
#include "heartbeat_interval.h"
#include "korvanta.h"
#include "probe.h"
#include "restore.h"
#include "root.h"

namespace cp_fsm {

namespace {

constexpr const char *kMeasurandTexts[kMeasurands] = {
    "Energy.Active.Import.Register", "Power.Active.Import", "SoC", "Current.Import", "Voltage",
    "Current.Offered", "Power.Offered", "Energy.Reactive.Import.Register", "Power.Reactive.Import",
    "Temperature", "RPM", "Frequency", "Power.Factor"};

// Sets the point's measurand flags from a comma-separated list.
void read_measurands(const std::string &list, std::array<uint8_t, kMeasurands> &flags) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string token = list.substr(start, end - start);
    start = end + 1;
    if (token.empty()) continue;
    LOGINFO("token: %s\n", token.c_str());
    bool known = false;
    for (int k = 0; k < kMeasurands; ++k)
      if (token == kMeasurandTexts[k]) {
        flags[static_cast<size_t>(k)] = 1;
        LOGINFO("%s active", kMeasurandTexts[k]);
        known = true;
      }
    if (!known) LOGINFO("Wrong metervaluesampleData parameter");
  }
}

}  // namespace

void queue_boot_notification(int cp) {
  events_add(cp, "bootnotification", cp_lc_name(cp, 0).c_str(), "all");
  queue_boot_notification_message(cp);
}

void queue_boot_notification_message(int cp) {
  const char *sn = cp_serial(cp).c_str();
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  LOGINFO("get iccid&imsi");
  boot_notification_msg msg;
  const char *iccid = uci_cellmond_iccid_get();
  const char *imsi = uci_cellmond_imsi_get();
  if (iccid && imsi && std::strlen(iccid) > 5 && std::strlen(imsi) > 5) {
    LOGINFO("iccid %s", iccid);
    LOGINFO("imsi %s", imsi);
    msg.iccid = iccid;
    msg.imsi = imsi;
  } else {
    LOGINFO("empty iccid&imsi");
  }
  msg.chargePointVendor = uci_talvend_internal_chargePointVendor_get();
  msg.chargePointModel = uci_chargingpoint_common_chargePointModel_get(cfg);
  msg.chargePointSerialNumber = uci_chargingpoint_common_chargePointSerialNumber_get(cfg);
  msg.chargeBoxSerialNumber = uci_talvend_internal_chargeBoxSerialNumber_get();
  msg.firmwareVersion = uci_chargingpoint_common_firmwareVersion_get(cfg);
  msg.meterType = "meterType";
  msg.meterSerialNumber = "meterSerialNumber";
  queue_add_boot_notification(sn, msg);
}

static void entry_boot(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  const int i = m.cp_index;
  LOGINFO("%s", __func__);
  history(m, "boot state");
  charging_point_record &r = cp_record(i);
  r.sampled.fill(0);
  r.aligned.fill(0);
  read_measurands(uci_talvend_internal_metervalues_sampled_data_get(), r.sampled);
  read_measurands(uci_talvend_internal_metervalues_aligned_data_get(), r.aligned);

  if (m.lconn_index == 0) {
    // A (re)boot: the point's requests wait for an accepted BootNotification.
    queue_registration_begin(i);
#if TALVEND_OCPP != 15
    LOGINFO("first check if firmware installed");
    if (uci_talvend_internal_ongoing_firmware_installation_get()) {
      LOGINFO("firmware installing so installed");
      queue_firmware_status(serial_of(m), ocpp::kInstalled);
      // Said once: the next start has installed nothing.
      uci_talvend_internal_ongoing_firmware_installation_set(false);
      uci_talvend_commit();
    }
#endif
    queue_boot_notification(i);
    if (!is_online(m) && !onliner_json_backend())
      http_get_wsdl(uci_chargingpoint_rt_common_message_rejected_get(rt_of(m)) ? 1 : 0);
#if TALVEND_OCPP != 15
    long up = 0;
    if (station::uptime(up) == 0) {
      LOGINFO("uptime: %d", static_cast<int>(up));
      if (up < 30) {
        queue_add_security_event_notification(serial_of(m), static_cast<uint64_t>(time(nullptr)),
                                              "StartupOfTheDevice");
        LOGINFO("Security Event Notification: StartupOfTheDevice");
      }
    } else {
      LOGINFO("code error = %d\n", errno);
    }
#endif
    if (!uci_chargingpoint_common_already_registered_get(cfg_of(m))) {
      bootnotification_timer_start(i);
    } else {
      // Armed by the queue if the answer is Pending or Rejected.
      cp_boot_timer(i).cb = bootnotification_interval_cb;
      heartbeat_timer_start(i, heartbeat_period_ms());
      set_all_rkh_states_of_chargingpoint(i, kBootRestoreMs);
    }
  }
#if TALVEND_OCPP != 15
  if (std::strncmp(uci_talvend_internal_ssl_cert_filepath_get(), "none", 4) != 0)
    throw_cert_expiration_check_timer();
#endif
}
static void exit_boot(hsm::Machine &mm) {
  LOGINFO("%s", __func__);
  // Out of the wait for the restore by an event: no restored authorization
  // takes a refusal kept for it.
  fsm_of(mm).refused_idtag.clear();
}

static constexpr hsm::Row boot_rows[] = {
    {TRUE, hsm::always, hsm::no_action, &check_warnings},
    {CP_TIMEOUT_STATE, started_session, hsm::no_action, &stop_transaction},
};

constinit const hsm::State boot = {
    .name = "boot",
    .entry = entry_boot,
    .exit = exit_boot,
    .rows = boot_rows,
};

}  // namespace cp_fsm
