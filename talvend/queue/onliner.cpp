#include "onliner.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "chargingpoint.h"
#include "heartbeat_interval.h"
#include "kvspool_index.h"
#include "log.h"
#include "probe.h"
#include "queue.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

using talvend::kv_set;

namespace {

struct in_flight {
  std::unique_ptr<talvend::kv_spoolreader> reader;
  std::unique_ptr<kv_set> set;
  std::string action;
  bool offline = false;
  queue_sender sender = nullptr;  // that took it
  int resends = 0;                // after CALLERRORs
  loop::Timeout resend;           // the next one
  bool boot = false;              // the point's held BootNotification (no reader)
};
std::array<in_flight, kChargingPoints> flights;

// The registration of each point since its (re)boot, and the one
// BootNotification it holds for sending ahead of both spools.
struct registration_slot {
  registration state = registration::accepted;
  std::unique_ptr<kv_set> boot;
  bool answered = false;  // the one sent last got its answer
  loop::Timeout wake;     // sends a newly held BootNotification from the loop
};
std::array<registration_slot, kChargingPoints> registrations;
// Goes on with a point's spools from the loop after records its sender
// could never send were consumed.
std::array<loop::Timeout, kChargingPoints> go_on;
void continue_queue(int cp);

queue_sender ws_sender = nullptr;
queue_sender soap_sender = nullptr;
lc_state_fn lc_state_source = nullptr;
authorize_unanswered_fn authorize_unanswered = nullptr;
probe_fn probe = http_get_wsdl;
reconnect_fn reconnect = nullptr;
empty_queue_check_fn empty_queue_check = nullptr;

bool cp_ok(int cp) { return cp >= 0 && cp < kChargingPoints; }

void release(in_flight &f) {
  talvend::kv_spoolreader_free(f.reader);
  f.set.reset();
  f.action.clear();
  f.sender = nullptr;
  f.resends = 0;
  f.resend.cancel();
  f.boot = false;
}

// One row of the present-status table: the machine state, what it reports.
struct state_status {
  const char *state, *info;
  int kind, status, error;
};
#if TALVEND_OCPP == 15
// A plugged connector is still Available; one in use is Occupied.
constexpr int kPluggedStatus = ocpp::kAvailable, kInUseStatus = ocpp::kOccupied;
#else
constexpr int kPluggedStatus = ocpp::kPreparing, kInUseStatus = ocpp::kCharging;
#endif
constexpr state_status state_statuses[] = {
    {"ready", "available", 1, ocpp::kAvailable, ocpp::kNoError},
    {"ev_connected", "EVConnected", 1, kPluggedStatus, ocpp::kNoError},
    {"meter", "charging", 6, kInUseStatus, ocpp::kNoError},
    {"faulted", "faulted", 5, ocpp::kFaulted, ocpp::kOtherError},
    {"unavailable", "unavailable", 3, ocpp::kUnavailable, ocpp::kNoError},
    {"reserved", "reserved", 4, ocpp::kReserved, ocpp::kNoError},
    {"update_firmware", "update_firmware", 7, ocpp::kUnavailable, ocpp::kNoError},
};

int serial_index(const char *serial) { return serial ? cp_index_by_serial(serial) : -1; }

// The logical connector an Authorize record is for ("" for another record).
std::string authorize_lc(const kv_set &set) {
  const talvend::kv_pair *a = talvend::kv_set_find(set, "action");
  if (!a || a->value != "/Authorize") return "";
  const talvend::kv_pair *lc = talvend::kv_set_find(set, "logicalconnector");
  return lc ? lc->value : "";
}

void report_unanswered(int cp, const std::string &lc_name) {
  if (lc_name.empty()) return;
  LOGINFO("Authorize of %s: no answer will come", lc_name.c_str());
  if (authorize_unanswered) authorize_unanswered(cp, lc_name);
}

}  // namespace

bool onliner_json_backend() { return std::strncmp(uci_talvend_internal_backend_url_get(), "ws", 2) == 0; }

int cp_online(const char *serial) {
  int i = serial_index(serial);
  uci_chargingpoint_rt_ctx *rt = i >= 0 ? cp_uci_rt(i) : nullptr;
  bool network = uci_talvend_rt_internal_network_online_get();
  bool reachable = onliner_json_backend() ? (rt && uci_chargingpoint_rt_common_backend_online_get(rt))
                                          : uci_talvend_rt_internal_backend_online_get();
  bool rejected = rt && uci_chargingpoint_rt_common_message_rejected_get(rt);
  std::string offline = offline_queue_dir(serial);
  bool offline_empty = talvend::kv_spool_is_empty(offline) == 1;
  int pct = 100;
  uint64_t total = 0;
  talvend::kv_spool_stats(offline, pct, total);
  int online = network && reachable && offline_empty && !rejected ? 1 : 0;
  // Asked for every message: a line at INFO only when the answer changes.
  const bool changed = !rt || uci_chargingpoint_rt_common_online_get(rt) != (online != 0);
  if (rt) {
    uci_chargingpoint_rt_common_offline_messages_set(rt, !offline_empty);
    uci_chargingpoint_rt_common_online_set(rt, online != 0);
  }
  LOG_AT(changed ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG, "[%s] online %d -> %d %d %d %d (%d%%)", serial ? serial : "",
         online, network ? 1 : 0, reachable ? 1 : 0, rejected ? 0 : 1, offline_empty ? 1 : 0, pct);
  return online;
}

int cp_offline(const char *serial) { return cp_online(serial) ? 0 : 1; }

// ---- senders ----

void queue_register_ws_sender(queue_sender sender) { ws_sender = sender; }
void queue_register_soap_sender(queue_sender sender) { soap_sender = sender; }

bool queue_in_flight(int cp) {
  return cp_ok(cp) && (flights[static_cast<size_t>(cp)].reader != nullptr || flights[static_cast<size_t>(cp)].boot);
}

const kv_set *queue_in_flight_record(int cp) {
  return queue_in_flight(cp) ? flights[static_cast<size_t>(cp)].set.get() : nullptr;
}

void queue_reply_accepted(int cp) {
  if (!queue_in_flight(cp)) return;
  in_flight &f = flights[static_cast<size_t>(cp)];
  if (f.boot) {
    // Answered (or refused with a CALLERROR): the held BootNotification
    // is spent. One that brought no answer is asked again after the
    // retry interval.
    registration_slot &r = registrations[static_cast<size_t>(cp)];
    r.boot.reset();
    release(f);
    if (!r.answered && !queue_registration_accepted(cp)) queue_boot_answer(cp, registration::unanswered, 0);
    return;
  }
  // Acknowledged: the record leaves the spool's files.
  if (talvend::kv_spool_ack_and_remove(*f.reader) != 0) LOGERR("ack of %s failed", f.action.c_str());
  release(f);
}

void queue_reply_failed(int cp) {
  if (!queue_in_flight(cp)) return;
  in_flight &f = flights[static_cast<size_t>(cp)];
  // A BootNotification stays held; a spooled record is read again.
  if (f.reader) talvend::kv_spoolreader_rewind(*f.reader);
  release(f);
}

void queue_in_flight_clear() {
  for (auto &f : flights) release(f);
  for (auto &t : go_on) t.cancel();
}

int queue_read_and_process_message(const std::string &dir, int cp) {
  if (!cp_ok(cp) || queue_in_flight(cp)) return -1;
  if (!queue_spools_may_go(cp)) return -1;
#if TALVEND_OCPP == 15
  // The 1.5 build has no OCPP-J messages: with a WebSocket URL the records
  // stay where they are.
  if (onliner_json_backend()) {
    LOGINFO("%s", dir.c_str());
    uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
    LOGINFO("ws get connected %d, at cp index %d", rt ? uci_chargingpoint_rt_common_backend_online_get(rt) : 0, cp);
    if (empty_queue_check) empty_queue_check();
    return -1;
  }
#endif
  queue_sender sender = onliner_json_backend() ? ws_sender : soap_sender;
  if (!sender) return -1;
  in_flight &f = flights[static_cast<size_t>(cp)];
  bool consumed = false;
  // Records that cannot be sent are consumed here; a bounded number per call.
  for (int tries = 0; tries < 64; ++tries) {
    std::string action;
    int r = queue_read_action_message(dir, action, f.reader, f.set);
    if (r == 0) break;
    if (r < 0) {
      if (talvend::kv_spool_is_empty(dir) == 1) break;
      continue;
    }
    if (action.size() > kActionMax || !queue_record_valid(*f.set, action)) {
      LOGERR("unknown action %s", action.substr(0, 64).c_str());
      talvend::kv_spool_ack_and_remove(*f.reader);
      release(f);
      continue;
    }
    f.action = action;
    f.offline = dir == offline_queue_dir(cp_serial(cp).c_str());
    f.sender = sender;
    int sent = sender(cp, *f.set, action);
    if (sent > 0) {
      // Never sendable: consumed, the next record follows.
      queue_reply_accepted(cp);
      consumed = true;
      continue;
    }
    if (sent < 0) queue_reply_failed(cp);
    break;
  }
  if (consumed && !queue_in_flight(cp)) {
    loop::Timeout &t = go_on[static_cast<size_t>(cp)];
    t.cb = [cp](loop::Timeout &) { continue_queue(cp); };
    t.set_real(0);
  }
  if (empty_queue_check) empty_queue_check();
  return -1;
}

int online_queue_read_and_process(int cp) {
  return queue_read_and_process_message(online_queue_dir(cp_serial(cp).c_str()), cp);
}

int offline_queue_read_and_process(int cp) {
  return queue_read_and_process_message(offline_queue_dir(cp_serial(cp).c_str()), cp);
}

// ---- what the transports report ----

namespace {

// Sendings of a transaction's record answered with a CALLERROR, when
// TransactionMessageAttempts is 0.
constexpr int kTransactionResends = 3;

bool transaction_action(const std::string &a) {
  return a == "/StartTransaction" || a == "/StopTransaction" || a == "/MeterValues";
}

// After an answer: the offline spool first; once it is empty the point is
// online again, then the online spool.
void continue_queue(int cp) {
  const std::string &sn = cp_serial(cp);
  // Only the emptiness is asked after each reply: the consumed share of a
  // spool costs a look at every file still unread, which would make a full
  // replay quadratic.
  bool empty = talvend::kv_spool_is_empty(offline_queue_dir(sn.c_str())) == 1;
  if (empty) LOGDEBUG("check offline pct_consumed %d", 100);
  bool was_online = uci_chargingpoint_rt_common_online_get(cp_uci_rt(cp));
  if (!empty || !was_online) {
    LOGINFO(!empty ? "offline spool not empty" : "a online!!");
    onliner_check_new_offline_messages(sn.c_str());
    if (!empty) return;
  }
  loop::Timeout &hb = cp_heartbeat_timer(cp);
  if (hb.cb && !hb.pending()) {
    LOGINFO("hb interval %d", uci_talvend_internal_heartbeat_interval_get());
    hb.set(heartbeat_period_ms());
  }
  onliner_check_new_online_messages(sn.c_str());
}

// The record in flight goes out again through the sender that took it.
void resend(int cp) {
  if (!queue_in_flight(cp)) return;
  in_flight &f = flights[static_cast<size_t>(cp)];
  int sent = f.sender ? f.sender(cp, *f.set, f.action) : -1;
  if (sent < 0) {
    queue_reply_failed(cp);
  } else if (sent > 0) {
    queue_reply_accepted(cp);
    continue_queue(cp);
  }
}

// A StartTransaction given up: its connector has no transaction id, so
// the session's StopTransaction and MeterValues carry none of another
// session.
void start_given_up(int cp, const kv_set &set) {
  const talvend::kv_pair *lc_name = talvend::kv_set_find(set, "logicalconnector");
  int lc = lc_name ? cp_lc_index_by_name(cp, lc_name->value.c_str()) : -1;
  LOGERR("the central system does not know the session of %s", lc_name ? lc_name->value.c_str() : "");
  if (lc < 0) return;
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  uci_chargingpoint_connector_transaction_id_set(cfg, lc + 1, ocpp::kNoTransaction);
  uci_chargingpoint_commit(cfg);
}

}  // namespace

void queue_link_up(int cp) {
  if (!cp_ok(cp)) return;
  const std::string &sn = cp_serial(cp);
  int pct = 100, empty = 1;
  uint64_t total = 0;
  offline_queue_stats(sn.c_str(), pct, total, empty);
  LOGINFO("offline pct_consumed %d", pct);
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  if (!empty) {
    onliner_check_new_offline_messages(sn.c_str());
  } else {
    if (!uci_chargingpoint_rt_common_online_get(rt)) {
      LOGINFO("a online!!");
      // Makes the point online, deletes the offline files, queues the
      // statuses and restarts the heartbeat timer.
      onliner_check_new_offline_messages(sn.c_str());
    }
    onliner_check_new_online_messages(sn.c_str());
  }
  if (!uci_chargingpoint_rt_common_online_get(rt)) wake_up_all_offline_charging_points();
}

void queue_link_answer(int cp, queue_answer answer) {
  if (!queue_in_flight(cp)) return;
  in_flight &f = flights[static_cast<size_t>(cp)];
  const bool failed = answer == queue_answer::call_error || answer == queue_answer::no_answer;
  const char *what = answer == queue_answer::no_answer ? "left unanswered" : "answered with a CALLERROR";
  if (failed && transaction_action(f.action)) {
    int attempts = uci_talvend_internal_transaction_message_attemps_get();
    if (attempts == 0) attempts = kTransactionResends;
    if (f.resends < attempts) {
      ++f.resends;
      // The interval times the sendings so far.
      int64_t wait = timer_period_ms(uci_talvend_internal_transaction_message_retry_interval_get()) * f.resends;
      LOGINFO("%s %s: sent again in %lld s (%d of %d)", f.action.c_str() + 1, what,
              static_cast<long long>(wait / 1000), f.resends, attempts);
      f.resend.cb = [cp](loop::Timeout &) { resend(cp); };
      f.resend.set(wait);
      return;
    }
    LOGERR("%s %s %d times: dropped", f.action.c_str() + 1, what, f.resends + 1);
    if (f.action == "/StartTransaction") start_given_up(cp, *f.set);
  }
  if (answer == queue_answer::no_answer && !f.boot && !transaction_action(f.action))
    LOGINFO("%s left unanswered: given up, the link stays", f.action.c_str() + 1);
  const std::string unanswered = answer == queue_answer::no_answer && f.set ? authorize_lc(*f.set) : "";
  queue_reply_accepted(cp);
  report_unanswered(cp, unanswered);
  if (answer != queue_answer::unusable) continue_queue(cp);
}

bool queue_link_down(int cp) {
  if (!cp_ok(cp)) return false;
  if (queue_in_flight(cp)) {
    in_flight &f = flights[static_cast<size_t>(cp)];
    const std::string authorize = f.set && !f.boot ? authorize_lc(*f.set) : "";
    if (!authorize.empty()) {
      // Its answer is lost with the link, and an Authorize is never sent
      // again: the decision waiting for it is taken without it.
      LOGINFO("Authorize in flight dropped with the link");
      queue_reply_accepted(cp);
      report_unanswered(cp, authorize);
    } else {
      LOGINFO("Rewind last message");
      queue_reply_failed(cp);
    }
  }
  const std::string &sn = cp_serial(cp);
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  if (!uci_chargingpoint_rt_common_online_get(rt) && !cp_online(sn.c_str())) return false;
  LOGINFO("a offline!!");
  uci_chargingpoint_rt_common_online_set(rt, false);
  mv_messages_online_to_offline(sn.c_str());
  return true;
}

// ---- the online spool's watch ----

namespace {

// The spool index's reports of names that others create or delete, taken
// by the loop rather than at every look-up of a spool.
loop::Fd spool_events;

void watch_spool_events() {
  if (spool_events.registered()) return;
  spool_events.fd = talvend::spool_events_fd();
  if (spool_events.fd < 0) return;
  spool_events.cb = [](loop::Fd &, unsigned) { talvend::spool_events_take(); };
  if (spool_events.add(loop::READ) == 0)
    talvend::spool_events_from_loop([] { return spool_events.registered(); });
}

}  // namespace

int onliner_init(const char *serial) {
  watch_spool_events();
  int i = serial_index(serial);
  if (i < 0) return -1;
  loop::Fd &w = cp_onliner_watch(i);
  w.remove();
  if (w.fd >= 0) ::close(w.fd);
  w.fd = -1;
  std::string dir = online_queue_dir(serial);
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    LOGERR("failed to inotify on %s: %s\n", dir.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  w.fd = fd;
  std::string sn = serial;
  w.cb = [sn](loop::Fd &self, unsigned) {
    char buf[512];
    while (::read(self.fd, buf, sizeof buf) > 0) {
    }
    // What others changed in the spools is known before the look.
    talvend::spool_events_take();
    onliner_check_new_online_messages(sn.c_str());
  };
  w.add(loop::READ);
  return 0;
}

void onliner_online_dir_moved(const char *serial) {
  int i = serial_index(serial);
  if (i < 0 || cp_onliner_watch(i).fd < 0) return;
  onliner_init(serial);
}

void onliner_check_new_online_messages(const char *serial) {
  int i = serial_index(serial);
  if (i < 0) return;
  if (queue_in_flight(i)) {
    LOGDEBUG("Serialize queued messages...");
    return;
  }
  if (!queue_spools_may_go(i)) return;
  if (!cp_online(serial)) {
    LOGINFO("move online message to offline queue!");
    return;
  }
  int pct = 100, empty = 1;
  uint64_t total = 0;
  online_queue_stats(serial, pct, total, empty);
  LOGDEBUG("online pct_consumed %d%% empty %d", pct, empty);
  if (empty) {
    if (empty_queue_check) empty_queue_check();
    return;
  }
  LOGDEBUG("Online queue - non empty! -> read and send messages");
  online_queue_read_and_process(i);
}

void onliner_check_new_offline_messages(const char *serial) {
  int i = serial_index(serial);
  if (i < 0) return;
  if (queue_in_flight(i)) {
    LOGDEBUG("Serialize queued messages...");
    return;
  }
  // Before the registration is accepted the point neither replays nor
  // goes online: its BootNotification goes first.
  if (!queue_spools_may_go(i)) return;
  std::string dir = offline_queue_dir(serial);
  if (talvend::kv_spool_is_empty(dir) != 1) {
    LOGINFO("Offline queue - non empty! -> read and send messages");
    offline_queue_read_and_process(i);
    return;
  }
  LOGINFO("Offline queue empty!!, go to online");
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(i);
  uci_chargingpoint_rt_common_online_set(rt, true);
  uci_chargingpoint_rt_common_message_rejected_set(rt, false);
  LOGINFO("clean offline pool /home/talvend/offline/%s/logs/kv*", serial);
  queue_remove_kv_files(dir);
  online_queue_actual_status_notification(i, true);
  loop::Timeout &hb = cp_heartbeat_timer(i);
  if (hb.cb) hb.set(heartbeat_period_ms());
}

int mv_messages_online_to_offline(const char *serial) {
  int i = serial_index(serial);
  // The record in flight of the online spool is read again by the move.
  if (i >= 0 && queue_in_flight(i) && !flights[static_cast<size_t>(i)].offline) queue_reply_failed(i);
  std::string online = online_queue_dir(serial);
  std::string offline = offline_queue_dir(serial);
  auto reader = talvend::kv_spoolreader_new(online);
  if (!reader) {
    LOGERR("kv_spoolreader_new error %s", online.c_str());
    return -1;
  }
  int result = 0;
  kv_set set;
  // The dropped Authorizes, reported once the move is over.
  std::vector<std::string> unanswered;
  for (;;) {
    int r = talvend::kv_spool_read(*reader, set);
    if (r == 0) break;
    if (r < 0) {
      result = -1;
      break;
    }
    const talvend::kv_pair *a = talvend::kv_set_find(set, "action");
    if (!a) {
      LOGERR("no action key on message");
    } else if (a->value == "/Heartbeat" || a->value == "/Authorize") {
      LOGINFO("dont mv %s", a->value.c_str());
      const std::string lc = authorize_lc(set);
      if (!lc.empty()) unanswered.push_back(lc);
    } else {
      const talvend::kv_pair *st = a->value == "/StatusNotification" ? talvend::kv_set_find(set, "status") : nullptr;
      if (st)
        LOGINFO("mv %s %s", a->value.c_str(), status_number_to_word(std::atoi(st->value.c_str())));
      else
        LOGINFO("mv %s", a->value.c_str());
      // A transaction's record is kept when the offline spool has no room.
      if (queue_write(offline, set) != 0) {
        LOGERR("error mving");
        result = -1;
        break;
      }
    }
    // Consumed online only once its copy is written (or it was dropped).
    if (talvend::kv_spool_ack(*reader) != 0) {
      result = -1;
      break;
    }
  }
  talvend::kv_spoolreader_free(reader);
  for (const std::string &lc : unanswered) report_unanswered(i, lc);
  if (result != 0) return -1;
  if (talvend::kv_spool_is_empty(online) == 1) {
    LOGINFO("clean online pool /tmp/%s/kv*", serial);
    queue_remove_kv_files(online);
  }
  return 0;
}

void wake_up_all_offline_charging_points() {
  int n = uci_talvend_rt_internal_chargingpoints_get();
  for (int i = 0; i < n && i < kChargingPoints; ++i) {
    const std::string &sn = cp_serial(i);
    if (sn.empty()) continue;
    LOGINFO("wake up onliner on %s??", sn.c_str());
    if (!uci_chargingpoint_rt_common_online_get(cp_uci_rt(i))) {
      LOGINFO("wake up onliner on %s", sn.c_str());
      onliner_check_new_offline_messages(sn.c_str());
    }
  }
}

void onliner_set_lc_state_source(lc_state_fn fn) { lc_state_source = fn; }
void onliner_set_authorize_unanswered(authorize_unanswered_fn fn) { authorize_unanswered = fn; }

void online_queue_actual_status_notification(int cp, bool only_changed) {
  if (!cp_ok(cp)) return;
  const std::string &sn = cp_serial(cp);
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  int n = cp_logical_connector_count(cp);
  for (int j = 0; j < n; ++j) {
    LOGINFO("loop %d -> %d", j, n);
    int pc = uci_chargingpoint_connector_connector_id_get(cp_uci(cp), j + 1);
    if (pc < 0 || pc > 2) pc = 0;
    const char *state = lc_state_source ? lc_state_source(cp, j) : nullptr;
    const state_status *row = nullptr;
    for (const auto &s : state_statuses)
      if (state && std::strcmp(state, s.state) == 0) row = &s;
    if (!row) {
      LOGINFO("transitional state, dont send status notification");
      continue;
    }
    status_notification_msg m;
    m.logicalconnector = cp_lc_name(cp, j);
    m.status = row->status;
    m.errorCode = row->error;
    m.info = row->info;
    // A metered session reports what its connector does now (charging,
    // suspended by the vehicle or by the station), as entering meter does.
    if (std::strcmp(row->state, "meter") == 0) {
      const char *word = uci_chargingpoint_rt_connector_fsm_get(cp_uci_rt(cp), j + 1);
      for (const char *metered : {"charging", "suspendedev", "suspendedevse"})
        if (word && std::strcmp(word, metered) == 0) {
#if TALVEND_OCPP == 15
          m.status = ocpp_status_from_word(word);
#else
          m.status = status_word_to_number(word);
#endif
          m.info = word;
        }
    }
    m.timestamp = now;
    m.vendorId = "KORVANTA";
    if (only_changed && queue_status_already_queued(sn.c_str(), m)) {
      LOGINFO("status %d of %s already reported", m.status, m.logicalconnector.c_str());
      continue;
    }
    online_several_queue_add_status_notification(sn.c_str(), pc, row->kind, j, m);
  }
  if (only_changed) queue_offline_statuses_reported(sn.c_str());
}

void onliner_set_probe(probe_fn fn) { probe = fn; }
void onliner_set_reconnect(reconnect_fn fn) { reconnect = fn; }
void onliner_set_empty_queue_check(empty_queue_check_fn fn) { empty_queue_check = fn; }

void onliner_wake_reader(const char *serial) {
  int pct = 100, empty = 1;
  uint64_t total = 0;
  offline_queue_stats(serial, pct, total, empty);
  LOGINFO("check offline pct_consumed %d", pct);
  if (!empty)
    onliner_check_new_offline_messages(serial);
  else
    onliner_check_new_online_messages(serial);
}

int onliner_offline_tick(const char *serial) {
  int i = serial_index(serial);
  uci_chargingpoint_rt_ctx *rt = i >= 0 ? cp_uci_rt(i) : nullptr;
  bool json = onliner_json_backend();
  bool network = uci_talvend_rt_internal_network_online_get();
  bool reachable = json ? (rt && uci_chargingpoint_rt_common_backend_online_get(rt))
                        : uci_talvend_rt_internal_backend_online_get();
  bool rejected = rt && uci_chargingpoint_rt_common_message_rejected_get(rt);
  if (network && reachable && rejected) {
    LOGINFO("it's online?! but rejected message...");
    if (!json && probe) probe(1);
    return 0;
  }
  if (network && !reachable) {
    if (json) {
      if (reconnect) reconnect();
    } else if (probe) {
      probe(rejected ? 1 : 0);
    }
    return 1;
  }
  LOGINFO("it is not online????");
  if (json) {
    onliner_wake_reader(serial);
  } else if (probe) {
    probe(rejected ? 1 : 0);
  }
  return 1;
}

// ---- registration ----

namespace {

void send_held_boot(int cp) {
  registration_slot &r = registrations[static_cast<size_t>(cp)];
  if (!r.boot || queue_in_flight(cp)) return;
#if TALVEND_OCPP == 15
  if (onliner_json_backend()) return;  // no OCPP-J messages in the 1.5 build
#endif
  queue_sender sender = onliner_json_backend() ? ws_sender : soap_sender;
  if (!sender) return;
  in_flight &f = flights[static_cast<size_t>(cp)];
  f.set = std::make_unique<kv_set>(*r.boot);
  f.action = "/BootNotification";
  f.offline = false;
  f.sender = sender;
  f.boot = true;
  r.answered = false;
  int sent = sender(cp, *f.set, f.action);
  if (sent < 0) {
    release(f);  // not now: it stays held for the next connection
  } else if (sent > 0) {
    LOGERR("BootNotification could not be built");
    r.boot.reset();
    release(f);
  }
}

const char *registration_word(registration st) {
  switch (st) {
    case registration::accepted: return "Accepted";
    case registration::pending: return "Pending";
    case registration::rejected: return "Rejected";
    default: return "not answered";
  }
}

}  // namespace

registration queue_registration(int cp) {
  return cp_ok(cp) ? registrations[static_cast<size_t>(cp)].state : registration::accepted;
}

bool queue_registration_accepted(int cp) { return queue_registration(cp) == registration::accepted; }

void queue_registration_begin(int cp) {
  if (!cp_ok(cp)) return;
  registration_slot &r = registrations[static_cast<size_t>(cp)];
  r.state = registration::unanswered;
  r.boot.reset();
  r.wake.cancel();
}

void queue_registration_forget() {
  for (auto &r : registrations) {
    r.state = registration::accepted;
    r.boot.reset();
    r.wake.cancel();
  }
}

const kv_set *queue_held_boot(int cp) {
  return cp_ok(cp) ? registrations[static_cast<size_t>(cp)].boot.get() : nullptr;
}

int queue_hold_boot(int cp, kv_set set) {
  if (!cp_ok(cp)) return -1;
  registration_slot &r = registrations[static_cast<size_t>(cp)];
  if (flights[static_cast<size_t>(cp)].boot) {
    LOGINFO("a BootNotification awaits its answer: no second one");
    return 0;
  }
  LOGINFO(r.boot ? "BootNotification held in place of the unsent one" : "BootNotification held ahead of the spools");
  r.boot = std::make_unique<kv_set>(std::move(set));
  r.wake.cb = [cp](loop::Timeout &) { send_held_boot(cp); };
  r.wake.set_real(0);
  return 0;
}

bool queue_spools_may_go(int cp) {
  if (queue_registration_accepted(cp)) return true;
#if TALVEND_OCPP == 15
  // The 1.5 build sends nothing over OCPP-J: its hand-over keeps the
  // records where they are, the BootNotification's too.
  if (onliner_json_backend()) return true;
#endif
  LOGDEBUG("cp index %d: requests wait for an accepted BootNotification", cp);
  send_held_boot(cp);
  return false;
}

void queue_boot_answer(int cp, registration answer, int interval_s) {
  if (!cp_ok(cp)) return;
  registrations[static_cast<size_t>(cp)].state = answer;
  registrations[static_cast<size_t>(cp)].answered = true;
  loop::Timeout &retry = cp_boot_timer(cp);
  if (answer == registration::accepted) {
    registrations[static_cast<size_t>(cp)].boot.reset();
    retry.cancel();
    loop::Timeout &hb = cp_heartbeat_timer(cp);
    if (hb.cb) hb.set(heartbeat_period_ms());
    LOGINFO("cp index %d: BootNotification accepted", cp);
    return;
  }
  // The answer's interval is the least wait; without one the configured
  // retry interval.
  const int64_t ms = interval_s > 0 ? timer_period_ms(interval_s) : boot_retry_period_ms();
  const time_t at = time(nullptr) + static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&at, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (answer == registration::pending)
    LOGINFO("cp index %d: BootNotification Pending: the next one goes out in %lld s, at %s", cp,
            static_cast<long long>(ms / 1000), when);
  else
    LOGWARN("cp index %d: BootNotification %s: the next one goes out in %lld s, at %s", cp,
            registration_word(answer), static_cast<long long>(ms / 1000), when);
  if (retry.cb) retry.set(ms);
  else LOGERR("cp index %d: no BootNotification retry timer", cp);
}
