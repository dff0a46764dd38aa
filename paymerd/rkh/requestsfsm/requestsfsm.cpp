#include "requestsfsm.h"

#include <cstdlib>

#include "h24.h"
#include "log.h"
#include "paymerdlconnfsm.h"

namespace paymerd::reqfsm {

namespace {
void requestsfsm_init(hsm::Machine &m) {
  LOGINFO("%s\n", "requestsfsm_init");
  auto &r = static_cast<RequestsFsm &>(m);
  rkh_tmr_init(&r.timer, &event_REQUEST_TIMEOUT);
}

std::string g_recipe;
std::string g_error_loop_conn;
}  // namespace

RequestsFsm requestsfsm("requestsfsm", 1, init_queue, requestsfsm_init);

int rkh_requestsfsm_start() {
  LOGINFO("%s\n", __func__);
  return rkh_hk_start(requestsfsm, 64);
}

void post(const hsm::Event &e) { rkh_sma_post_fifo(&requestsfsm, &e); }

bool in_queue() { return requestsfsm.registered && hsm::current(requestsfsm) == &queue; }

const std::string &recipe() { return g_recipe; }
void set_recipe(const std::string &r) { g_recipe = r; }

void entry_log(const char *name) { LOGINFO("%s\n", name); }
void set_state_index(int32_t idx) { requestsfsm.state_index = idx; }

loop::Timeout &get_terminal_info_timeout() {
  static loop::Timeout t;
  return t;
}
loop::Timeout &ccl_t() {
  static loop::Timeout t([](loop::Timeout &) { post(event_REQUEST_TIMEOUT); });
  return t;
}
loop::Timeout &reading_nsm_timer() {
  static loop::Timeout t([](loop::Timeout &) { post(event_NSM_ERROR); });
  return t;
}
loop::Timeout &sale_nsm_timer() {
  static loop::Timeout t([](loop::Timeout &) { post(event_NSM_ERROR); });
  return t;
}
loop::Timeout &fix_timer() {
  static loop::Timeout t([](loop::Timeout &) { post(event_FIXED); });
  return t;
}
loop::Timeout &error_loop() {
  static loop::Timeout t;
  return t;
}
loop::Timeout &restart_paymerd() {
  static loop::Timeout t([](loop::Timeout &) {
    LOGWARN("Terminating paymerd service because connection was not restored in 5 mins..");
    lconnfsm::refuse_waiting_payments("ped");
    exit(0);
  });
  return t;
}
std::string &error_loop_conn() { return g_error_loop_conn; }

std::string answer_code_text() { return h24::h24_int_4digits(requestsfsm.answer_code); }

}  // namespace paymerd::reqfsm
