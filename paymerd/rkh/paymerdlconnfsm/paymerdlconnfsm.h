// The connector payment machine: one per logical connector, following a
// paid charging session from pre-authorisation to sale or reversal.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "hsm.h"
#include "rkh.h"

namespace paymerd::lconnfsm {

enum : hsm::Signal {
  TRUE = 0,
  READY = 1,
  CANCEL = 2,
  START_AUTHORIZATION = 3,
  PREAUTH_REQUEST_ERROR = 4,
  RKH_ERROR = 5,
  SOLVED = 6,
  AUTHORIZATION_ERROR = 7,
  AUTHORIZED = 8,
  TIMEOUT_STATE = 9,
  START_CHARGING = 10,
  STOP_CHARGING = 11,
  START_PAYMENT = 12,
  REQUEST_PENDING_SALE = 13,
  FINISH = 14,
  PAYMENT_ERROR = 15,
};

struct PaymerdLconnFsm : ConnectorMachine {
  using ConnectorMachine::ConnectorMachine;
  rkh_uloop_timer timer;
  int32_t pconn_index = 0;
  int32_t state_index = 0;
  std::string fsm;  // last connector state word, at most 31 characters
  int32_t result_code = 0;
  int32_t opn = 0;
  int32_t uid = 0;
  int32_t retries = 0;
  int32_t op_type = 0;
  float preauth_amount = 0;
  float final_cost = 0;
  uint8_t reversal = 0;
};

inline constexpr int kMachines = 10;
// Priority of slot 0; slot n runs at kPrioBase + n.
inline constexpr unsigned kPrioBase = 2;

extern std::array<PaymerdLconnFsm, kMachines> paymerdlconnfsms;
extern const hsm::State init_lconn;

// Prepares the records (names, initial state); once, before any start.
void paymerdlconnfsm_setup();
// Starts the machine of one slot for logical connector lc. 0 or -1.
int start_connector_machine(int cp, int lc, int slot);
// The machine of the logical connector that owns that exact physical
// connector name, or nullptr.
PaymerdLconnFsm *get_lconnfsm_by_physical_connector(const std::string &name);
// The machine of an event name's connector word (records the physical
// connector matched), or nullptr.
PaymerdLconnFsm *get_lconnfsm_by_event_name(const std::string &event);
// State index of the machine of a physical connector, -1 when none.
int get_lconnfsm_state_by_physical_connector(const std::string &name);

}  // namespace paymerd::lconnfsm
