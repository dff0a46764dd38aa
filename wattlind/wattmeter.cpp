#include "wattmeter.h"

#include <unistd.h>

#include <cstdio>

#include "bus.h"
#include "drivers.h"
#include "ocmf.h"
#include "log.h"
#include "root.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "warnings_table.h"
#include "wattlind_fsm.h"
#include "wattlind_ubus.h"

namespace {

struct type_row {
  int code;
  const char *name;
  int ac_meter;
  int signing;
  int next;
  const wattmeter_ops *ops;
};

const type_row kTypes[] = {
    {1, "ISKRA WM3M4C", 1, 1, 111, &iskra_wm3m4c_ops},
    {2, "LEM DCBM 400/600", 0, 0, 31, &lem_dcbm_400_600_ops},
    {24, "CARLO GAVAZZI EM24", 1, 0, 330, &carlo_gavazzi_em3XX_ops},
    {31, "SOCOMEC C31", 0, 0, 41, &socomec_c_31_ops},
    {41, "CIRCUTOR D41", 0, 0, 2, &circutor_d_41_ops},
    {111, "CARLO GAVAZZI EM111", 1, 0, 24, &carlo_gavazzi_em111_ops},
    {330, "CARLO GAVAZZI EM300 SERIES", 1, 0, 530, &carlo_gavazzi_em3XX_ops},
    {511, "CARLO GAVAZZI EM511", 1, 0, 1, &carlo_gavazzi_em511_ops},
    {530, "CARLO GAVAZZI EM530", 1, 0, 540, &carlo_gavazzi_em530_em540_ops},
    {540, "CARLO GAVAZZI EM540", 1, 0, 511, &carlo_gavazzi_em530_em540_ops},
};

const type_row *find_type(int code) {
  for (const auto &t : kTypes)
    if (t.code == code) return &t;
  return nullptr;
}

wattmeter_slot *slot_at(int idx) {
  if (idx < 0 || idx >= kWattmeterSlots) return nullptr;
  return &wattlind.wattmeters[static_cast<size_t>(idx)];
}

const char *kCommWarning = "33 - powermeter comm error";

}  // namespace

void wattmeter_reset_slots() {
  for (auto &s : wattlind.wattmeters) {
    s.integration_timer.cancel();
    s.integration_timer.cb = nullptr;
    s.uci_index = s.type = s.ac_meter = s.modbus_id = s.retries = 0;
    s.name.clear();
    s.last_integration = s.last_publish = {};
    s.self = nullptr;
    s.start_order = s.stop_order = s.signing = 0;
    s.ops = {};
  }
}

int wattmeter_next_type(int code) {
  const type_row *t = find_type(code);
  return t ? t->next : 999;
}

const char *wattmeter_model_name(int code) {
  const type_row *t = find_type(code);
  return t ? t->name : "unknown";
}

bool wattmeter_type_known(int code) { return find_type(code) != nullptr; }

void wattmeter_set_driver(int idx, int type) {
  wattmeter_slot *s = slot_at(idx);
  if (!s) return;
  s->type = type;
  const type_row *t = find_type(type);
  if (!t) return;
  s->ac_meter = t->ac_meter;
  s->signing = static_cast<uint8_t>(t->signing);
  s->ops = *t->ops;
}

void wattmeter_try_next_type(int idx) {
  wattmeter_slot *s = slot_at(idx);
  if (s) wattmeter_set_driver(idx, wattmeter_next_type(s->type));
}

int wattmeter_new(const std::string &hostname, const char *connector, int modbus_id, int default_type) {
  int idx = uci_wattlind_powermeter_add(connector);
  if (idx < 0 || idx >= kWattmeterSlots) {
    LOGERR("meter %s refused: no free slot", connector ? connector : "");
    return -1;
  }
  if (uci_wattlind_rt_powermeter_add(connector) != idx)
    LOGERR("run-time record of meter %s out of step", connector);
  int type = default_type;
  int stored = uci_wattlind_powermeter_powermeter_type_get(idx);
  if (stored != 0) {
    if (wattmeter_type_known(stored))
      type = stored;
    else
      LOGERR("stored powermeter_type %d of %s is no known type: ignored", stored, connector);
  }
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  s.uci_index = idx;
  s.modbus_id = modbus_id;
  s.name = connector;
  s.retries = 0;
  s.start_order = s.stop_order = 0;
  s.self = &s;
  wattmeter_set_driver(idx, type);
  uci_wattlind_powermeter_modbus_id_set(idx, modbus_id);
  uci_wattlind_powermeter_powermeter_type_set(idx, type);
  std::string publisher = hostname + "." + connector;
  uci_wattlind_powermeter_publisher_set(idx, publisher.c_str());
  if (wattlind.ubus) ubus_wattlind_register_meter_events(*wattlind.ubus, publisher);
  LOGNOTICE("New: sn %s uci_index %i, modbus_id %i", publisher.c_str(), idx, modbus_id);
  return idx;
}

int wattmeter_index_by_publisher(const char *connector) {
  if (!connector) return -1;
  for (int i = 0; i < kWattmeterSlots; ++i)
    if (wattlind.wattmeters[static_cast<size_t>(i)].name == connector) return i;
  return -1;
}

int wattmeter_uci_index_by_connector(const char *connector) {
  int i = wattmeter_index_by_publisher(connector);
  return i < 0 ? -1 : wattlind.wattmeters[static_cast<size_t>(i)].uci_index;
}

int wattmeter_restart_signing(wattmeter_slot *slot) {
  if (!slot || !slot->ops.restart_dig_signing) return 0;
  ocmf_params p = ocmf_session_params();
  wattlind_select(slot->modbus_id);
  return slot->ops.restart_dig_signing(p);
}

int wattmeter_send_signing_start(wattmeter_slot *slot) {
  if (!slot || !slot->ops.send_dig_signing_start_data) return 0;
  ocmf_params p = ocmf_session_params();
  wattlind_select(slot->modbus_id);
  return slot->ops.send_dig_signing_start_data(p);
}

int wattmeter_get_energy(wattmeter_slot *slot, uint32_t *energy) {
  if (!slot || !slot->ops.get_energy) return 0;
  wattlind_select(slot->modbus_id);
  return slot->ops.get_energy(energy);
}

void wattmeter_reset_signature_data(int idx) {
  uci_wattlind_rt_powermeter_signature_set(idx, "");
  uci_wattlind_rt_powermeter_json_dataset_set(idx, "");
  char path[64];
  snprintf(path, sizeof path, "/tmp/ocmf_%i.json", idx);
  ::unlink(station::path(path).c_str());
}

void wattmeter_send_all_info() {
  int count = uci_wattlind_internal_powermeters_get();
  for (int i = 0; i < count && i < kWattlindMaxMeters; ++i)
    ubus_send_powermeter_info_event(uci_wattlind_powermeter_publisher_get(i), i);
}

void check_start_stop_orders() {
  int count = uci_wattlind_internal_powermeters_get();
  for (int i = 0; i < count && i < kWattmeterSlots; ++i) {
    wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(i)];
    if (s.stop_order) {
      s.stop_order = 0;
      uci_wattlind_rt_internal_stop_energy_set(static_cast<uint8_t>(s.uci_index));
      LOGINFO("%s index %i STOP_ENERGY_SESSION", s.name.c_str(), s.uci_index);
      wattlind_fsm_post_stop_energy_session();
      return;
    }
    if (s.start_order) {
      s.start_order = 0;
      uci_wattlind_rt_internal_start_energy_set(static_cast<uint8_t>(s.uci_index));
      LOGINFO("%s index %i START_ENERGY_SESSION", s.name.c_str(), s.uci_index);
      wattlind_fsm_post_start_energy_session();
      return;
    }
  }
}

std::string wattmeter_comm_issue(int idx) {
  wattmeter_slot *s = slot_at(idx);
  return "powermeter comm error " + (s ? s->name : std::string());
}

void wattmeter_raise_comm_warning(int idx) {
  wattmeter_slot *s = slot_at(idx);
  if (!s) return;
  warnings_add(wattmeter_comm_issue(idx).c_str(), s->name.c_str());
  ubus_send_warning_event(uci_wattlind_powermeter_publisher_get(idx), kCommWarning, true);
}

void wattmeter_clear_comm_warning(int idx) {
  ubus_send_warning_event(uci_wattlind_powermeter_publisher_get(idx), kCommWarning, false);
}

bool wattmeter_has_comm_warning(int idx) {
  wattmeter_slot *s = slot_at(idx);
  return s && warnings_find(wattmeter_comm_issue(idx).c_str(), s->name.c_str()) != nullptr;
}
