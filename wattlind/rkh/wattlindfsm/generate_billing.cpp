#include <cerrno>
#include <cstdio>

#include "log.h"
#include "ocmf.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "util.h"
#include "wattlind.h"
#include "wattlind_ubus.h"
#include "wattlindfsm.h"
#include "wattmeter.h"

namespace wattlindfsm_ns {

static int billing_meter() { return uci_wattlind_rt_internal_stop_energy_get(); }

static wattmeter_slot *billing_slot() {
  int idx = billing_meter();
  return idx < kWattmeterSlots ? &wattlind.wattmeters[static_cast<size_t>(idx)] : nullptr;
}

// One attempt of a billing step: `op` gives the operation's result; success
// posts `done`, a failure is retried `retries` times 500 ms apart, then
// warning 33 and BILLING_WARNING.
static void billing_attempt(loop::Timeout &t, uint16_t retries, bool success, const hsm::Event &done) {
  auto &fsm = wattlindfsm;
  if (success) {
    fsm.session_num_try = 0;
    post(done);
    return;
  }
  if (fsm.session_num_try < retries) {
    ++fsm.session_num_try;
    t.set(500);
    return;
  }
  LOGINFO("errno %i %s", errno, wattlind_modbus_error());
  wattmeter_raise_comm_warning(billing_meter());
  fsm.session_num_try = 0;
  post(event_BILLING_WARNING);
}

static void start_steps(hsm::Machine &m, void (*cb)(loop::Timeout &)) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  fsm.session_num_try = 0;
  fsm.session_timer.cb = cb;
  fsm.session_timer.set(1);
}

static void stop_steps(hsm::Machine &m) { static_cast<WattlindFsm &>(m).session_timer.cancel(); }

// ---- generate_billing ----

static void entry_generate_billing(hsm::Machine &) { LOGINFO("%s", __func__); }
static void exit_generate_billing(hsm::Machine &) { uci_wattlind_rt_commit(); }

static constexpr hsm::Row generate_billing_rows[] = {
    {BILLING_WARNING, hsm::always, hsm::no_action, &polling_powermeter},
};

constinit const hsm::State generate_billing = {
    .name = "generate_billing",
    .kind = hsm::Kind::composite,
    .parent = &check_warnings,
    .initial = &stop_measurement,
    .entry = entry_generate_billing,
    .exit = exit_generate_billing,
    .rows = generate_billing_rows,
};

// ---- stop_measurement ----

static void generate_billing_timeout_cb(loop::Timeout &t) {
  wattmeter_slot *s = billing_slot();
  int ret = 0;
  if (s && s->ops.stop_measurement) {
    wattlind_select(s->modbus_id);
    ret = s->ops.stop_measurement();
  }
  billing_attempt(t, 3, ret != 0, event_MEASUREMENT_STOPPED);
}

static void entry_stop_measurement(hsm::Machine &m) {
  // A meter that does not answer is not billed.
  if (wattmeter_has_comm_warning(billing_meter())) {
    post(event_CONTINUE_POLLING);
    return;
  }
  start_steps(m, generate_billing_timeout_cb);
}

static constexpr hsm::Row stop_measurement_rows[] = {
    {CONTINUE_POLLING, hsm::always, hsm::no_action, &polling_powermeter},
    {MEASUREMENT_STOPPED, hsm::always, hsm::no_action, &get_billing},
};

constinit const hsm::State stop_measurement = {
    .name = "stop_measurement",
    .parent = &generate_billing,
    .entry = entry_stop_measurement,
    .exit = stop_steps,
    .rows = stop_measurement_rows,
};

// ---- get_billing ----

static void get_billing_timeout_cb(loop::Timeout &t) {
  wattmeter_slot *s = billing_slot();
  std::string dataset;
  int ret = 0;
  if (s && s->ops.get_billing_data) {
    wattlind_select(s->modbus_id);
    ret = s->ops.get_billing_data(dataset);
  }
  if (ret > 0) {
    LOGINFO("%s", dataset.c_str());
    uci_wattlind_rt_powermeter_json_dataset_set(billing_meter(), dataset.c_str());
  }
  billing_attempt(t, 5, ret > 0, event_DATA_RECEIVED);
}

static void entry_get_billing(hsm::Machine &m) { start_steps(m, get_billing_timeout_cb); }

static constexpr hsm::Row get_billing_rows[] = {
    {DATA_RECEIVED, hsm::always, hsm::no_action, &get_signature},
};

constinit const hsm::State get_billing = {
    .name = "get_billing",
    .parent = &generate_billing,
    .entry = entry_get_billing,
    .exit = stop_steps,
    .rows = get_billing_rows,
};

// ---- get_signature ----

static void get_signature_timeout_cb(loop::Timeout &t) {
  wattmeter_slot *s = billing_slot();
  std::vector<uint8_t> sig;
  int ret = 0;
  if (s && s->ops.get_signature_data) {
    wattlind_select(s->modbus_id);
    ret = s->ops.get_signature_data(sig);
  }
  if (ret != 0) {
    hexdump(sig.data(), sig.size());
    uci_wattlind_rt_powermeter_signature_set(billing_meter(), charBuffer2hexString(sig.data(), sig.size()).c_str());
  }
  billing_attempt(t, 3, ret != 0, event_DATA_RECEIVED);
}

static void entry_get_signature(hsm::Machine &m) { start_steps(m, get_signature_timeout_cb); }

static constexpr hsm::Row get_signature_rows[] = {
    {DATA_RECEIVED, hsm::always, hsm::no_action, &get_sig_public_key},
};

constinit const hsm::State get_signature = {
    .name = "get_signature",
    .parent = &generate_billing,
    .entry = entry_get_signature,
    .exit = stop_steps,
    .rows = get_signature_rows,
};

// ---- get_sig_public_key ----

static void get_sig_public_key_timeout_cb(loop::Timeout &t) {
  wattmeter_slot *s = billing_slot();
  std::vector<uint8_t> key;
  int ret = 0;
  if (s && s->ops.get_public_key) {
    wattlind_select(s->modbus_id);
    ret = s->ops.get_public_key(key);
  }
  if (ret > 0) store_public_key(billing_meter(), key);
  billing_attempt(t, 5, ret > 0, event_DATA_RECEIVED);
}

static void entry_get_sig_public_key(hsm::Machine &m) { start_steps(m, get_sig_public_key_timeout_cb); }

static constexpr hsm::Row get_sig_public_key_rows[] = {
    {DATA_RECEIVED, hsm::always, hsm::no_action, &send_billing},
};

constinit const hsm::State get_sig_public_key = {
    .name = "get_sig_public_key",
    .parent = &generate_billing,
    .entry = entry_get_sig_public_key,
    .exit = stop_steps,
    .rows = get_sig_public_key_rows,
};

// ---- send_billing ----

static void entry_send_billing(hsm::Machine &) {
  int idx = billing_meter();
  std::string dataset = uci_wattlind_rt_powermeter_json_dataset_get(idx);
  std::string signature = uci_wattlind_rt_powermeter_signature_get(idx);
  ubus_send_digital_signature_event(uci_wattlind_powermeter_publisher_get(idx), ocmf_compose(dataset, signature),
                                    uci_wattlind_rt_powermeter_public_key_get(idx));
  char path[64];
  snprintf(path, sizeof path, "/tmp/ocmf_%i.json", idx);
  ocmf_write_file(path, dataset, signature);
  post(event_CONTINUE_POLLING);
}

static void exit_send_billing(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row send_billing_rows[] = {
    {CONTINUE_POLLING, hsm::always, hsm::no_action, &polling_powermeter},
};

constinit const hsm::State send_billing = {
    .name = "send_billing",
    .parent = &generate_billing,
    .entry = entry_send_billing,
    .exit = exit_send_billing,
    .rows = send_billing_rows,
};

}  // namespace wattlindfsm_ns
