// The state-machine framework on the event loop: when queued events are
// dispatched, timers that post events, and the start glue of the daemons.
//
// Two schedulers, chosen per daemon by its start call:
//  - trigger (rkh_thread_start): a post marks the machine ready and, unless
//    its dispatch trigger is pending, arms that trigger for 1 ms; the trigger
//    dispatches one event at a time from the ready machine of highest
//    priority until none is ready, then, when it dispatched anything, arms the
//    trigger of the machine served last for 10 ms. A post never dispatches.
//  - synchronous (rkh_hk_start): a post runs the dispatch loop inside the
//    poster's call; a post made from inside a dispatch is only queued and
//    served by the loop already running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hsm.h"
#include "log.h"
#include "loop.h"

// ---- dispatch ----

// The callback of every machine's dispatch trigger.
void rkh_enter_cb(loop::Timeout &t);
// Dispatches until no machine is ready (trigger mode: then arms the 10 ms
// pass when anything was dispatched).
void rkh_dispatch_ready();
// The dispatch trigger of the machine at priority `prio` (for inspection).
const loop::Timeout *rkh_trigger(unsigned prio);

const char *rkh_get_port_version();
const char *rkh_get_port_desc();

// ---- timers ----

// One timer: posts `evt` to `target` after the time given to rkh_tmr_start,
// once (period 0) or every `period` ms. Active timers form one process-wide
// list, newest first; a destroyed timer leaves it.
struct rkh_uloop_timer {
  const hsm::Event *evt = nullptr;
  rkh_uloop_timer *next = nullptr;
  hsm::Machine *target = nullptr;
  uint32_t remaining = 0;
  uint32_t period = 0;  // set by the caller before rkh_tmr_start; 0: one-shot
  uint8_t active = 0;
  loop::Timeout tmo;

  rkh_uloop_timer() = default;
  rkh_uloop_timer(const rkh_uloop_timer &) = delete;
  rkh_uloop_timer &operator=(const rkh_uloop_timer &) = delete;
  ~rkh_uloop_timer();
};

// Binds the timer to its event; a running timer is stopped and unlinked.
void rkh_tmr_init(rkh_uloop_timer *t, const hsm::Event *e);
// Starts (or restarts) the timer for `ms` milliseconds towards `m`.
void rkh_tmr_start(rkh_uloop_timer *t, hsm::Machine *m, uint32_t ms);
// Stops the timer; it posts nothing and stays in the active list.
void rkh_tmr_stop(rkh_uloop_timer *t);
// The loop callback of every timer.
void rkh_tmr_uloop_cb(loop::Timeout &to);
// True while the timer is in the active list.
bool rkh_tmr_listed(const rkh_uloop_timer *t);

// ---- start glue ----

// Trigger scheduler: activates `m` with a queue of `queue_size` events, then
// dispatches what its start posted. Returns 0 or -1.
int rkh_thread_start(hsm::Machine &m, size_t queue_size = 64);
// Synchronous scheduler: logs its name, activates `m`, dispatches what is
// ready. Returns 0 or -1.
int rkh_hk_start(hsm::Machine &m, size_t queue_size);
// Logs the end of the framework.
void rkh_hk_exit();

// A machine started per logical connector from a packed argument.
struct ConnectorMachine : hsm::Machine {
  int32_t cp_index = 0;     // charging-point index
  int32_t lconn_index = 0;  // logical-connector index
  int32_t slot = 0;         // slot in the table of machines
  int32_t connector = 0;    // lconn_index + 1

  using hsm::Machine::Machine;
};

// Starts the machine of one slot: fills in the indexes, sets its priority to
// prio_base + slot and activates it with `queue_size` events, then dispatches
// what is ready. Returns 0 or -1.
int rkh_connector_start(ConnectorMachine &m, int cp_index, int lconn_index, int slot,
                        unsigned prio_base, size_t queue_size);

// The packed start of a connector machine: charging-point index in bits
// 24-31, logical-connector index in bits 16-23, slot in bits 0-15. A slot
// beyond `table` is refused and logged. Returns 0 or -1.
template <class M>
int rkh_cp_hk_start(std::span<M> table, uint32_t packed, unsigned prio_base = 1,
                    size_t queue_size = 64) {
  int cp = static_cast<int>(packed >> 24);
  int lc = static_cast<int>((packed >> 16) & 0xff);
  int slot = static_cast<int>(packed & 0xffff);
  LOGINFO("%s [%d-%d->%d]\n", __func__, cp, lc, slot);
  if (static_cast<size_t>(slot) >= table.size()) {
    LOGERR("machine slot %d beyond the table of %zu", slot, table.size());
    return -1;
  }
  return rkh_connector_start(table[slot], cp, lc, slot, prio_base, queue_size);
}
