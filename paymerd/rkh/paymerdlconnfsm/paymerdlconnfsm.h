// The connector payment machine: one per logical connector, following a
// paid charging session from pre-authorisation to sale or reversal.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "hsm.h"
#include "loop.h"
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
HSM_EVENT(TRUE)
HSM_EVENT(READY)
HSM_EVENT(CANCEL)
HSM_EVENT(START_AUTHORIZATION)
HSM_EVENT(PREAUTH_REQUEST_ERROR)
HSM_EVENT(RKH_ERROR)
HSM_EVENT(SOLVED)
HSM_EVENT(AUTHORIZATION_ERROR)
HSM_EVENT(AUTHORIZED)
HSM_EVENT(TIMEOUT_STATE)
HSM_EVENT(START_CHARGING)
HSM_EVENT(STOP_CHARGING)
HSM_EVENT(START_PAYMENT)
HSM_EVENT(REQUEST_PENDING_SALE)
HSM_EVENT(FINISH)
HSM_EVENT(PAYMENT_ERROR)

// State indexes.
enum : int32_t {
  IDX_START = 0,
  IDX_POLLING = 1,
  IDX_PREAUTH_REQUEST = 2,
  IDX_AUTHORIZING = 3,
  IDX_WAITING_TO_CHARGE = 4,
  IDX_CHARGING = 5,
  IDX_SALE_REQUEST = 6,
  IDX_PAYING = 7,
  IDX_AFTER_ERROR = 8,
};

// Time limits (ms).
inline constexpr uint32_t kInitLconnMs = 2000;
inline constexpr uint32_t kWaitingToChargeMs = 300000;
inline constexpr uint32_t kStopChargingMs = 60000;
inline constexpr uint32_t kErrorPauseMs = 2000;
// Sale retries after a terminal error.
inline constexpr int32_t kSaleRetries = 3;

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
  int32_t error_from = 0;  // state index `error` was entered with
  // The error pause of this machine: posts SOLVED (sol) or TRUE (sal).
  loop::Timeout sol, sal;
  // A payment asked for while the machine was on its way back to polling:
  // it runs on entering polling. Its physical connector and amount (0: the
  // configured pre_amount).
  bool kept = false;
  int32_t kept_pconn = 0;
  float kept_amount = 0;
};

inline constexpr int kMachines = 10;
// Priority of slot 0; slot n runs at kPrioBase + n.
inline constexpr unsigned kPrioBase = 2;

extern std::array<PaymerdLconnFsm, kMachines> paymerdlconnfsms;
extern const hsm::State init_lconn, polling, preauth_request, authorizing, waiting_to_charge, charging,
    sale_request, paying, error;

// Set while a session is being cancelled (reader disabled, charging never
// started).
extern uint8_t cancel;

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
// The same without recording it: pc gets the physical connector matched.
PaymerdLconnFsm *find_lconnfsm_by_event_name(const std::string &event, int &pc);

// A payment asked for on physical connector pc ("%s.enable_visa_reader"),
// amount 0 for the configured one. Every request gets an answer: run now
// (polling), kept and run once the machine is back in polling (start, or an
// error that ends in polling), already answered by the pre-authorisation
// running for that connector, or refused at once.
void request_payment(PaymerdLconnFsm &m, int pc, float amount);
// A payment asked for with the event "<pconn>.enable_visa_reader", amount
// as for request_payment: before the connector machines run it is kept
// (the latest per connector) and passed on once they do; then it goes to
// the connector's machine, and a name of no connector is refused at once.
void request_payment_on(const std::string &event, float amount);
// "<pconn>.disable_visa_reader": before the machines run, withdraws the
// payment kept for it and returns true (nothing else runs that it could
// stop); once they run, true for a name of no connector (ignored) and false
// for the connector's machine to handle it.
bool withdraw_payment_on(const std::string &event);
// The connector machines run: the payments asked for before are passed on.
void run_early_payments();
// The reader is disabled on physical connector pc: a kept request is
// withdrawn. True when there was one.
bool withdraw_kept_payment(PaymerdLconnFsm &m, int pc);
// Refuses the kept requests (those asked for before the machines ran among
// them) and those whose pre-authorisation has not begun
// at the terminal yet: the daemon is about to end. reason as in
// "%s.open_authorization". Returns once the bus took them (or after
// kExitDrainMs).
void refuse_waiting_payments(const char *reason);
// State index of the machine of a physical connector, -1 when none.
int get_lconnfsm_state_by_physical_connector(const std::string &name);

// Helpers of the states (paymerdlconnfsm.cpp).
void post(PaymerdLconnFsm &m, const hsm::Event &e);
void entry_log(const char *name);
// Names of the machine's physical and logical connector objects.
std::string pconn_name(const PaymerdLconnFsm &m);
std::string lconn_name(const PaymerdLconnFsm &m);
// "PAY:" and the payment uid number.
std::string uid_text(const PaymerdLconnFsm &m);
std::string code_text(const PaymerdLconnFsm &m);
// "%s.new_task_request" for the machine's physical connector (connection A).
void send_new_task_request(const PaymerdLconnFsm &m, const char *type, int32_t opn, float amount);
// "%s.open_authorization" refusing or accepting the session.
void send_open_authorization(const PaymerdLconnFsm &m, bool accepted, const char *reason);
// "%s.recipe" for a physical connector (connection A).
void send_recipe(const std::string &pconn, const std::string &recipe, int32_t trade, int32_t opn, double cost);
// Runs the request kept while the machine could not take it (polling).
void run_kept_payment(PaymerdLconnFsm &m);
// Posts SOLVED (sol) or TRUE (sal) to the machine after the error pause.
void arm_sol(PaymerdLconnFsm &m);
void arm_sal(PaymerdLconnFsm &m);
// Registers the machine's charging-side events on connection A.
void register_events(const PaymerdLconnFsm &m);

}  // namespace paymerd::lconnfsm
