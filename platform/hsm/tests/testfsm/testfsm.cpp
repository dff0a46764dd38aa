// Guards and actions of the test machine.
#include "testfsm.h"

namespace testfsm {

void Fsm::fsm_init(hsm::Machine &m) {
  note(m, "init");
  if (self(m).post_on_init) rkh_sma_post_fifo(&m, self(m).post_on_init);
}

void note(hsm::Machine &m, const char *word) {
  Fsm &f = self(m);
  if (f.expect && m.current != f.expect) ++f.wrong_current;
  if (!f.trace.empty()) f.trace += ' ';
  f.trace += word;
  if (f.journal) {
    if (!f.journal->empty()) *f.journal += ' ';
    *f.journal += std::string(m.name) + ':' + word;
  }
  if (f.force_on && std::string(word) == f.force_on) {
    f.force_on = nullptr;
    rkh_sm_clear_history(&m, f.force_to);
  }
}

bool guard_a(hsm::Machine &m, const hsm::Event &) {
  note(m, "?a");
  return self(m).a;
}
bool guard_b(hsm::Machine &m, const hsm::Event &) {
  note(m, "?b");
  return self(m).b;
}
bool guard_armed(hsm::Machine &m, const hsm::Event &) {
  note(m, "?armed");
  return self(m).armed;
}
void act(hsm::Machine &m, const hsm::Event &) { note(m, "a"); }
void act_branch(hsm::Machine &m, const hsm::Event &) { note(m, "b"); }
void count_tick(hsm::Machine &m, const hsm::Event &) {
  ++self(m).ticks;
  note(m, "tick");
}
// Posts NEXT to its own machine from inside a dispatch.
void post_next(hsm::Machine &m, const hsm::Event &) {
  note(m, "echo<");
  rkh_sma_post_fifo(&m, &event_NEXT);
  note(m, "echo>");
}

}  // namespace testfsm
