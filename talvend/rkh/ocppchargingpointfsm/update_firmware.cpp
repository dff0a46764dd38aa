#include "cp_includes.h"
#include "signed_firmware.h"

namespace cp_fsm {

// Every logical connector of the point stops for the update; the last to
// arrive starts the download.
static void entry_update_firmware(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  const int i = m.cp_index;
  set_connector_fsm(m, "standby", 10);
  LOGINFO("cp index %d, lconn index %d", i, m.lconn_index);
  history(m, "update_firmware state");
  queue_status(m, 0, 7, ocpp::kUnavailable, ocpp::kNoError, "update firmware");
  for (int k = 0; k < cp_logical_connector_count(i); ++k) {
    LOGINFO("check lcon %s if is in update firmware", cp_lc_name(i, k).c_str());
    Fsm *other = cp_fsm_of(i, k);
    if (!other || other == &m || !other->current) continue;
    if (other->current == &update_firmware) {
      LOGINFO("logicon %d is in update firmware", k);
    } else {
      LOGINFO("logicon %d is unavailable to update", k);
      return;
    }
  }
  uci_chargingpoint_rt_common_todo_update_firmware_set(rt_of(m), false);
  LOGINFO("start download... lconn index %d", m.lconn_index);
  queue_firmware_status(serial_of(m), ocpp::kDownloading);
  const char *location = uci_chargingpoint_rt_common_ftp_location_get(rt_of(m));
  // A signed update is fetched here and checked before it is installed;
  // others go to the software-update daemon.
  if (firmware_signed_pending(serial_of(m)))
    fetch_signed_firmware(m, location ? location : "");
  else
    announce_firmware(m, location ? location : "");
}
static void exit_update_firmware(hsm::Machine &mm) {
  Fsm &m = fsm_of(mm);
  LOGINFO("%s", __func__);
  // An update requested while this one ran keeps its location.
  if (uci_chargingpoint_rt_common_todo_update_firmware_get(rt_of(m))) return;
  const char *location = uci_chargingpoint_rt_common_ftp_location_get(rt_of(m));
  if (!location || std::strcmp(location, "unknown") != 0) {
    uci_chargingpoint_rt_common_ftp_location_set(rt_of(m), "unknown");
    uci_chargingpoint_rt_save(rt_of(m));
  }
}

static constexpr hsm::Row update_firmware_rows[] = {
    {AVAILABLE, firmware_update_over, hsm::no_action, &available},
    {UPDATE_FIRMWARE, hsm::always, update_firmware_status, hsm::internal},
    {CHARGING, hsm::always, hsm::no_action, &meter},
};

constinit const hsm::State update_firmware = {
    .name = "update_firmware",
    .parent = &check_warnings,
    .entry = entry_update_firmware,
    .exit = exit_update_firmware,
    .rows = update_firmware_rows,
};

}  // namespace cp_fsm
