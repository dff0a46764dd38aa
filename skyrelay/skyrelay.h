// The cloud connector's shared state: its charging point with the connectors
// that discovery found, the link flags, and the sample state that the bus
// events fill and every sample consumes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"

namespace skyrelay {

inline constexpr int kMaxLcs = 3;
inline constexpr int kMaxPcs = 2;

struct LogicalConnector {
  std::string name;  // serial number, '.', word
  int pc_count = 0;
  std::array<std::string, kMaxPcs> pcs;
};

struct ChargingPoint {
  std::string serial;
  int lc_count = 0;
  std::array<LogicalConnector, kMaxLcs> lcs;
};
extern ChargingPoint charging_point_info;

// The daemon's bus connection.
bus::Context &ubus();

// 1 while the MQTT session is believed up.
extern uint8_t connected;
uint8_t get_prov_state();
void set_prov_state(uint8_t v);

// ---- sample state ----

struct LcState {
  std::string name;  // the connector word
  std::string fsm;
  std::string kq37_connector;
  bool kq37_plugged = false;
  std::string open_date, close_date, uid;
  int32_t energy = 0;
  bool session_mark = false;
  int32_t off_c_dc = 0, off_power = 0, off_c_ac = 0;
  bool off_c_dc_mark = false, off_power_mark = false, off_c_ac_mark = false;
};

struct PcState {
  std::string name;  // the connector word
  bool plugged = false;
  bool auth_pending = false;
  int32_t session_try = 0;
  int32_t power = 0, amps = 0, volts = 0, soc = 0;
  int32_t v_r = 0, v_s = 0, v_t = 0, v_dc = 0;
  double c_r = 0, c_s = 0, c_t = 0, c_dc = 0;
  int32_t computed_energy = 0;
};

struct Phase {
  int32_t value = 0;
  bool mark = false;
};

struct SampleState {
  std::string serial;
  bool update = false;
  double fw_c_r = 0, fw_c_s = 0, fw_c_t = 0;
  bool plant_block = false;
  Phase dlm_current;
  std::array<Phase, 3> w;
  int32_t w_total = 0;
  std::array<Phase, 3> p;
  int32_t p_total = 0;
  Phase plant_energy;
  Phase cp_energy;
  int32_t cp_power = 0;
  std::vector<PcState> pcs;
  std::vector<LcState> lcs;
};
extern SampleState ch;
extern int32_t sample_counter;

// The connector word of an object name: the text after the first '.'.
std::string connector_word(const std::string &object);

}  // namespace skyrelay
