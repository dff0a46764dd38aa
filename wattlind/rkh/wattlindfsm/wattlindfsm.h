// The daemon's one state machine: discovery, initialisation, identity and
// public keys of the meters, restart of digital signing, then polling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hsm.h"
#include "loop.h"
#include "rkh.h"

namespace wattlindfsm_ns {

enum : hsm::Signal {
  TRUE = 0,
  POWERMETER_DISCOVERED = 2,
  POWERMETER_INITIALIZED = 3,
  FAN_NOT_DETECTED = 4,
  FAN_DETECTED = 5,
  FAN_DETECTED_AND_CORRECT_COMM = 6,
  FAN_COMM_OK = 7,
  FAN_COMM_ERROR = 8,
  FAN_INIT_ERROR = 9,
  FAN_INITIALIZED = 10,
  DATA_RECEIVED = 11,
  START_POLLING = 12,
  CONTINUE_DIG_SIGNING = 13,
  START_ENERGY_SESSION = 14,
  STOP_ENERGY_SESSION = 15,
  POWER_RESET = 16,
  CONTINUE_POLLING = 17,
  MEASUREMENT_STOPPED = 18,
  BILLING_WARNING = 19,
};
HSM_EVENT(TRUE)
HSM_EVENT(POWERMETER_DISCOVERED)
HSM_EVENT(POWERMETER_INITIALIZED)
HSM_EVENT(DATA_RECEIVED)
HSM_EVENT(START_POLLING)
HSM_EVENT(CONTINUE_DIG_SIGNING)
HSM_EVENT(START_ENERGY_SESSION)
HSM_EVENT(STOP_ENERGY_SESSION)
HSM_EVENT(FAN_NOT_DETECTED)
HSM_EVENT(FAN_DETECTED)
HSM_EVENT(FAN_DETECTED_AND_CORRECT_COMM)
HSM_EVENT(FAN_COMM_OK)
HSM_EVENT(FAN_COMM_ERROR)
HSM_EVENT(FAN_INIT_ERROR)
HSM_EVENT(FAN_INITIALIZED)
HSM_EVENT(POWER_RESET)
HSM_EVENT(CONTINUE_POLLING)
HSM_EVENT(MEASUREMENT_STOPPED)
HSM_EVENT(BILLING_WARNING)

// Period of the check of the run-time change file.
inline constexpr int kRtCheckMs = 3600000;
// Largest change file of wattlind_rt before it is committed.
inline constexpr long kRtFileMax = 99999;

struct WattlindFsm : hsm::Machine {
  using hsm::Machine::Machine;
  loop::Timeout rt_check_timer;
  // Index and retry counter of the stepping states.
  int32_t discover_index = 0;
  int32_t init_index = 0;
  loop::Timeout init_timer;
  int32_t info_index = 0;
  loop::Timeout info_timer;
  int32_t key_index = 0;
  uint16_t key_num_try = 0;
  loop::Timeout key_timer;
  int32_t blackout_index = 0;
  uint16_t blackout_num_try = 0;
  loop::Timeout blackout_timer;
  // Fan states.
  uint16_t next_fan = 0;
  int32_t fan_wait_s = 1;  // never reset while the process lives
  loop::Timeout fan_timer;
  // Session branches.
  loop::Timeout session_timer;
  uint16_t session_num_try = 0;
  // Poll state.
  int32_t poll_index = -1;
  int32_t throttle = 4;
};

extern WattlindFsm wattlindfsm;

extern const hsm::State init, check_warnings, discover_powermeter_module, init_powermeter, fan_choice,
    get_powermeter_info, get_public_key, check_blackout, polling_powermeter, reset_energy_session,
    signing_choice, send_time_billing_info, generate_billing, stop_measurement, get_billing, get_signature,
    get_sig_public_key, send_billing, fan_configuration, detect_fan, next_fan_choice, config_comm_fan,
    init_fan, fan_error;

// The slot of an event name "<serial>.<connector>.<event>", or -1.
int meter_of_event(const std::string &event);
// Guards on the signing flag of the meters of run-time start_energy and
// stop_energy.
bool watt_support_dig_signing(hsm::Machine &, const hsm::Event &);
bool watt_support_dig_signing_stop(hsm::Machine &, const hsm::Event &);

// Number of meters the stepping states walk.
int fsm_powermeters();
void post(const hsm::Event &e);
// The hourly check of the change file of wattlind_rt (uci_wattlind_rt_change_file).
void check_rt_filesize_cb(loop::Timeout &t);
// Stores the meter's public key as its run-time DER text.
void store_public_key(int idx, const std::vector<uint8_t> &key);

}  // namespace wattlindfsm_ns
