// Run queue: tasks started from the loop, at most max_running at once.
#include <algorithm>

#include "loop_internal.h"

namespace loop {

static void drop(std::vector<Task *> &v, Task *t) {
  auto it = std::find(v.begin(), v.end(), t);
  if (it != v.end()) v.erase(it);
}

static void start_next(RunQueue &q) {
  while (!q.pending_.empty() && (q.max_running <= 0 || q.running_ < q.max_running)) {
    Task *t = q.pending_.front();
    q.pending_.erase(q.pending_.begin());
    t->queued_ = false;
    t->running_ = true;
    q.running_++;
    q.active_.push_back(t);
    if (!t->run) continue;
    // The task may destroy the queue itself: its kick timeout tells.
    bool gone = false;
    bool *outer = q.kick_.gone_;
    q.kick_.gone_ = &gone;
    t->run(q, *t);
    if (gone) {
      if (outer) *outer = true;
      return;
    }
    q.kick_.gone_ = outer;
  }
}

// Starting is deferred to the loop so that add() and task_complete() never
// run a task inside the caller's own code.
static void schedule(RunQueue &q) {
  if (q.pending_.empty() || q.kick_.pending()) return;
  if (!q.kick_.cb) q.kick_.cb = [&q](Timeout &) { start_next(q); };
  q.kick_.set(0);
}

// Takes the task out of its queue without any callback.
static void detach(Task &t) {
  RunQueue *q = t.queue_;
  if (t.running_) {
    drop(q->active_, &t);
    q->running_--;
  }
  if (t.queued_) drop(q->pending_, &t);
  t.queue_ = nullptr;
  t.queued_ = t.running_ = false;
  schedule(*q);
}

Task::~Task() {
  if (queue_) detach(*this);
}

RunQueue::~RunQueue() {
  for (Task *t : pending_) t->queue_ = nullptr, t->queued_ = false;
  for (Task *t : active_) t->queue_ = nullptr, t->running_ = false;
}

int RunQueue::add(Task &t, bool front) {
  if (t.queue_) return -1;
  t.queue_ = this;
  t.queued_ = true;
  if (front)
    pending_.insert(pending_.begin(), &t);
  else
    pending_.push_back(&t);
  schedule(*this);
  return 0;
}

int RunQueue::cancel(Task &t, int type) {
  if (t.queue_ != this) return -1;
  if (t.running_ && t.cancel)
    t.cancel(*this, t, type);
  else
    task_complete(t);
  return 0;
}

void RunQueue::task_complete(Task &t) {
  if (t.queue_ != this) return;
  detach(t);
  if (t.complete) t.complete(*this, t);
}

void RunQueue::kill() {
  // A callback may destroy other tasks: look a task up before touching it.
  auto in = [](const std::vector<Task *> &v, Task *t) {
    return std::find(v.begin(), v.end(), t) != v.end();
  };
  auto pending = pending_;
  for (Task *t : pending)
    if (in(pending_, t)) task_complete(*t);
  auto active = active_;
  for (Task *t : active) {
    if (!in(active_, t)) continue;
    if (t->kill) t->kill(*this, *t);
    if (in(active_, t)) task_complete(*t);
  }
}

}  // namespace loop
