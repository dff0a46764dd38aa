#include "inputs.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "codes.h"
#include "cp_table.h"
#include "daemon.h"
#include "holdings.h"
#include "log.h"
#include "polled.h"
#include "ubus/events.h"
#include "uci/chargingpoint.h"

namespace fernscan {

namespace {

void (*session_sink)(int, int, int) = nullptr;

// Pilot and currents read times per point (steady seconds).
double pilot_stamp[cp_table_size] = {};
double current_stamp[cp_table_size] = {};

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int read_input(int i, int item, uint8_t (&b)[MODBUS_MAP_BUF_MAX]) {
  memset(b, 0, sizeof b);
  return map_get_input(cp_table_get_map(i), fernscan.modbus, cp_table_get_modbus_id(i), item, b, 2, 0, 10000);
}

uint32_t le_u32(const uint8_t *b) { return static_cast<uint32_t>(le_s32(b)); }

// Logs the point's clock (input item 6) as read.
void log_point_date(const uint8_t *b) {
  time_t date = le_s32(b);
  char text[32] = "";
  struct tm tm {};
  gmtime_r(&date, &tm);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  LOGINFO("date charging point %s", text);
}

void save_session(int i, int lc, int state) {
  if (session_sink) session_sink(i, lc, state);
}

// The physical connector in use (1-based connector_id) of lc, or nullptr.
const char *pc_in_use(int i, int lc, int cid) {
  if (cid < 1 || cid > cp_table_get_pc_count(i, lc)) return nullptr;
  return cp_table_get_pc_name(i, lc, cid - 1);
}

void publish(int i, int lc, int state) {
  std::string word;
  if (fsm2str(state, word) == 0) send_fsm(cp_table_get_lc_name(i, lc), word.c_str());
}

// Stores the connector in use after a read of item 7 and tells the plug.
void store_connector(int i, int lc, uint16_t cid) {
  auto *rt = cp_table_get_uci_rt(i);
  uci_chargingpoint_rt_connector_connector_id_set(rt, lc + 1, cid);
  int shown = cid ? cid : 0;
  if (const char *pc = pc_in_use(i, lc, shown)) send_plugged(pc, cid != 0);
  uci_chargingpoint_rt_connector_plugged_set(rt, lc + 1, cid != 0);
}

bool publishable(int state) {
  std::string w;
  return fsm2str(state, w) == 0;
}

void currents_of(int i, const uint8_t *b, int lc, int stride, double &r, double &s, double &t) {
  r = le_u32(b + 4 * (0 * stride + lc)) / 100.0;
  s = le_u32(b + 4 * (1 * stride + lc)) / 100.0;
  t = le_u32(b + 4 * (2 * stride + lc)) / 100.0;
  arrange_phases(cp_table_get_serial(i), r, s, t);
}

void forced_standby(int i, int lc, int state) {
  if (state != 1 || !uci_chargingpoint_connector_standby_get(cp_table_get_uci(i), lc + 1)) return;
  uint8_t b[MODBUS_MAP_BUF_MAX] = {14, 0};
  std::string word;
  fsm2str(state, word);
  if (map_set_misc(cp_table_get_map(i), fernscan.modbus, cp_table_get_modbus_id(i), lc, 1, b, 3, 1, 0) != 0) {
    if (!stopping())
      LOGERR("set fsm on %s error: modbus lc %d fsm %s -> %d", cp_table_get_serial(i), lc, word.c_str(), 14);
  } else {
    LOGINFO("forced standby on %s lc %d", cp_table_get_serial(i), lc);
  }
}

// Energy and power of a record: stores them, tells the connector in use and
// returns the energy difference (0 when implausible).
int32_t take_energy(int i, int lc, const status_record &r, int state, int cid) {
  auto *rt = cp_table_get_uci_rt(i);
  int32_t old_e = uci_chargingpoint_rt_connector_energy_get(rt, lc + 1);
  int32_t old_p = uci_chargingpoint_rt_connector_power_get(rt, lc + 1);
  if (old_e == r.energy && old_p == r.power) return -1;
  uint32_t delta = static_cast<uint32_t>(r.energy) - static_cast<uint32_t>(old_e);
  if (delta > 1000) {
    LOGWARN("wrong delta energy? %d = %d - %d", static_cast<int>(delta), r.energy, old_e);
    delta = 0;
  }
  uci_chargingpoint_rt_connector_energy_set(rt, lc + 1, r.energy);
  uci_chargingpoint_rt_connector_power_set(rt, lc + 1, r.power);
  if (const char *pc = pc_in_use(i, lc, cid)) {
    send_energy(pc, state == 1 ? 0 : r.energy);
    send_power(pc, state == 1 ? 0 : r.power);
  }
  if (state == 4) {
    int32_t daily = uci_chargingpoint_rt_common_daily_energy_get(rt);
    uci_chargingpoint_rt_common_daily_energy_set(rt, daily + static_cast<int32_t>(delta));
  }
  return static_cast<int32_t>(delta);
}

}  // namespace

void set_session_sink(void (*sink)(int, int, int)) { session_sink = sink; }

status_record decode_status(const uint8_t *b) {
  status_record r;
  r.energy = le_s32(b);
  r.power = le_s32(b + 4);
  for (int k = 8; k < 24 && b[k]; ++k) r.uid += static_cast<char>(b[k]);
  r.warnings = le_u32(b + 24);
  r.state = static_cast<int16_t>(le_u16(b + 28));
  return r;
}

void arrange_phases(const char *serial, double &r, double &s, double &t) {
  int digit = 0, number = 0;
  char letter[2] = {};
  bool three = !serial || sscanf(serial, "%1d%1s%2d", &digit, letter, &number) != 3 ||
               (digit == 7 && number > 1);
  if (three) {
    double x = r;
    r = s;
    s = x;
    return;
  }
  double m = r > s ? r : s;
  r = m > t ? m : t;
  s = t = 0;
}

state_class class_of(int state, bool two_connectors) {
  switch (state) {
    case 0: case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 13: case 14: case 15: case 17:
    case 19: case 20:
      return state_class::quiet;
    case 22:
      return two_connectors ? state_class::active : state_class::quiet;
    case 9: case 10:
      return state_class::faulted;
    case 4: case 11: case 12: case 16: case 21:
      return state_class::active;
    default:
      return state_class::other;
  }
}

int get_single_inputs(int i) {
  auto *rt = cp_table_get_uci_rt(i);
  const char *lcn = cp_table_get_lc_name(i, 0);
  int remembered = uci_chargingpoint_rt_connector_fsm_get(rt, 1);
  send_modbus_id(lcn, cp_table_get_modbus_id(i));
  uint8_t b[MODBUS_MAP_BUF_MAX];
  if (read_input(i, 5, b) < 0) return -1;
  status_record r = decode_status(b);
  if (r.state != remembered && r.state == 1) save_session(i, 0, 1);
  LOGINFO("energy %d power %d", r.energy, r.power);
  uci_chargingpoint_rt_connector_energy_set(rt, 1, r.energy);
  uci_chargingpoint_rt_connector_power_set(rt, 1, r.power);
  uci_chargingpoint_rt_common_uid_set(rt, r.uid.c_str());
  uci_chargingpoint_rt_connector_fsm_set(rt, 1, r.state);
  uci_chargingpoint_rt_connector_warnings_set(rt, 1, static_cast<int32_t>(r.warnings));
  int state = r.state;
  if (state == 5 && r.uid != "00000000") send_uid(lcn, r.uid.c_str());
  warnings_update(i, 0, r.warnings);
  publish(i, 0, state);
  if (read_input(i, 6, b) < 0) return -1;
  log_point_date(b);
  if (state == 4 || state == 5) {
    if (read_input(i, 7, b) < 0) return -1;
    uint16_t cid = le_u16(b);
    if (cid == 0)
      LOGWARN("wrong cid %d at charging state!", cid);
    else
      store_connector(i, 0, cid);
  }
  int cid = uci_chargingpoint_rt_connector_connector_id_get(rt, 1);
  const char *pc = pc_in_use(i, 0, cid);
  if (pc) {
    send_energy(pc, state == 1 ? 0 : r.energy);
    send_power(pc, state == 1 ? 0 : r.power);
  }
  if (read_input(i, 8, b) < 0) return -1;
  int16_t pilot = static_cast<int16_t>(le_u16(b));
  uci_chargingpoint_rt_connector_mennekes_pilot_set(rt, 1, pilot);
  if (pc) send_pilot(pc, pilot);
  if (read_input(i, 12, b) < 0) return -1;
  double cr, cs, ct;
  currents_of(i, b, 0, 1, cr, cs, ct);
  uci_chargingpoint_rt_connector_c_r_set(rt, 1, static_cast<float>(cr));
  uci_chargingpoint_rt_connector_c_s_set(rt, 1, static_cast<float>(cs));
  uci_chargingpoint_rt_connector_c_t_set(rt, 1, static_cast<float>(ct));
  if (pc) send_currents(pc, cr, cs, ct);
  if (read_input(i, 13, b) < 0) return -1;
  float credit = 0;
  memcpy(&credit, b, sizeof credit);
  uci_chargingpoint_rt_connector_credit_set(rt, 1, credit);
  if (pc) send_credit(pc, credit);
  forced_standby(i, 0, state);
  return 0;
}

int polling_single_inputs(int i) {
  auto *rt = cp_table_get_uci_rt(i);
  const char *lcn = cp_table_get_lc_name(i, 0);
  const char *sn = cp_table_get_serial(i);
  int s = uci_chargingpoint_rt_connector_fsm_get(rt, 1);
  int cid = uci_chargingpoint_rt_connector_connector_id_get(rt, 1);
  bool changed = false;
  int state = s;
  uint8_t b[MODBUS_MAP_BUF_MAX];

  switch (class_of(s, false)) {
    case state_class::quiet: {
      if (read_input(i, 4, b) < 0) return -1;
      state = le_u16(b);
      if (state == s) break;
      changed = true;
      uci_chargingpoint_rt_connector_fsm_set(rt, 1, state);
      if (state == 1) {
        uci_chargingpoint_rt_commit(rt);
        send_energy(lcn, 0);
        send_power(lcn, 0);
        send_currents(lcn, 0, 0, 0);
      } else if (state == 20) {
        if (const char *pc = pc_in_use(i, 0, cid)) send_plugged(pc, false);
        uci_chargingpoint_rt_connector_plugged_set(rt, 1, false);
      } else if (state == 4) {
        if (read_input(i, 7, b) < 0) return -1;
        store_connector(i, 0, le_u16(b));
      }
      if (publishable(state)) {
        if (state != 9 && state != 10) publish(i, 0, state);
        save_session(i, 0, state);
      }
      break;
    }
    case state_class::faulted: {
      if (read_input(i, 5, b) < 0) return -1;
      status_record r = decode_status(b);
      if (static_cast<int32_t>(r.warnings) != uci_chargingpoint_rt_connector_warnings_get(rt, 1)) {
        uci_chargingpoint_rt_connector_warnings_set(rt, 1, static_cast<int32_t>(r.warnings));
        warnings_update(i, 0, r.warnings);
      }
      if (r.state == 9 || r.state == 10) break;
      state = r.state;
      changed = true;
      uci_chargingpoint_rt_connector_fsm_set(rt, 1, state);
      publish(i, 0, state);
      break;
    }
    case state_class::active: {
      if (read_input(i, 5, b) < 0) return -1;
      status_record r = decode_status(b);
      if (static_cast<int32_t>(r.warnings) != uci_chargingpoint_rt_connector_warnings_get(rt, 1)) {
        uci_chargingpoint_rt_connector_warnings_set(rt, 1, static_cast<int32_t>(r.warnings));
        warnings_update(i, 0, r.warnings);
        publish(i, 0, r.state);
      }
      if (r.state != s) {
        state = r.state;
        changed = true;
        uci_chargingpoint_rt_connector_fsm_set(rt, 1, state);
        if (publishable(state)) {
          if (state == 5) {
            if (r.uid == "00000000") {
              if (const char *pc = pc_in_use(i, 0, cid)) send_plugged(pc, false);
              uci_chargingpoint_rt_connector_plugged_set(rt, 1, false);
            } else {
              send_uid(lcn, r.uid.c_str());
            }
          }
          publish(i, 0, state);
        }
      }
      if (take_energy(i, 0, r, state, cid) >= 0 && pc_in_use(i, 0, cid)) send_power(sn, r.power);
      double now = steady_seconds();
      if (now - pilot_stamp[i] > 2) {
        if (read_input(i, 8, b) < 0) return -1;
        int16_t pilot = static_cast<int16_t>(le_u16(b));
        if (pilot < 14 && pilot != uci_chargingpoint_rt_connector_mennekes_pilot_get(rt, 1)) {
          uci_chargingpoint_rt_connector_mennekes_pilot_set(rt, 1, pilot);
          if (const char *pc = pc_in_use(i, 0, cid)) send_pilot(pc, pilot);
        }
        pilot_stamp[i] = now;
      }
      if (now - current_stamp[i] >= 2) {
        if (read_input(i, 12, b) < 0) return -1;
        double cr, cs, ct;
        currents_of(i, b, 0, 1, cr, cs, ct);
        float fr = static_cast<float>(cr), fs = static_cast<float>(cs), ft = static_cast<float>(ct);
        if (fr != uci_chargingpoint_rt_connector_c_r_get(rt, 1) || fs != uci_chargingpoint_rt_connector_c_s_get(rt, 1) ||
            ft != uci_chargingpoint_rt_connector_c_t_get(rt, 1)) {
          uci_chargingpoint_rt_connector_c_r_set(rt, 1, fr);
          uci_chargingpoint_rt_connector_c_s_set(rt, 1, fs);
          uci_chargingpoint_rt_connector_c_t_set(rt, 1, ft);
          if (const char *pc = pc_in_use(i, 0, cid)) send_currents(pc, cr, cs, ct);
        }
        current_stamp[i] = now;
      }
      break;
    }
    case state_class::other:
      changed = true;
      break;
  }

  if (!changed) return 0;
  if (state == 2 || state == 5) {
    if (read_input(i, 2, b) < 0) return -1;
    std::string uid;
    for (int k = 0; k < 16 && b[k]; ++k) uid += static_cast<char>(b[k]);
    uci_chargingpoint_rt_common_uid_set(rt, uid.c_str());
    send_uid(lcn, uid.c_str());
    if (state == 2) uci_chargingpoint_connector_uid_session_set(cp_table_get_uci(i), 1, uid.c_str());
  } else if (state == 4 || state == 21) {
    if (read_input(i, 7, b) < 0) return -1;
    store_connector(i, 0, le_u16(b));
  } else if (state == 1) {
    uci_chargingpoint_rt_connector_energy_set(rt, 1, 0);
    uci_chargingpoint_rt_connector_power_set(rt, 1, 0);
  }
  return 0;
}

}  // namespace fernscan

namespace fernscan {

namespace {

bool none_uid(const std::string &uid) {
  return uid == "00000000" || (!uid.empty() && static_cast<uint8_t>(uid[0]) >= 0x80);
}

// The pilot of a 7K connector is shown on its type-2 socket.
const char *pilot_pc(int i, int lc) { return cp_table_get_pc_name(i, lc, 1); }

// A state-5 record without a card: the plug went out. Without a known
// connector the plug and state sequence is replayed for the one in use.
int binna_plugout(int i, int lc) {
  auto *rt = cp_table_get_uci_rt(i);
  int cid = uci_chargingpoint_rt_connector_connector_id_get(rt, lc + 1);
  const char *lcn = cp_table_get_lc_name(i, lc);
  if (cid == 0) {
    LOGWARN("wrong pcid at auth plugout!");
    uint8_t b[MODBUS_MAP_BUF_MAX];
    if (read_input(i, 7, b) < 0) return -1;
    cid = le_u16(b + 2 * lc);
    uci_chargingpoint_rt_connector_connector_id_set(rt, lc + 1, static_cast<uint16_t>(cid));
    const char *pc = pc_in_use(i, lc, cid);
    if (pc) send_plugged(pc, true);
    send_fsm(lcn, "charging");
    if (pc) send_plugged(pc, false);
    send_fsm(lcn, "auth plugout");
  } else if (const char *pc = pc_in_use(i, lc, cid)) {
    send_plugged(pc, false);
  }
  uci_chargingpoint_rt_connector_plugged_set(rt, lc + 1, false);
  return 0;
}

// Item 7 of both connectors: stores each changed one and tells its plug.
int binna_connectors(int i) {
  auto *rt = cp_table_get_uci_rt(i);
  uint8_t b[MODBUS_MAP_BUF_MAX];
  if (read_input(i, 7, b) < 0) return -1;
  for (int lc = 0; lc < 2; ++lc) {
    uint16_t cid = le_u16(b + 2 * lc);
    uint16_t old = uci_chargingpoint_rt_connector_connector_id_get(rt, lc + 1);
    if (cid == old) continue;
    uci_chargingpoint_rt_connector_connector_id_set(rt, lc + 1, cid);
    // A connector that went to none is named by the one it was.
    if (const char *pc = pc_in_use(i, lc, cid ? cid : old)) send_plugged(pc, cid != 0);
    uci_chargingpoint_rt_connector_plugged_set(rt, lc + 1, cid != 0);
  }
  return 0;
}

// Warnings and state of one connector's record (steps of the active and
// faulted-pair reads). changed is set when the state changed.
int binna_record(int i, int lc, const status_record &r, int s, bool &changed) {
  auto *rt = cp_table_get_uci_rt(i);
  if (static_cast<int32_t>(r.warnings) != uci_chargingpoint_rt_connector_warnings_get(rt, lc + 1)) {
    uci_chargingpoint_rt_connector_warnings_set(rt, lc + 1, static_cast<int32_t>(r.warnings));
    warnings_update(i, lc, r.warnings);
    publish(i, lc, r.state);
    save_session(i, lc, r.state);
  }
  if (r.state == s) return 0;
  changed = true;
  uci_chargingpoint_rt_connector_fsm_set(rt, lc + 1, r.state);
  if (!publishable(r.state)) return 0;
  if (r.state == 5) {
    if (none_uid(r.uid)) {
      if (binna_plugout(i, lc) < 0) return -1;
    } else {
      send_uid(cp_table_get_lc_name(i, lc), r.uid.c_str());
    }
  } else if (r.state == 4) {
    if (binna_connectors(i) < 0) return -1;
  }
  publish(i, lc, r.state);
  save_session(i, lc, r.state);
  return 0;
}

}  // namespace

int get_binna_inputs(int i) {
  auto *rt = cp_table_get_uci_rt(i);
  const char *sn = cp_table_get_serial(i);
  int remembered[2] = {uci_chargingpoint_rt_connector_fsm_get(rt, 1), uci_chargingpoint_rt_connector_fsm_get(rt, 2)};
  send_modbus_id(sn, cp_table_get_modbus_id(i));
  uint8_t b[MODBUS_MAP_BUF_MAX];
  if (read_input(i, 7, b) < 0) return -1;
  uint16_t cid[2] = {le_u16(b), le_u16(b + 2)};
  for (int lc = 0; lc < 2; ++lc) uci_chargingpoint_rt_connector_connector_id_set(rt, lc + 1, cid[lc]);
  if (read_input(i, 5, b) < 0) return -1;
  status_record r[2] = {decode_status(b), decode_status(b + 30)};
  for (int lc = 0; lc < 2; ++lc) {
    if (r[lc].state != remembered[lc] && r[lc].state == 1) save_session(i, lc, 1);
    uci_chargingpoint_rt_connector_energy_set(rt, lc + 1, r[lc].energy);
    uci_chargingpoint_rt_connector_power_set(rt, lc + 1, r[lc].power);
    uci_chargingpoint_rt_connector_fsm_set(rt, lc + 1, r[lc].state);
    uci_chargingpoint_rt_connector_warnings_set(rt, lc + 1, static_cast<int32_t>(r[lc].warnings));
  }
  uci_chargingpoint_rt_common_uid_set(rt, r[0].uid.c_str());
  for (int lc = 0; lc < 2; ++lc) {
    if (const char *pc = pc_in_use(i, lc, cid[lc])) {
      send_energy(pc, remembered[lc] == 1 ? 0 : r[lc].energy);
      send_power(pc, remembered[lc] == 1 ? 0 : r[lc].power);
    }
    if (r[lc].state == 5) {
      if (none_uid(r[lc].uid)) {
        if (const char *pc = pc_in_use(i, lc, cid[lc])) send_plugged(pc, false);
        uci_chargingpoint_rt_connector_plugged_set(rt, lc + 1, false);
      } else {
        send_uid(cp_table_get_lc_name(i, lc), r[lc].uid.c_str());
      }
    }
    forced_standby(i, lc, r[lc].state);
    warnings_update(i, lc, r[lc].warnings);
    publish(i, lc, r[lc].state);
  }
  if (read_input(i, 6, b) < 0) return -1;
  log_point_date(b);
  for (int lc = 0; lc < 2; ++lc) uci_chargingpoint_rt_connector_plugged_set(rt, lc + 1, cid[lc] != 0);
  if (read_input(i, 8, b) < 0) return -1;
  for (int lc = 0; lc < 2; ++lc) {
    int16_t pilot = static_cast<int16_t>(le_u16(b + 2 * lc));
    if (pilot < 13) {
      uci_chargingpoint_rt_connector_mennekes_pilot_set(rt, lc + 1, pilot);
      send_pilot(pilot_pc(i, lc), pilot);
    }
  }
  if (read_input(i, 12, b) < 0) return -1;
  for (int lc = 0; lc < 2; ++lc) {
    double cr, cs, ct;
    currents_of(i, b, lc, 2, cr, cs, ct);
    uci_chargingpoint_rt_connector_c_r_set(rt, lc + 1, static_cast<float>(cr));
    uci_chargingpoint_rt_connector_c_s_set(rt, lc + 1, static_cast<float>(cs));
    uci_chargingpoint_rt_connector_c_t_set(rt, lc + 1, static_cast<float>(ct));
    if (const char *pc = pc_in_use(i, lc, cid[lc])) send_currents(pc, cr, cs, ct);
  }
  for (int lc = 0; lc < 2; ++lc) {
    uint8_t c[MODBUS_MAP_BUF_MAX] = {};
    if (map_get_misc(cp_table_get_map(i), fernscan.modbus, cp_table_get_modbus_id(i), lc, 5, c, 2, 0, 10000) < 0)
      return -1;
    float credit = 0;
    memcpy(&credit, c, sizeof credit);
    uci_chargingpoint_rt_connector_credit_set(rt, lc + 1, credit);
    if (const char *pc = pc_in_use(i, lc, cid[lc])) send_credit(pc, credit);
  }
  return 0;
}

int polling_binna_inputs(int i) {
  auto *rt = cp_table_get_uci_rt(i);
  const char *sn = cp_table_get_serial(i);
  int s[2] = {uci_chargingpoint_rt_connector_fsm_get(rt, 1), uci_chargingpoint_rt_connector_fsm_get(rt, 2)};
  state_class k[2] = {class_of(s[0], true), class_of(s[1], true)};
  bool changed[2] = {false, false};
  bool mixed = false;
  uint8_t b[MODBUS_MAP_BUF_MAX];

  if (k[0] == state_class::quiet && k[1] == state_class::quiet) {
    if (read_input(i, 4, b) < 0) return -1;
    for (int lc = 0; lc < 2; ++lc) {
      int state = le_u16(b + 2 * lc);
      if (state == s[lc]) continue;
      changed[lc] = true;
      if (state == 1) {
        uci_chargingpoint_rt_commit(rt);
        const char *lcn = cp_table_get_lc_name(i, lc);
        send_energy(lcn, 0);
        send_power(lcn, 0);
        send_currents(lcn, 0, 0, 0);
      }
      uci_chargingpoint_rt_connector_fsm_set(rt, lc + 1, state);
      if (!publishable(state)) continue;
      if (state == 5) {
        LOGINFO("auth plugout without polling uid!");
        continue;
      }
      if (state == 4 && binna_connectors(i) < 0) return -1;
      if (state != 9 && state != 10) publish(i, lc, state);
      save_session(i, lc, state);
    }
  } else if (k[0] == state_class::faulted && k[1] == state_class::faulted) {
    if (read_input(i, 5, b) < 0) return -1;
    for (int lc = 0; lc < 2; ++lc) {
      status_record r = decode_status(b + 30 * lc);
      if (static_cast<int32_t>(r.warnings) != uci_chargingpoint_rt_connector_warnings_get(rt, lc + 1)) {
        uci_chargingpoint_rt_connector_warnings_set(rt, lc + 1, static_cast<int32_t>(r.warnings));
        warnings_update(i, lc, r.warnings);
      }
      if (r.state == s[lc]) continue;
      changed[lc] = true;
      uci_chargingpoint_rt_connector_fsm_set(rt, lc + 1, r.state);
      if (publishable(r.state)) {
        publish(i, lc, r.state);
        save_session(i, lc, r.state);
      }
    }
  } else if (k[0] == state_class::active || k[1] == state_class::active) {
    if (read_input(i, 5, b) < 0) return -1;
    int32_t total_power = 0;
    bool power_changed = false;
    for (int lc = 0; lc < 2; ++lc) {
      status_record r = decode_status(b + 30 * lc);
      if (binna_record(i, lc, r, s[lc], changed[lc]) < 0) return -1;
      int state = changed[lc] ? r.state : s[lc];
      int cid = uci_chargingpoint_rt_connector_connector_id_get(rt, lc + 1);
      if (take_energy(i, lc, r, state, cid) >= 0) power_changed = true;
      total_power += r.power;
    }
    if (power_changed) send_power(sn, total_power);
    double now = steady_seconds();
    if (now - pilot_stamp[i] > 2) {
      if (read_input(i, 8, b) < 0) return -1;
      for (int lc = 0; lc < 2; ++lc) {
        int16_t pilot = static_cast<int16_t>(le_u16(b + 2 * lc));
        if (pilot < 14 && pilot != uci_chargingpoint_rt_connector_mennekes_pilot_get(rt, lc + 1)) {
          uci_chargingpoint_rt_connector_mennekes_pilot_set(rt, lc + 1, pilot);
          send_pilot(pilot_pc(i, lc), pilot);
        }
      }
      pilot_stamp[i] = now;
    }
    if (now - current_stamp[i] >= 2) {
      if (read_input(i, 12, b) < 0) return -1;
      for (int lc = 0; lc < 2; ++lc) {
        double cr, cs, ct;
        currents_of(i, b, lc, 2, cr, cs, ct);
        float fr = static_cast<float>(cr), fs = static_cast<float>(cs), ft = static_cast<float>(ct);
        if (fr == uci_chargingpoint_rt_connector_c_r_get(rt, lc + 1) &&
            fs == uci_chargingpoint_rt_connector_c_s_get(rt, lc + 1) &&
            ft == uci_chargingpoint_rt_connector_c_t_get(rt, lc + 1))
          continue;
        uci_chargingpoint_rt_connector_c_r_set(rt, lc + 1, fr);
        uci_chargingpoint_rt_connector_c_s_set(rt, lc + 1, fs);
        uci_chargingpoint_rt_connector_c_t_set(rt, lc + 1, ft);
        int cid = uci_chargingpoint_rt_connector_connector_id_get(rt, lc + 1);
        if (const char *pc = pc_in_use(i, lc, cid)) send_currents(pc, cr, cs, ct);
      }
      current_stamp[i] = now;
    }
  } else {
    mixed = true;
    changed[0] = changed[1] = true;
  }

  int now_state[2] = {uci_chargingpoint_rt_connector_fsm_get(rt, 1), uci_chargingpoint_rt_connector_fsm_get(rt, 2)};
  auto uid_state = [](int st) { return st == 2 || st == 5; };
  if ((changed[0] && uid_state(now_state[0])) || (changed[1] && uid_state(now_state[1]))) {
    if (read_input(i, 2, b) < 0) return -1;
    std::string uid;
    for (int n = 0; n < 16 && b[n]; ++n) uid += static_cast<char>(b[n]);
    uci_chargingpoint_rt_common_uid_set(rt, uid.c_str());
    int target = uid_state(now_state[1]) ? 1 : 0;
    LOGINFO("fsm %d-%d uid %s", now_state[0], now_state[1], uid_for_log(uid).c_str());
    if (now_state[target] == 5 && none_uid(uid)) {
      if (binna_plugout(i, target) < 0) return -1;
    } else {
      send_uid(cp_table_get_lc_name(i, target), uid.c_str());
      if (now_state[target] == 2)
        uci_chargingpoint_connector_uid_session_set(cp_table_get_uci(i), target + 1, uid.c_str());
    }
  }
  auto plug_state = [](int st) { return st == 3 || st == 6 || st == 20; };
  auto moved_state = [](int st) { return st == 1 || st == 4 || st == 21; };
  if (plug_state(now_state[0]) || plug_state(now_state[1]) || (changed[0] && moved_state(now_state[0])) ||
      (changed[1] && moved_state(now_state[1]))) {
    if (binna_connectors(i) < 0) return -1;
  }
  if (mixed && (k[0] == state_class::faulted || k[1] == state_class::faulted)) {
    if (read_input(i, 5, b) < 0) return -1;
    for (int lc = 0; lc < 2; ++lc) {
      bool c = false;
      if (binna_record(i, lc, decode_status(b + 30 * lc), s[lc], c) < 0) return -1;
    }
  }
  for (int lc = 0; lc < 2; ++lc) {
    if (changed[lc] && uci_chargingpoint_rt_connector_fsm_get(rt, lc + 1) == 1) {
      uci_chargingpoint_rt_connector_energy_set(rt, lc + 1, 0);
      uci_chargingpoint_rt_connector_power_set(rt, lc + 1, 0);
    }
  }
  return 0;
}

int get_inputs(int i) {
  if (cp_table_get_modbus_id(i) <= 0) return 0;
  return cp_table_get_lc_count(i) == 2 ? get_binna_inputs(i) : get_single_inputs(i);
}

int polling_inputs(int i) {
  if (cp_table_get_modbus_id(i) <= 0) return 0;
  return cp_table_get_lc_count(i) == 2 ? polling_binna_inputs(i) : polling_single_inputs(i);
}

}  // namespace fernscan
