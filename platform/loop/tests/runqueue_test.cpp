#include <memory>
#include <string>
#include <vector>

#include "loop_fixture.h"

using loop::RunQueue;
using loop::Task;

TEST_F(LoopTest, RunQueueHonoursMaxRunningAndStartsTheNext) {
  RunQueue q;
  q.max_running = 2;
  const int n = 6;
  std::vector<std::unique_ptr<Task>> tasks;
  std::vector<std::unique_ptr<loop::Timeout>> finish;
  std::string log;
  int peak = 0, completed = 0;
  for (int i = 0; i < n; i++) {
    tasks.push_back(std::make_unique<Task>());
    finish.push_back(std::make_unique<loop::Timeout>());
    Task &t = *tasks.back();
    finish.back()->cb = [&q, &t](loop::Timeout &) { q.task_complete(t); };
    t.run = [&, i](RunQueue &rq, Task &) {
      log += 'r' + std::to_string(i);
      peak = std::max(peak, rq.running());
      finish[static_cast<size_t>(i)]->set(i % 3);
    };
    t.complete = [&, i](RunQueue &, Task &) {
      log += 'c' + std::to_string(i);
      if (++completed == n) loop::end();
    };
    ASSERT_EQ(q.add(t), 0);
  }
  EXPECT_EQ(q.add(*tasks[0]), -1);  // already queued
  EXPECT_EQ(q.running(), 0);        // nothing starts before the loop runs
  EXPECT_EQ(q.pending(), n);
  run_loop();
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(completed, n);
  EXPECT_EQ(q.running(), 0);
  EXPECT_EQ(q.pending(), 0);
  // Tasks start in queue order, each only after an earlier one completed.
  size_t pos = 0;
  for (int i = 0; i < n; i++) {
    size_t at = log.find('r' + std::to_string(i));
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(at, pos);
    pos = at;
    if (i >= 2) {
      EXPECT_NE(log.substr(0, at).find('c'), std::string::npos);
    }
  }
}

TEST_F(LoopTest, RunQueueCancelAndKill) {
  RunQueue q;
  q.max_running = 1;
  std::string log;
  Task a, b, c, d;
  auto add = [&](Task &t, char name) {
    t.run = [&log, name](RunQueue &, Task &) { log += std::string("run-") + name + ' '; };
    t.complete = [&log, name](RunQueue &, Task &) { log += std::string("done-") + name + ' '; };
  };
  add(a, 'a');
  add(b, 'b');
  add(c, 'c');
  add(d, 'd');
  a.cancel = [&](RunQueue &rq, Task &t, int type) {
    log += "cancel-a" + std::to_string(type) + ' ';
    rq.task_complete(t);
  };
  b.kill = [&](RunQueue &, Task &) { log += "kill-b "; };
  q.add(a);
  q.add(b);
  q.add(c);
  loop::Timeout step([&](loop::Timeout &) {
    // a runs: cancel it (b starts next); c is still pending.
    q.cancel(a, 9);
    step.cb = [&](loop::Timeout &) {
      q.add(d, true);  // to the front of the pending tasks
      q.kill();
      loop::end();
    };
    step.set(1);
  });
  step.set(1);
  run_loop();
  EXPECT_EQ(log, "run-a cancel-a9 done-a run-b done-d done-c kill-b done-b ");
  EXPECT_EQ(q.running(), 0);
  EXPECT_EQ(q.pending(), 0);
}

TEST_F(LoopTest, DestroyedTaskLeavesTheQueue) {
  RunQueue q;
  q.max_running = 1;
  bool second_ran = false;
  Task second;
  second.run = [&](RunQueue &rq, Task &t) {
    second_ran = true;
    rq.task_complete(t);
    loop::end();
  };
  {
    Task first;
    first.run = [](RunQueue &, Task &) {};
    q.add(first);
    q.add(second);
    // first starts in this run and is destroyed while running.
    loop::Timeout stop([](loop::Timeout &) { loop::end(); });
    stop.set(1);
    run_loop();
    EXPECT_EQ(q.running(), 1);
  }
  EXPECT_EQ(q.running(), 0);
  run_loop();
  EXPECT_TRUE(second_ran);
}

TEST_F(LoopTest, TaskDestroysItsQueueWhenStarted) {
  auto q = std::make_unique<RunQueue>();
  q->max_running = 0;
  Task a, b;
  int started = 0;
  a.run = [&](RunQueue &, Task &) {
    started++;
    q.reset();  // the queue goes while it starts its tasks
    loop::end();
  };
  b.run = [&](RunQueue &, Task &) { started++; };
  q->add(a);
  q->add(b);
  run_loop();
  EXPECT_EQ(started, 1);
  loop::Timeout later([](loop::Timeout &) { loop::end(); });
  later.set(1);
  run_loop();  // nothing of the queue is left to fire
  EXPECT_EQ(started, 1);
}
