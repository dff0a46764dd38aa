#include "paymerdlconnfsm.h"

#include <cstdio>
#include <span>
#include <vector>

#include "cptable.h"
#include "h24.h"
#include "handlers.h"
#include "log.h"
#include "paymerd.h"
#include "uci_paymerd.h"

namespace paymerd::lconnfsm {

std::array<PaymerdLconnFsm, kMachines> paymerdlconnfsms;
uint8_t cancel = 0;

namespace {
void paymerdlconnfsm_init(hsm::Machine &m) {
  LOGINFO("%s\n", "paymerdlconnfsm_init");
  auto &c = static_cast<PaymerdLconnFsm &>(m);
  rkh_tmr_init(&c.timer, &event_TRUE);
  c.preauth_amount = uci_paymerd_internal_pre_amount_get();
  c.final_cost = 0;
  c.state_index = IDX_START;
}

// "%s.open_authorization" on physical connector pconn.
void send_open_authorization_to(const std::string &pconn, const std::string &uid, bool accepted,
                                const char *reason) {
  bus::Blob b;
  b.add_string("uid", uid);
  b.add_bool("accepted", accepted);
  b.add_string("reason", reason);
  b.add_string("from", "paymerd");
  daemon().a.send_event(pconn + ".open_authorization", b);
}

// Refuses a request that never reached the terminal: no payment uid was
// given to it.
void refuse_request(const PaymerdLconnFsm &m, int pc, const char *reason) {
  send_open_authorization_to(get_physical_connector_name(0, m.lconn_index, pc), h24::h24_pay_field(0), false,
                             reason);
}

// Payments asked for before the connector machines run (the connectors are
// not known yet): one per physical connector name, the latest amount.
struct EarlyPayment {
  std::string pconn;
  float amount;
};
std::vector<EarlyPayment> g_early;
bool g_machines_run = false;
// More names than a unit has connectors come from no connector of it.
constexpr size_t kEarlyMax = static_cast<size_t>(kMaxLogical) * kMaxPhysical;
log_limiter g_unknown{.what = "payments refused for names of no connector"};
log_limiter g_unknown_disable{.what = "reader disables ignored for names of no connector"};

// "<pconn>.enable_visa_reader" -> "<pconn>".
std::string pconn_of(const std::string &event) { return event.substr(0, event.rfind('.')); }

void refuse_unknown(const std::string &pconn, const char *why) {
  LOG_LIMITED(g_unknown, LOG_LEVEL_WARN, "payment asked for on %s refused: %s\n", pconn.c_str(), why);
  send_open_authorization_to(pconn, h24::h24_pay_field(0), false, "charger");
}

// The machine of an event's physical connector, without a log line.
PaymerdLconnFsm *machine_of_event(const std::string &event, int &pc);

// Runs a payment request: the machine is in polling.
void take_request(PaymerdLconnFsm &m, int pc, float amount) {
  m.pconn_index = pc;
  if (amount > 0) {
    m.preauth_amount = amount;
    uci_paymerd_internal_pre_amount_set(amount);
  } else {
    m.preauth_amount = uci_paymerd_internal_pre_amount_get();
  }
  rkh_tmr_stop(&m.timer);
  LOGINFO("BEFORE READY\n");
  post(m, event_READY);
}
}  // namespace

void paymerdlconnfsm_setup() {
  for (PaymerdLconnFsm &m : paymerdlconnfsms) {
    m.name = "paymerdlconnfsm";
    m.initial = &init_lconn;
    m.init = paymerdlconnfsm_init;
    m.sol.cb = [&m](loop::Timeout &) { post(m, event_SOLVED); };
    m.sal.cb = [&m](loop::Timeout &) { post(m, event_TRUE); };
  }
}

void request_payment(PaymerdLconnFsm &m, int pc, float amount) {
  const hsm::State *s = hsm::current(m);
  std::string name = get_physical_connector_name(0, m.lconn_index, pc);
  if (s == &polling) {
    take_request(m, pc, amount);
    return;
  }
  // On its way to polling with nothing left to settle: kept until then.
  if (s == &init_lconn || (s == &error && m.sol.pending())) {
    // One session per logical connector: the first socket to ask keeps it.
    if (m.kept && m.kept_pconn != pc) {
      LOGWARN("payment asked for on %s refused: %s asked first\n", name.c_str(),
              get_physical_connector_name(0, m.lconn_index, m.kept_pconn).c_str());
      refuse_request(m, pc, "charger");
      return;
    }
    m.kept = true;
    m.kept_pconn = pc;
    m.kept_amount = amount;
    LOGINFO("payment asked for on %s while the connector is in %s: it runs once the connector is ready\n",
            name.c_str(), s->name);
    return;
  }
  if ((s == &preauth_request || s == &authorizing) && pc == m.pconn_index) {
    LOGINFO("payment asked for on %s again while its pre-authorisation runs: that one answers it\n", name.c_str());
    return;
  }
  // A session is open or being settled on the connector.
  LOGWARN("payment asked for on %s refused: the connector is in %s\n", name.c_str(), s ? s->name : "no state");
  refuse_request(m, pc, "charger");
}

void request_payment_on(const std::string &event, float amount) {
  std::string pconn = pconn_of(event);
  if (!g_machines_run) {
    for (EarlyPayment &e : g_early) {
      if (e.pconn == pconn) {
        e.amount = amount;
        return;
      }
    }
    if (g_early.size() >= kEarlyMax) {
      refuse_unknown(pconn, "more names ask than the unit has connectors");
      return;
    }
    g_early.push_back({pconn, amount});
    LOGINFO("payment asked for on %s before the connectors are known: it runs once they are\n", pconn.c_str());
    return;
  }
  int pc = 0;
  PaymerdLconnFsm *m = machine_of_event(event, pc);
  if (!m) {
    refuse_unknown(pconn, "no connector of the terminal has that name");
    return;
  }
  request_payment(*m, pc, amount);
}

bool withdraw_payment_on(const std::string &event) {
  std::string pconn = pconn_of(event);
  if (g_machines_run) {
    int pc = 0;
    if (machine_of_event(event, pc)) return false;
    LOG_LIMITED(g_unknown_disable, LOG_LEVEL_WARN, "reader disabled on %s ignored: no connector of the terminal has that name\n",
                pconn.c_str());
    return true;
  }
  for (auto it = g_early.begin(); it != g_early.end(); ++it) {
    if (it->pconn == pconn) {
      g_early.erase(it);
      LOGINFO("payment asked for on %s before the connectors were known withdrawn: the reader was disabled\n",
              pconn.c_str());
      return true;
    }
  }
  return true;  // nothing runs yet that a disable could stop
}

void run_early_payments() {
  g_machines_run = true;
  std::vector<EarlyPayment> early;
  early.swap(g_early);
  for (const EarlyPayment &e : early) request_payment_on(e.pconn + ".enable_visa_reader", e.amount);
}

bool withdraw_kept_payment(PaymerdLconnFsm &m, int pc) {
  if (!m.kept || m.kept_pconn != pc) return false;
  m.kept = false;
  LOGINFO("kept payment request of %s withdrawn: the reader was disabled\n",
          get_physical_connector_name(0, m.lconn_index, pc).c_str());
  return true;
}

void run_kept_payment(PaymerdLconnFsm &m) {
  if (!m.kept) return;
  m.kept = false;
  take_request(m, m.kept_pconn, m.kept_amount);
}

void refuse_waiting_payments(const char *reason) {
  for (const EarlyPayment &e : g_early) send_open_authorization_to(e.pconn, h24::h24_pay_field(0), false, reason);
  g_early.clear();
  for (PaymerdLconnFsm &m : paymerdlconnfsms) {
    if (!m.registered) continue;
    if (m.kept) {
      m.kept = false;
      refuse_request(m, m.kept_pconn, reason);
    }
    if (hsm::current(m) == &preauth_request) refuse_request(m, m.pconn_index, reason);
  }
  // The caller exits next: what the socket did not take at once would be lost.
  if (!daemon().a.drain(kExitDrainMs)) LOGERR("the bus did not take every refusal before the exit\n");
}

int start_connector_machine(int cp, int lc, int slot) {
  uint32_t packed = (static_cast<uint32_t>(cp) << 24) | (static_cast<uint32_t>(lc) << 16) |
                    (static_cast<uint32_t>(slot) & 0xffff);
  return rkh_cp_hk_start(std::span<PaymerdLconnFsm>(paymerdlconnfsms), packed, kPrioBase);
}

static PaymerdLconnFsm *machine_of(int lc) {
  if (lc < 0) return nullptr;
  int slot = get_logical_connector_rkh_index(0, lc);
  if (slot < 0 || slot >= kMachines) return nullptr;
  PaymerdLconnFsm &m = paymerdlconnfsms[static_cast<size_t>(slot)];
  return m.registered ? &m : nullptr;
}

namespace {
PaymerdLconnFsm *machine_of_event(const std::string &event, int &pc) {
  pc = 0;
  return machine_of(find_lconn_by_event_name(event, pc));
}
}  // namespace

PaymerdLconnFsm *get_lconnfsm_by_physical_connector(const std::string &name) {
  int lc = -1, pc = -1;
  if (!find_physical_connector(0, name, lc, pc)) return nullptr;
  return machine_of(lc);
}

PaymerdLconnFsm *find_lconnfsm_by_event_name(const std::string &event, int &pc) {
  PaymerdLconnFsm *m = machine_of_event(event, pc);
  if (!m) LOGWARN("no connector machine for event %s, ignored\n", event.c_str());
  return m;
}

PaymerdLconnFsm *get_lconnfsm_by_event_name(const std::string &event) {
  int pc = 0;
  PaymerdLconnFsm *m = find_lconnfsm_by_event_name(event, pc);
  if (m) m->pconn_index = pc;
  return m;
}

int get_lconnfsm_state_by_physical_connector(const std::string &name) {
  PaymerdLconnFsm *m = get_lconnfsm_by_physical_connector(name);
  return m ? m->state_index : -1;
}

void post(PaymerdLconnFsm &m, const hsm::Event &e) {
  if (m.registered) rkh_sma_post_fifo(&m, &e);
}

void entry_log(const char *name) { LOGINFO("%s\n", name); }

std::string pconn_name(const PaymerdLconnFsm &m) { return get_physical_connector_name(0, m.lconn_index, m.pconn_index); }
std::string lconn_name(const PaymerdLconnFsm &m) { return get_logical_connector_name(0, m.lconn_index); }
std::string uid_text(const PaymerdLconnFsm &m) { return h24::h24_pay_field(m.uid); }
std::string code_text(const PaymerdLconnFsm &m) { return h24::h24_int_4digits(m.result_code); }

void send_new_task_request(const PaymerdLconnFsm &m, const char *type, int32_t opn, float amount) {
  bus::Blob b;
  b.add_string("type", type);
  b.add_int("opn", opn);
  b.add_double("amount", amount);
  daemon().a.send_event(pconn_name(m) + ".new_task_request", b);
}

void send_open_authorization(const PaymerdLconnFsm &m, bool accepted, const char *reason) {
  send_open_authorization_to(pconn_name(m), uid_text(m), accepted, reason);
}

void send_recipe(const std::string &pconn, const std::string &recipe, int32_t trade, int32_t opn, double cost) {
  std::string printable = h24::h24_printable(recipe);
  LOGINFO("RECIPE %s", printable.c_str());
  printf("RECIPE %s\n", printable.c_str());
  bus::Blob b;
  b.add_string("recipe", recipe);
  b.add_int("tradeNumber", trade);
  b.add_int("operationNumber", opn);
  b.add_double("cost", cost);
  daemon().a.send_event(pconn + ".recipe", b);
}

// Each machine has its own pause: two connectors in error at once both
// come out of it.
void arm_sol(PaymerdLconnFsm &m) { m.sol.set(kErrorPauseMs); }

void arm_sal(PaymerdLconnFsm &m) { m.sal.set(kErrorPauseMs); }

void register_events(const PaymerdLconnFsm &m) { register_connector_handlers(m.lconn_index); }

}  // namespace paymerd::lconnfsm
