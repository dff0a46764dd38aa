// The power-meter daemon's context: one record shared by every module, with
// the RS-485 line, the register buffer of the drivers, the charger model's
// hooks and the table of meter slots.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "loop.h"

typedef struct _modbus modbus_t;

namespace bus {
class Context;
}
namespace hsm {
struct Machine;
}

// One reading of a meter, filled by the slot's process_data. A quantity the
// meter kind lacks is -1 (voltages) or -1.0 (currents); one a driver does
// not read stays 0.
struct wattmeter_data {
  int32_t power = 0;
  int32_t energy = 0;
  int32_t reactive_power = 0;
  int32_t reactive_energy = 0;
  float c_r = 0, c_s = 0, c_t = 0, c_dc = 0;
  int32_t v_r = 0, v_s = 0, v_t = 0, v_dc = 0;
  float PF = 0;
  float Frequency = 0;
};

struct ocmf_params;
struct wattmeter_slot;

// The driver operations of a meter type; an operation the family lacks is
// null. Results: 1 (or positive) on success, 0 (or negative) on failure.
struct wattmeter_ops {
  int (*discover)(wattmeter_slot *slot) = nullptr;
  int (*initialize)() = nullptr;
  // model, serial number, software and hardware version (prefilled "unknown").
  int (*get_information)(std::string &, std::string &, std::string &, std::string &) = nullptr;
  int (*get_public_key)(std::vector<uint8_t> &key) = nullptr;
  int (*get_polling_data)() = nullptr;
  void (*process_data)(wattmeter_data *data) = nullptr;
  int (*get_energy)(uint32_t *energy) = nullptr;
  int (*restart_dig_signing)(const ocmf_params &p) = nullptr;
  int (*send_dig_signing_start_data)(const ocmf_params &p) = nullptr;
  int (*stop_measurement)() = nullptr;
  int (*get_billing_data)(std::string &dataset) = nullptr;
  int (*get_signature_data)(std::vector<uint8_t> &signature) = nullptr;
};

struct wattmeter_slot {
  int32_t uci_index = 0;
  int32_t type = 0;
  int32_t ac_meter = 0;
  int32_t modbus_id = 0;  // LEM: the meter's position (1 or 2)
  std::string name;       // connector word; empty: unused slot
  int32_t retries = 0;    // -1: the meter counts as absent
  loop::Timeout integration_timer;
  struct timespec last_integration {};
  struct timespec last_publish {};
  wattmeter_slot *self = nullptr;
  uint8_t start_order = 0;
  uint8_t stop_order = 0;
  uint8_t signing = 0;
  wattmeter_ops ops;
};

inline constexpr int kWattmeterSlots = 11;

struct wattlind_ctx {
  hsm::Machine *fsm = nullptr;
  bus::Context *ubus = nullptr;
  loop::Timeout poll_timer;
  modbus_t *modbus = nullptr;
  int32_t selected_modbus_id = 0;  // slave selected last (LEM: the position)
  int32_t modbus_data_size = 0;
  std::vector<uint16_t> modbus_data;  // 128 registers, shared by the drivers
  int32_t log_level = 6;
  int16_t fan_type = 999;
  uint8_t fan_comm_config_supported = 0;
  int (*fan_config_comm)() = nullptr;
  int (*fan_detect)() = nullptr;
  int (*fan_init)() = nullptr;
  int (*fan_write_max_speed)() = nullptr;
  uint8_t bender_chademo_ccs = 0;
  uint8_t slow_ac_polling = 0;
  int (*get_fan_modbus_id)() = nullptr;
  void (*init_charger)() = nullptr;
  int (*get_bender_modbus_id_from_lconn)(const char *lconn) = nullptr;
  std::array<wattmeter_slot, kWattmeterSlots> wattmeters;
};

extern wattlind_ctx wattlind;

// Pause between two transfers of one operation (12 ms, real time).
void wattlind_pause_ms(int ms);
// Selects the slave id on the line (no-op without a line).
void wattlind_select(int modbus_id);
// Report Slave ID (function 0x11) of the selected slave: true and the
// printable part of the answer.
bool wattlind_report_slave_id(std::string &out);
// Discards what waits on the line.
void wattlind_modbus_flush();
// The library's text of the last Modbus error.
const char *wattlind_modbus_error();
// The host name (serial number).
std::string wattlind_hostname();
