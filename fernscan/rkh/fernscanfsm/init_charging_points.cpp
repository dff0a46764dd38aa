#include <modbus/modbus.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "cp_table.h"
#include "daemon.h"
#include "fernscanfsm.h"
#include "holdings.h"
#include "log.h"
#include "polled.h"
#include "uci/chargingpoint.h"
#include "uci/fernscan.h"

namespace fernscan {

void check_modem_date() {
  time_t now = clock_now();
  char text[32] = "";
  struct tm ltm {};
  localtime_r(&now, &ltm);
  strftime(text, sizeof text, "%c", &ltm);
  LOGINFO("%s now %d %s", __func__, static_cast<int>(now), text);
  if (now >= 86400) return;
  // The clock was never set: take it from the first point that knows a date.
  for (int i = 0; i < cp_table_size; ++i) {
    int id = cp_table_get_modbus_id(i);
    if (id <= 0) continue;
    if (modbus_set_slave(fernscan.modbus, id) != 0) {
      LOGERR("Invalid broacast address\n");
      return;
    }
    uint8_t b[MODBUS_MAP_BUF_MAX] = {};
    if (map_get_input(cp_table_get_map(i), fernscan.modbus, id, 6, b, 3, 0, 10000) != 0) {
      LOGINFO("wrong date");
      continue;
    }
    int32_t pdr = le_s32(b);
    LOGINFO("now pdr %d", pdr);
    if (pdr <= 86400 && pdr >= -86400) continue;
    LOGINFO("%s Ponte en hora", __func__);
    // The points keep local wall time: its fields read as UTC are the
    // local time to set.
    time_t t = pdr;
    struct tm local {}, utc {};
    localtime_r(&t, &local);
    gmtime_r(&t, &utc);
    LOGINFO("local pdr %d-%d%d %d:%d:%d %d\n", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour, local.tm_min, local.tm_sec, local.tm_isdst);
    struct tm lcopy = local;
    LOGINFO("tlocal pdr %d\n", static_cast<int>(mktime(&lcopy)));
    LOGINFO("utc pdr %d-%d%d %d:%d:%d %d\n", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
            utc.tm_min, utc.tm_sec, utc.tm_isdst);
    struct tm ucopy = utc;
    ucopy.tm_isdst = -1;
    time_t tutc = mktime(&ucopy);
    LOGINFO("tutc pdr %d\n", static_cast<int>(tutc));
    LOGINFO("local %d utc %d diff %d\n", static_cast<int>(t), static_cast<int>(tutc),
            static_cast<int>(t - tutc));
    clock_set(tutc);
    hwclock_write();
    return;
  }
}

static void get_holdings_cb(loop::Timeout &);

static void next_entry(uint32_t ms) {
  if (++fernscan.init_index >= cp_table_size) fernscan.init_index = 0;
  step_after(get_holdings_cb, ms);
}

static void get_inputs_cb(loop::Timeout &) {
  int i = fernscan.init_index;
  int id = cp_table_get_modbus_id(i);
  if (id <= 0) {
    LOGINFO("empty modbusid at [%d], keep on", i);
    next_entry(10);
    return;
  }
  if (get_inputs(i) < 0) {
    if (stopping()) return;
    LOGERR("too much inputs modbus errors from %d", id);
    rkh_sma_post_fifo(&fernscanfsm, &event_TOO_MUCH_MODBUS_ERRORS);
    return;
  }
  LOGINFO("initialized modbus id %d", id);
  ++fernscan.configured;
  if (fernscan.configured >= uci_fernscan_rt_internal_chargingpoints_get()) {
    rkh_sma_post_fifo(&fernscanfsm, &event_ALL_CHARGING_POINTS_CONFIGURED);
    return;
  }
  next_entry(10);
}

static void get_holdings_cb(loop::Timeout &) {
  int i = fernscan.init_index;
  int id = cp_table_get_modbus_id(i);
  if (id <= 0) {
    LOGINFO("empty modbusid at [%d], keep on", i);
    next_entry(10);
    return;
  }
  if (get_holdings(i) < 0) {
    if (stopping()) return;
    LOGERR("too much holdings modbus errors from %d", id);
    rkh_sma_post_fifo(&fernscanfsm, &event_TOO_MUCH_MODBUS_ERRORS);
    return;
  }
  step_after(get_inputs_cb, 10);
}

static void check_rt_filesize_cb(loop::Timeout &t) {
  for (int i = 0; i < cp_table_size; ++i) {
    if (cp_table_get_rt_timer(i) != &t) continue;
    const char *sn = cp_table_get_serial(i);
    // The run-time package grows in its change file; commits fold it in.
    std::string delta = uci_chargingpoint_rt_delta_path(cp_table_get_uci_rt(i));
    struct stat st {};
    if (delta.empty() || stat(delta.c_str(), &st) != 0) {
      LOGINFO("stat error on sn %s", sn);
    } else if (st.st_size > 99999) {
      LOGINFO("commit rt file %s", sn);
      uci_chargingpoint_rt_commit(cp_table_get_uci_rt(i));
    }
    t.set(3600000);
    return;
  }
}

static void entry_init_charging_points(hsm::Machine &) {
  LOGINFO("entry init_charging_points");
  uci_fernscan_internal_chargingpoints_set(uci_fernscan_rt_internal_chargingpoints_get());
  check_modem_date();
  hwclock_write();
  for (int i = 0; i < cp_table_size; ++i) {
    int id = cp_table_get_modbus_id(i);
    if (id <= 0) continue;
    LOGINFO("ponte en hora y al poste! modbus id %d", id);
    int32_t now = static_cast<int32_t>(clock_now());
    uint8_t b[MODBUS_MAP_BUF_MAX] = {};
    memcpy(b, &now, sizeof now);
    map_set_misc(cp_table_get_map(i), fernscan.modbus, 0, 0, 0, b, 1, 0, 10000);
    break;
  }
  fernscan.init_index = 0;
  fernscan.configured = 0;
  step_after(get_holdings_cb, 1000);
}

static void exit_init_charging_points(hsm::Machine &) {
  fernscan.step.cancel();
  for (int i = 0, n = 0; i < cp_table_size && n < cp_table_get_count(); ++i) {
    if (cp_table_get_modbus_id(i) <= 0) continue;
    ++n;
    const char *sn = cp_table_get_serial(i);
    LOGINFO("launch check file size timer %s", sn);
    loop::Timeout *t = cp_table_get_rt_timer(i);
    t->cb = check_rt_filesize_cb;
    t->set(3600000);
    LOGINFO("commit rt file %s", sn);
    uci_chargingpoint_rt_commit(cp_table_get_uci_rt(i));
  }
  update_firmware_init();
}

static constexpr hsm::Row init_charging_points_rows[] = {
    {TOO_MUCH_MODBUS_ERRORS, hsm::always, hsm::no_action, &wait_silence},
    {DISCOVERY, hsm::always, hsm::no_action, &wait_silence},
    {ALL_CHARGING_POINTS_CONFIGURED, hsm::always, hsm::no_action, &polling_charging_points},
};

constinit const hsm::State init_charging_points = {
    .name = "init_charging_points",
    .entry = entry_init_charging_points,
    .exit = exit_init_charging_points,
    .rows = init_charging_points_rows,
};

}  // namespace fernscan
