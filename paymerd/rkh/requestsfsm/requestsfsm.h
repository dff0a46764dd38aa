// The request machine: carries the exchange with the terminal for the
// running task (card reading, pre-authorisation, sale or reversal), resends
// after a wrong sequence number and handles terminal errors and a lost link.
#pragma once

#include <cstdint>
#include <string>

#include "hsm.h"
#include "rkh.h"

namespace paymerd::reqfsm {

enum : hsm::Signal {
  QUEUE_INIT = 0,
  NEW_REQUEST = 1,
  CANCEL_REQUEST = 2,
  PREAUTH_REQUEST = 3,
  SALE_REQUEST = 4,
  NSM_ERROR = 5,
  REQUEST_TIMEOUT = 6,
  START_PREAUTH = 7,
  SOLD = 8,
  SALE_ERROR = 9,
  FIXED = 10,
  PREAUTH = 11,
  PREAUTH_ERROR = 12,
};
HSM_EVENT(QUEUE_INIT)
HSM_EVENT(NEW_REQUEST)
HSM_EVENT(CANCEL_REQUEST)
HSM_EVENT(PREAUTH_REQUEST)
HSM_EVENT(SALE_REQUEST)
HSM_EVENT(NSM_ERROR)
HSM_EVENT(REQUEST_TIMEOUT)
HSM_EVENT(START_PREAUTH)
HSM_EVENT(SOLD)
HSM_EVENT(SALE_ERROR)
HSM_EVENT(FIXED)
HSM_EVENT(PREAUTH)
HSM_EVENT(PREAUTH_ERROR)

// State indexes.
enum : int32_t {
  IDX_INIT_QUEUE = 0,
  IDX_QUEUE = 1,
  IDX_REQUEST = 2,
  IDX_READING = 3,
  IDX_PREAUTH = 4,
  IDX_SALE = 5,
  IDX_LINK_RESTORED = 6,
};

// Time limits (ms).
inline constexpr uint32_t kTerminalInfoMs = 5000;
inline constexpr uint32_t kTaskTakeMs = 15000;
inline constexpr uint32_t kResendMs = 30000;
inline constexpr uint32_t kReadingMs = 200000;
inline constexpr uint32_t kPreauthMs = 30000;
inline constexpr uint32_t kSaleMs = 90000;
inline constexpr uint32_t kNsmRetryMs = 3000;
inline constexpr uint32_t kFixMs = 2000;
inline constexpr uint32_t kErrorLoopMs = 30000;
inline constexpr uint32_t kRestartMs = 300000;

struct RequestsFsm : hsm::Machine {
  using hsm::Machine::Machine;
  rkh_uloop_timer timer;
  int32_t request_kind = 0;
  int32_t state_index = IDX_INIT_QUEUE;
  int32_t answer_code = 0;
  int32_t task_count = 0;
};

extern RequestsFsm requestsfsm;
extern const hsm::State init_queue, queue, request, reading, preauth, sale, request_error;

// Starts the machine (once the connectors are known). 0 or -1.
int rkh_requestsfsm_start();
// Posts an event to the machine.
void post(const hsm::Event &e);
// True while the machine waits in `queue`.
bool in_queue();
// A new terminal connection: a request that went out on the old one ends
// unanswered, and the new one is asked for its information at once, so it is
// never left silent.
void terminal_reconnected();
// Terminal frames while no request runs: a declined answer is acknowledged.
void idle_msg_cb(const std::string &frame);
// Receipt text of the last sale answer.
const std::string &recipe();

// Shared by the states (requestsfsm.cpp).
void entry_log(const char *name);
void set_state_index(int32_t idx);
// Loop timeouts of the states.
loop::Timeout &get_terminal_info_timeout();
loop::Timeout &ccl_t();
loop::Timeout &reading_nsm_timer();
loop::Timeout &sale_nsm_timer();
loop::Timeout &fix_timer();
loop::Timeout &error_loop();
loop::Timeout &restart_paymerd();
std::string &error_loop_conn();
void set_recipe(const std::string &r);
// The running task's result code as 4 digits.
std::string answer_code_text();

}  // namespace paymerd::reqfsm
