// The queue of terminal tasks: one pre-authorisation, sale or reversal at a
// time, started only while the request machine waits in `queue`.
#pragma once

#include <cstdint>
#include <string>

#include "bus.h"
#include "loop.h"

namespace paymerd {

enum TaskKind : int32_t { TASK_PREAUTH = 1, TASK_SALE = 2, TASK_REVERSAL = 3 };

struct IngenicoTask {
  loop::Task task;
  int32_t kind = 0;
  std::string conn;  // physical connector object
  int32_t opn = 0;
  float amount = 0;
};

void ingenico_queue_init();
void add_ingenico_process_to_queue(const std::string &conn, int32_t kind, int32_t opn, float amount);
IngenicoTask *get_running_task();
// Kills the running task: its kill callback, then its completion.
void kill_running_task();
// Starts a task that waited for the request machine to return to `queue`.
void taskqueue_resume();
// Tasks waiting or running (for tests and the log).
int taskqueue_size();

// "%s.new_task_request" of a physical connector (connection B).
void new_task_request_event_handler_cb(bus::Context &ctx, const std::string &event, const bus::Blob &msg);

// First answers of a request.
void ingenico_preauth_request_cb(const std::string &frame);
void ingenico_sale_request_cb(const std::string &frame);
void ingenico_reversal_request_cb(const std::string &frame);

// Sends the request of a task to the terminal.
void send_task_request(IngenicoTask &t);

}  // namespace paymerd
