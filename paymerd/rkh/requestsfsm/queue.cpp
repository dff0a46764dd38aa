// Waiting for the next task; a return here ends the task that ran.
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "requestsfsm.h"
#include "taskqueue.h"
#include "uci_paymerd.h"

namespace paymerd::reqfsm {

void idle_msg_cb(const std::string &frame) {
  LOGINFO("H24: %s", h24::h24_printable(frame).c_str());
  if (h24::h24_byte(frame, h24::OFF_CLASS) == 'D') terminal_send_ack();
}

namespace {

void entry_queue(hsm::Machine &m) {
  entry_log(__func__);
  auto &r = static_cast<RequestsFsm &>(m);
  LOGINFO("TASKS IN QUEUE: %d\n", r.task_count);
  if (r.state_index != IDX_INIT_QUEUE && r.task_count > 0) {
    LOGINFO("Queue - Killing ingenico running task\n");
    kill_running_task();
  }
  r.state_index = IDX_QUEUE;
  get_pending_transactions_list();
  terminal_route(idle_msg_cb);
  taskqueue_resume();
}

void exit_queue(hsm::Machine &) { entry_log(__func__); }

constexpr hsm::Row rows[] = {{NEW_REQUEST, hsm::always, hsm::no_action, &request}};
}  // namespace

constinit const hsm::State queue = {.name = "queue", .entry = entry_queue, .exit = exit_queue, .rows = rows};

}  // namespace paymerd::reqfsm
