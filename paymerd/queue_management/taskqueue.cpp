#include "taskqueue.h"

#include <list>
#include <memory>

#include "cptable.h"
#include "events.h"
#include "h24.h"
#include "log.h"
#include "paymerd.h"
#include "paymerdlconnfsm.h"
#include "requestsfsm.h"

namespace paymerd {

namespace {
loop::RunQueue g_queue;
std::list<std::unique_ptr<IngenicoTask>> g_tasks;
IngenicoTask *g_running = nullptr;
// A task whose turn came while the request machine was busy elsewhere.
IngenicoTask *g_deferred = nullptr;
loop::Timeout g_resume;

const char *kind_type(int32_t kind) {
  switch (kind) {
    case TASK_PREAUTH:
      return "preauth";
    case TASK_SALE:
      return "sale";
    case TASK_REVERSAL:
      return "reversal";
    default:
      return "";
  }
}

void ingenicoq_empty_cb() { LOGINFO("[QUEUE EMPTY] Waiting for a new requests\n"); }

void run_task(IngenicoTask &t) {
  LOGINFO("INGENICO TASK RUN! [running tasks/max running tasks]-->[%d/%d]\n", g_queue.running(),
          g_queue.max_running);
  g_running = &t;
  LOGINFO("Task data --> conn_name: %s, request_type: %d\n", t.conn.c_str(), t.kind);
  reqfsm::post(reqfsm::event_NEW_REQUEST);
  reqfsm::requestsfsm.task_count++;
  rkh_tmr_start(&reqfsm::requestsfsm.timer, &reqfsm::requestsfsm, reqfsm::kTaskTakeMs);
  if (t.kind == TASK_PREAUTH) t.opn = 0;
  send_task_request(t);
}

void ingenico_task_run(loop::RunQueue &, loop::Task &task) {
  IngenicoTask *t = nullptr;
  for (auto &p : g_tasks)
    if (&p->task == &task) t = p.get();
  if (!t) return;
  if (!reqfsm::in_queue()) {
    // Started from `queue` only: a request sent elsewhere would die unserved.
    LOGINFO("request machine busy, task for %s waits\n", t->conn.c_str());
    g_deferred = t;
    return;
  }
  run_task(*t);
}

void ingenico_task_complete(loop::RunQueue &q, loop::Task &task) {
  LOGINFO("INGENICO TASK COMPLETE! [running tasks/max running tasks]-->[%d/%d]\n", q.running(), q.max_running);
  auto it = g_tasks.begin();
  for (; it != g_tasks.end(); ++it)
    if (&(*it)->task == &task) break;
  if (it == g_tasks.end()) return;
  IngenicoTask &t = **it;
  if (g_running == &t) {
    g_running = nullptr;
    reqfsm::requestsfsm.task_count--;
  }
  if (g_deferred == &t) g_deferred = nullptr;
  switch (t.kind) {
    case TASK_SALE:
    case TASK_REVERSAL:
      if (reqfsm::requestsfsm.state_index != reqfsm::IDX_LINK_RESTORED)
        send_task_request_complete(t.conn, kind_type(t.kind), t.opn);
      break;
    case TASK_PREAUTH:
      LOGINFO("TASK COMPLETE OPN: %d\n", t.opn);
      if (t.opn != 0) send_task_request_complete(t.conn, "preauth", t.opn);
      break;
    default:
      LOGINFO("Unknown task type\n");
      break;
  }
  g_tasks.erase(it);
  if (g_tasks.empty()) ingenicoq_empty_cb();
}
}  // namespace

void ingenico_queue_init() {
  g_queue.max_running = 1;
  g_resume.cb = [](loop::Timeout &) {
    if (g_deferred && reqfsm::in_queue()) {
      IngenicoTask *t = g_deferred;
      g_deferred = nullptr;
      run_task(*t);
    }
  };
}

void add_ingenico_process_to_queue(const std::string &conn, int32_t kind, int32_t opn, float amount) {
  auto t = std::make_unique<IngenicoTask>();
  t->kind = kind;
  t->conn = conn.substr(0, 63);
  t->opn = opn;
  t->amount = amount;
  t->task.run = ingenico_task_run;
  t->task.cancel = [](loop::RunQueue &q, loop::Task &task, int) {
    LOGINFO("INGENICO TASK CANCEL!\n");
    q.task_complete(task);
  };
  t->task.kill = [](loop::RunQueue &, loop::Task &) { LOGINFO("INGENICO TASK KILL!\n"); };
  t->task.complete = ingenico_task_complete;
  LOGINFO("Añadiendo tarea a la cola....\n");
  IngenicoTask &ref = *t;
  g_tasks.push_back(std::move(t));
  g_queue.add(ref.task);
  LOGINFO("Tarea añadida a la cola\n");
}

IngenicoTask *get_running_task() { return g_running; }

void kill_running_task() {
  IngenicoTask *t = g_running;
  if (!t) return;
  if (t->task.kill) t->task.kill(g_queue, t->task);
  g_queue.task_complete(t->task);
}

void taskqueue_resume() {
  if (g_deferred) g_resume.set_real(0);
}

int taskqueue_size() { return static_cast<int>(g_tasks.size()); }

void send_task_request(IngenicoTask &t) {
  switch (t.kind) {
    case TASK_SALE:
      terminal_send(h24::h24_build_ingenico_msg(h24::KIND_SALE, t.opn, t.amount));
      terminal_route(ingenico_sale_request_cb);
      break;
    case TASK_REVERSAL:
      terminal_send(h24::h24_build_ingenico_msg(h24::KIND_REVERSAL, t.opn, t.amount));
      terminal_route(ingenico_reversal_request_cb);
      break;
    case TASK_PREAUTH:
      terminal_send(h24::h24_build_ingenico_msg(h24::KIND_PREAUTH, 0, t.amount));
      terminal_route(ingenico_preauth_request_cb);
      break;
    default:
      LOGINFO("Unknown task type\n");
      break;
  }
}

void new_task_request_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  LOGINFO("%s\n", event.c_str());
  static constexpr bus::Policy policy[] = {{"type", bus::STRING}, {"opn", bus::INT32}, {"amount", bus::DOUBLE}};
  auto tb = bus::parse(msg, policy);
  lconnfsm::PaymerdLconnFsm *m = lconnfsm::get_lconnfsm_by_event_name(event);
  if (!m) return;
  std::string type = tb[0] ? std::string(tb[0]->str()) : std::string();
  int32_t kind = reqfsm::requestsfsm.request_kind;
  float amount = 0;
  if (type == "preauth") {
    kind = TASK_PREAUTH;
    amount = m->preauth_amount;
  } else if (type == "sale") {
    kind = TASK_SALE;
    amount = m->final_cost;
  } else if (type == "reversal") {
    kind = TASK_REVERSAL;
    amount = m->preauth_amount;
  }
  reqfsm::requestsfsm.request_kind = kind;
  m->opn = tb[1] ? tb[1]->i32() : 0;
  std::string conn = get_physical_connector_name(0, m->lconn_index, m->pconn_index);
  add_ingenico_process_to_queue(conn, kind, m->opn, amount);
  LOGINFO("FINAL ADD TASK TO QUEUE\n");
}

void ingenico_preauth_request_cb(const std::string &frame) {
  LOGINFO("H24:%s", h24::h24_printable(frame).c_str());
  IngenicoTask *t = g_running;
  if (!t) return;
  char ctl = h24::h24_byte(frame, h24::OFF_CONTROL);
  if (ctl == h24::EOT) {
    terminal_send(h24::h24_build_ingenico_msg(h24::KIND_PREAUTH, 0, t->amount));
    return;
  }
  if (ctl == h24::ACK || ctl == h24::SYN) {
    send_task_request_run(t->conn, "preauth");
    reqfsm::post(reqfsm::event_PREAUTH_REQUEST);
    return;
  }
  if (h24::h24_byte(frame, h24::OFF_CLASS) == 'D') {
    h24::set_nsm_from_field(frame);
    terminal_send_ack();
  }
}

static void first_answer_of_payment(const std::string &frame, const char *type) {
  LOGINFO("H24:%s", h24::h24_printable(frame).c_str());
  IngenicoTask *t = g_running;
  if (!t || h24::h24_byte(frame, h24::OFF_CONTROL) != h24::ACK) return;
  send_task_request_run(t->conn, type);
  rkh_tmr_stop(&reqfsm::requestsfsm.timer);
  reqfsm::post(reqfsm::event_SALE_REQUEST);
}

void ingenico_sale_request_cb(const std::string &frame) { first_answer_of_payment(frame, "sale"); }
void ingenico_reversal_request_cb(const std::string &frame) { first_answer_of_payment(frame, "reversal"); }

}  // namespace paymerd
