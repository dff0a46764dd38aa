#include "journal.h"

#include <string>

#include "bus.h"
#include "cp_table.h"
#include "daemon.h"
#include "journals.h"
#include "log.h"
#include "uci/chargingpoint.h"

namespace fernscan {

namespace {

void start_session(int i, int lc) {
  LOGINFO("%s pc %d -> save start session datetime", cp_table_get_lc_name(i, lc), lc + 1);
  uci_chargingpoint_ctx *u = cp_table_get_uci(i);
  uci_chargingpoint_connector_start_session_set(u, lc + 1, static_cast<uint32_t>(clock_now()));
  uci_chargingpoint_commit(u);
}

void close_session(int i, int lc) {
  const char *name = cp_table_get_lc_name(i, lc);
  LOGINFO("%s pc %d", name, lc + 1);
  uci_chargingpoint_ctx *u = cp_table_get_uci(i);
  uci_chargingpoint_connector_stop_session_set(u, lc + 1, static_cast<uint32_t>(clock_now()));
  int energy = uci_chargingpoint_rt_connector_energy_get(cp_table_get_uci_rt(i), lc + 1);
  std::string uid = uci_chargingpoint_connector_uid_session_get(u, lc + 1);
  csv_save_session_line(name, uci_chargingpoint_connector_start_session_get(u, lc + 1),
                        uci_chargingpoint_connector_stop_session_get(u, lc + 1), energy, uid);
  uci_chargingpoint_commit(u);
  ubus_publish_session(i, lc);
}

}  // namespace

void csv_save_session(int state, int i, int lc) {
  uci_chargingpoint_ctx *u = cp_table_get_uci(i);
  if (!u) return;
  uint32_t start = uci_chargingpoint_connector_start_session_get(u, lc + 1);
  uint32_t stop = uci_chargingpoint_connector_stop_session_get(u, lc + 1);
  switch (state) {
    case 3:
    case 19:
      start_session(i, lc);
      break;
    case 4:
      // No session open (a fresh connector has both times 0): the plug-in
      // phase was missed, the session starts now.
      if (stop >= start) start_session(i, lc);
      break;
    case 1:
      if (start > stop) close_session(i, lc);
      break;
    case 6:
      close_session(i, lc);
      break;
    default:
      break;
  }
}

void ubus_publish_session(int i, int lc) {
  LOGINFO("%s", __func__);
  uci_chargingpoint_ctx *u = cp_table_get_uci(i);
  if (!fernscan.ubus || !u) return;
  bus::Blob b;
  b.add_string("open_date", csv_time_text(uci_chargingpoint_connector_start_session_get(u, lc + 1)));
  b.add_string("close_date", csv_time_text(uci_chargingpoint_connector_stop_session_get(u, lc + 1)));
  b.add_string("uid", uci_chargingpoint_connector_uid_session_get(u, lc + 1));
  b.add_int("energy", uci_chargingpoint_rt_connector_energy_get(cp_table_get_uci_rt(i), lc + 1));
  std::string name = std::string(cp_table_get_lc_name(i, lc)) + ".session_stats";
  if (name.size() > 127) name.resize(127);
  fernscan.ubus->send_event(name, b);
}

}  // namespace fernscan
