// Energy sessions: the start and stop events of the charge controller and
// the replay of orders that arrive outside polling_powermeter.
#include "bus.h"
#include "log.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "util.h"
#include "wattlind.h"
#include "wattlind_fsm.h"
#include "wattlindfsm.h"
#include "ocmf.h"
#include "wattlind_ubus.h"
#include "wattmeter.h"

namespace wattlindfsm_ns {

// True when a session signal waits in the machine's queue: a second event
// then becomes an order, so that neither meter's session is lost.
static bool session_signal_queued() {
  const hsm::Queue &q = wattlindfsm.queue;
  for (size_t i = 0; i < q.count; ++i) {
    const hsm::Event *e = q.ring[(q.head + i) % q.size()];
    if (e == &event_START_ENERGY_SESSION || e == &event_STOP_ENERGY_SESSION) return true;
  }
  return false;
}

// The card in logs: its last four characters only, below debug level.
static std::string shown_uid(const std::string &uid) {
  if (log_get_level() >= LOG_LEVEL_DEBUG || uid.size() <= 4) return uid;
  return "..." + uid.substr(uid.size() - 4);
}

int meter_of_event(const std::string &event) {
  std::string serial, connector;
  if (split_event_object_name(event, serial, connector) != 0) return -1;
  return wattmeter_index_by_publisher(connector.c_str());
}

}  // namespace wattlindfsm_ns

using namespace wattlindfsm_ns;

void start_energy_session_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s, type %s", __func__, event.c_str());
  auto uid = msg.find("tag_uid");
  if (uid && uid->type == bus::STRING) {
    std::string tag(uid->str());
    LOGINFO("tag_uid %s", shown_uid(tag).c_str());
    uci_wattlind_rt_internal_tag_uid_set(tag.c_str());
  } else {
    LOGWARN("Error, tag_uid not found");
  }
  int idx = meter_of_event(event);
  if (idx < 0) return;
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  if (!wattlind_fsm_in_polling() || session_signal_queued()) {
    LOGINFO("NOTICE, we are not in polling state!");
    s.start_order = 1;
    return;
  }
  uci_wattlind_rt_internal_start_energy_set(static_cast<uint8_t>(idx));
  LOGINFO("%s, lconn %s index %i", __func__, s.name.c_str(), idx);
  wattlind_fsm_post_start_energy_session();
}

void stop_energy_session_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  LOGINFO("%s, type %s", __func__, event.c_str());
  int idx = meter_of_event(event);
  if (idx < 0) return;
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  if (!wattlind_fsm_in_polling() || session_signal_queued()) {
    LOGINFO("NOTICE, we are not in polling state!");
    s.stop_order = 1;
    return;
  }
  uci_wattlind_rt_internal_stop_energy_set(static_cast<uint8_t>(idx));
  LOGINFO("%s, lconn %s index %i", __func__, s.name.c_str(), idx);
  wattlind_fsm_post_stop_energy_session();
}

void get_digital_signature_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  std::string serial, connector;
  if (split_event_object_name(event, serial, connector) != 0) {
    LOGERR("ERROR: Unknown type %s", event.c_str());
    return;
  }
  int idx = wattmeter_index_by_publisher(connector.c_str());
  LOGINFO("%s, type %s uci section %i", __func__, event.c_str(), idx);
  if (idx < 0) return;
  wattmeter_slot &s = wattlind.wattmeters[static_cast<size_t>(idx)];
  if (!s.signing) return;
  uint32_t now = 0;
  int32_t energy = uci_wattlind_rt_powermeter_energy_get(idx);
  // A failed read keeps the last energy rather than publishing 0 - offset.
  if (wattmeter_get_energy(&s, &now)) energy = static_cast<int32_t>(now);
  int32_t offset = uci_wattlind_powermeter_energy_offset_get(idx);
  int32_t computed = sat32(int64_t{float_to_i32(uci_wattlind_rt_powermeter_computed_energy_get(idx))} - offset);
  std::string pub = uci_wattlind_powermeter_publisher_get(idx);
  ubus_send_energy_event(pub, sat32(int64_t{energy} - offset), computed < 0 ? 0 : computed, 0);
  ubus_send_digital_signature_event(pub,
                                    ocmf_compose(uci_wattlind_rt_powermeter_json_dataset_get(idx),
                                                 uci_wattlind_rt_powermeter_signature_get(idx)),
                                    uci_wattlind_rt_powermeter_public_key_get(idx));
}
