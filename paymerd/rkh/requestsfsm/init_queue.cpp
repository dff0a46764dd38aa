// First state: registers the task requests of every physical connector,
// prepares the queue and asks the terminal for its trade number.
#include "cptable.h"
#include "events.h"
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "requestsfsm.h"
#include "taskqueue.h"

namespace paymerd::reqfsm {

namespace {
int g_info_retries = 0;

void terminal_information_request_cb(const std::string &frame) {
  if (h24::h24_byte(frame, h24::OFF_CONTROL) == h24::EOT) {
    post(event_QUEUE_INIT);
    return;
  }
  if (h24::h24_byte(frame, h24::OFF_CLASS) == 'C') {
    terminal_send_ack();
    h24::set_trade_number_from_info(frame);
  }
}

void get_terminal_info_timeout_cb(loop::Timeout &t) {
  if (g_info_retries > 5) {
    LOGINFO("Trade number could not be set, so continue without trade number\n");
    g_info_retries = 0;
    post(event_QUEUE_INIT);
    return;
  }
  g_info_retries++;
  t.set(kTerminalInfoMs);
}

void entry_init_queue(hsm::Machine &m) {
  entry_log(__func__);
  auto &r = static_cast<RequestsFsm &>(m);
  r.state_index = IDX_INIT_QUEUE;
  r.task_count = 0;
  for (int i = 0; i < get_logical_connector_count(0); i++)
    for (int j = 0; j < get_physical_connector_count(0, i); j++)
      register_new_task_request(get_physical_connector_name(0, i, j));
  ingenico_queue_init();
  h24::set_trade_number(0);
  std::string f = h24::h24_build_terminal_information();
  terminal_send(f);
  terminal_route(terminal_information_request_cb);
  get_terminal_info_timeout().cb = get_terminal_info_timeout_cb;
  get_terminal_info_timeout().set(kTerminalInfoMs);
}

void exit_init_queue(hsm::Machine &) {
  entry_log(__func__);
  get_terminal_info_timeout().cancel();
}

constexpr hsm::Row rows[] = {{QUEUE_INIT, hsm::always, hsm::no_action, &queue}};
}  // namespace

constinit const hsm::State init_queue = {
    .name = "init_queue", .entry = entry_init_queue, .exit = exit_init_queue, .rows = rows};

}  // namespace paymerd::reqfsm
