// The scenario runner of the charge-point machine: a station root with the
// packages of one two-outlet charging point, the real bus with ubus-peer as
// the connectors' controller, the point's spools, and the two machines run
// in process on the event loop. Tests seed packages, post signals and
// run-time values as the event and reply handlers do, and read the state,
// the spools and the events the peer heard.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"
#include "chargingpoint.h"
#include "korvanta.h"
#include "log.h"
#include "loop.h"
#include "ocppchargingpointfsm.h"
#include "onliner.h"
#include "queue.h"
#include "spool_dump.h"
#include "talvend_subscriptions.h"
#include "testing.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"
#include "whitelist.h"

void cp_test_set_bus(bus::Context *ctx);

// The daemon machine's stand-in at priority 0: starting it selects the
// loop's dispatch as the daemon has it.
inline constexpr hsm::State cp_test_idle = {.name = "idle"};
inline hsm::Machine cp_test_daemon("daemon", 0, cp_test_idle);

class CpScenario : public ::testing::Test {
 protected:
  // Bound of a wait for what must come: only a hang reaches it, also on a
  // loaded machine with sanitizers.
  static constexpr int kHang = 30000;
  static constexpr const char *kSerial = "7J2001000001";
  static constexpr const char *kLeft = "7J2001000001.mennekesleft";
  static constexpr const char *kRight = "7J2001000001.mennekesright";

  // Extra objects of the peer (members of its "objects" array).
  virtual std::string extra_objects() { return ""; }

  void SetUp() override {
    setenv("STATION_HOSTNAME", kSerial, 1);
    log_init(LOG_OUTPUT_STDERR, "cpfsm_test");
    log_set_level(LOG_LEVEL_INFO);
    root.write("etc/config/korvanta",
               "config korvanta 'korvanta'\n\toption release '1.0'\n"
               "\toption factory_code 'V01-AC332-T2T2-1NN0-4G-00-0000000-000001'\n");
    root.write("tmp/.uci/.keep", "");
    root.write("tmp/.config/.keep", "");
    uci_korvanta_free();
    ASSERT_EQ(uci_korvanta_init(), 0);
    ASSERT_TRUE(broker.start());
    std::string connector = R"(,"type":"connector","methods":{"get_fsm":[{"reply":{"fsm":"available"}}],)"
                            R"("get_plugged":[{"reply":{"plugged":false}}],"set_fsm":[{"reply":{}}],)"
                            R"("get_uid":[{"reply":{"uid":"CAFE0042"}}]}})";
    std::string objects = R"({"name":")" + std::string(kLeft) + "\"" + connector + R"(,{"name":")" + kRight +
                          "\"" + connector +
                          R"(,{"name":"service","methods":{"list":[{"match":{"name":"norvid"},"reply":{"norvid":{}}}]}})"
                          R"(,{"name":"system","methods":{"reboot":[{"reply":{}}]}})";
    std::string extra = extra_objects();
    if (!extra.empty()) objects += "," + extra;
    ASSERT_TRUE(peer.start(R"({"objects":[)" + objects + R"(],"listen":["7J2001000001.*","7A1901000001.*"]})")) << peer.errors();
    talvend_subscriptions_reset();
    loop::init();
    ASSERT_EQ(rkh_thread_start(cp_test_daemon), 0);
    ASSERT_EQ(ctx.connect(broker.socket()), bus::STATUS_OK);
    cp_test_set_bus(&ctx);
    ASSERT_EQ(uci_talvend_init(), 0);
    ASSERT_EQ(uci_talvend_rt_init(), 0);
    uci_talvend_rt_internal_chargingpoints_set(1);
    cp_table_clear();
    cp_table_register_lookups();
    ASSERT_EQ(cp_set_serial(0, kSerial), 0);
    cp_set_logical_connector_count(0, 2);
    const char *names[2] = {kLeft, kRight};
    uci = uci_chargingpoint_init((std::string(kSerial) + "o").c_str());
    rt = uci_chargingpoint_rt_init((std::string(kSerial) + "ort").c_str());
    ASSERT_TRUE(uci && rt);
    for (int j = 0; j < 2; ++j) {
      cp_lc_set_name(0, j, names[j]);
      cp_lc_set_fsm_index(0, j, j);
      cp_lc_set_physical_connector_count(0, j, 1);
      cp_lc_set_physical_connector_name(0, j, 0, names[j]);
      const char *word = j == 0 ? "mennekesleft" : "mennekesright";
      ASSERT_GE(uci_chargingpoint_add_connector(uci, word), 0);
      ASSERT_GE(uci_chargingpoint_rt_add_connector(rt, word), 0);
    }
    cp_set_uci(0, uci);
    cp_set_uci_rt(0, rt);
    whitelist_init(cp_cached_whitelist(0));
    whitelist_init(cp_remote_whitelist(0));
    ASSERT_EQ(online_queue_init(kSerial, kOnlineQueueKib), 0);
    ASSERT_EQ(offline_queue_init(kSerial, kOfflineQueueKib), 0);
    online_dir = online_queue_dir(kSerial);
    offline_dir = offline_queue_dir(kSerial);
    set_online(false);
  }

  void TearDown() override {
    cp_fsm::cp_fsm_stop_all();
    queue_registration_forget();
    if (uci2) uci_chargingpoint_free(uci2);
    if (rt2) uci_chargingpoint_rt_free(rt2);
    rkh_sma_unregister(&cp_test_daemon);
    cp_test_daemon.current = nullptr;
    cp_test_set_bus(nullptr);
    cp_table_clear();
    uci_chargingpoint_free(uci);
    uci_chargingpoint_rt_free(rt);
    uci_talvend_free();
    uci_talvend_rt_free();
    uci_korvanta_free();
    ctx.disconnect();
    loop::done();
  }

  // A second charging point (index 1) with one outlet per logical connector
  // ("<sn>.<word>"), its packages and spools; its machines take slots 2 and
  // up and are restored as "available".
  void add_point(const std::string &sn, const std::vector<std::string> &words) {
    const int n = static_cast<int>(words.size());
    uci_talvend_rt_internal_chargingpoints_set(2);
    ASSERT_EQ(cp_set_serial(1, sn.c_str()), 0);
    cp_set_logical_connector_count(1, n);
    uci2 = uci_chargingpoint_init((sn + "o").c_str());
    rt2 = uci_chargingpoint_rt_init((sn + "ort").c_str());
    ASSERT_TRUE(uci2 && rt2);
    for (int j = 0; j < n; ++j) {
      const std::string name = sn + "." + words[static_cast<size_t>(j)];
      cp_lc_set_name(1, j, name.c_str());
      cp_lc_set_fsm_index(1, j, 2 + j);
      cp_lc_set_physical_connector_count(1, j, 1);
      cp_lc_set_physical_connector_name(1, j, 0, name.c_str());
      ASSERT_GE(uci_chargingpoint_add_connector(uci2, words[static_cast<size_t>(j)].c_str()), 0);
      ASSERT_GE(uci_chargingpoint_rt_add_connector(rt2, words[static_cast<size_t>(j)].c_str()), 0);
    }
    cp_set_uci(1, uci2);
    cp_set_uci_rt(1, rt2);
    whitelist_init(cp_cached_whitelist(1));
    whitelist_init(cp_remote_whitelist(1));
    ASSERT_EQ(online_queue_init(sn.c_str(), kOnlineQueueKib), 0);
    ASSERT_EQ(offline_queue_init(sn.c_str(), kOfflineQueueKib), 0);
    for (int j = 0; j < n; ++j) {
      ASSERT_EQ(cp_fsm::cp_fsm_start(1, j, 2 + j), 0);
      ASSERT_TRUE(testkit::pump_until([&] { return state2(j) != "init_cp"; }, kHang)) << j;
    }
    for (int j = 0; j < n; ++j) {
      uci_chargingpoint_rt_connector_fsm_set(rt2, j + 1, "available");
      cp_fsm::set_state_from_boot(1, j, "available");
      ASSERT_TRUE(testkit::pump_until([&] { return state2(j) == "ready"; }, kHang)) << state2(j);
    }
  }
  std::string state2(int j) {
    const char *s = cp_fsm::cp_fsm_state_name(1, j);
    return s ? s : "";
  }

  // Online needs an empty offline spool as well.
  void set_online(bool on) {
    if (on) queue_remove_kv_files(offline_dir);
    uci_talvend_rt_internal_network_online_set(on);
    uci_chargingpoint_rt_common_backend_online_set(rt, on);
    uci_chargingpoint_rt_common_message_rejected_set(rt, false);
  }

  cp_fsm::Fsm &machine(int j) { return cp_fsm::ocppchargingpointfsms[static_cast<size_t>(j)]; }
  std::string state(int j) {
    const char *s = cp_fsm::cp_fsm_state_name(0, j);
    return s ? s : "";
  }
  bool wait_state(int j, const std::string &s, int ms = kHang) {
    return testkit::pump_until([&] { return state(j) == s; }, ms);
  }
  // Runs the loop until the peer heard or was called with needle.
  bool heard(const std::string &needle, int ms = kHang) {
    return testkit::pump_until([&] { return peer.log().find(needle) != std::string::npos; }, ms);
  }
  void pump(int ms) { testkit::pump_until([] { return false; }, ms); }
  // Runs the loop until the look-up of the card reader of each of the first
  // points, armed when their machines start, has run: it writes the point's
  // rfid_enabled, so what a plug-in does before then depends on the
  // machine's speed.
  void wait_reader_checks(int points = 1) {
    ASSERT_TRUE(testkit::pump_until(
        [&] {
          for (int i = 0; i < points; ++i)
            if (cp_rfid_check_timer(i).pending()) return false;
          return true;
        },
        kHang));
  }
  // Runs the loop until what was posted to machine m is dispatched: its queue
  // empty and no dispatch pass pending.
  void settle(cp_fsm::Fsm &m) {
    ASSERT_TRUE(testkit::pump_until(
        [&] {
          const loop::Timeout *t = rkh_trigger(m.prio);
          return m.queue.count == 0 && (t == nullptr || !t->pending());
        },
        kHang))
        << m.name;
  }

  // Starts both machines and waits until they left init_cp.
  void start_machines() {
    ASSERT_EQ(cp_fsm::cp_fsm_start(0, 0, 0), 0);
    ASSERT_EQ(cp_fsm::cp_fsm_start(0, 1, 1), 0);
    for (int j = 0; j < 2; ++j)
      ASSERT_TRUE(testkit::pump_until([&] { return state(j) != "init_cp"; }, kHang)) << j;
  }
  // Starts both machines and restores them from the controller's word.
  void start_idle(const char *word = "available") {
    start_machines();
    // Idle as after an accepted BootNotification: its requests go.
    queue_registration_forget();
    for (int j = 0; j < 2; ++j) {
      uci_chargingpoint_rt_connector_fsm_set(rt, j + 1, word);
      cp_fsm::set_state_from_boot(0, j, word);
    }
    ASSERT_TRUE(wait_state(0, "ready")) << state(0);
    ASSERT_TRUE(wait_state(1, "ready")) << state(1);
  }
  // The first outlet's packages as they stand while a session of uid
  // charges there (before the machine enters meter).
  void charging_session(const char *uid) {
    uci_chargingpoint_connector_connector_id_set(uci, 1, 0);
    uci_chargingpoint_connector_session_uid_set(uci, 1, uid);
    uci_chargingpoint_connector_session_set(uci, 1, true);
    uci_chargingpoint_rt_connector_plugged_set(rt, 1, true);
    uci_chargingpoint_rt_connector_fsm_set(rt, 1, "charging");
  }
  void post(int j, const hsm::Event &e) { cp_fsm::cp_fsm_post(machine(j), e); }
  // Sends the event from the peer and pumps until it has reached this
  // process (a handler registered after the daemon's runs after it, on the
  // same message), then until every started machine has dispatched what the
  // handler posted.
  void publish(const std::string &event, const std::string &data) {
    bool seen = false;
    const int h = ctx.register_event_handler(event, [&](bus::Context &, const std::string &, const bus::Blob &) {
      seen = true;
    });
    ASSERT_GT(h, 0);
    ASSERT_TRUE(peer.command(R"({"cmd":"send","event":")" + event + R"(","data":)" + data + "}"));
    const bool arrived = testkit::pump_until([&] { return seen; }, kHang);
    ctx.unregister_event_handler(h);
    ASSERT_TRUE(arrived) << event;
    ASSERT_TRUE(testkit::pump_until(
        [&] {
          for (const cp_fsm::Fsm &m : cp_fsm::ocppchargingpointfsms) {
            if (!m.current) continue;
            const loop::Timeout *t = rkh_trigger(m.prio);
            if (m.queue.count != 0 || (t && t->pending())) return false;
          }
          return true;
        },
        kHang))
        << event;
  }

  std::vector<std::string> spool(bool online) { return spool_dump(root, online ? online_dir : offline_dir); }
  static std::vector<std::string> with(const std::vector<std::string> &lines, const std::string &needle) {
    std::vector<std::string> out;
    for (const std::string &l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  // Records of an action ("StatusNotification") in the spool.
  std::vector<std::string> records(const std::string &action, bool online = false) {
    return with(spool(online), "\"action\": \"/" + action + "\"");
  }
  // The BootNotification the point holds ahead of its spools, as a spool
  // dump shows a record, in a list of none or one.
  std::vector<std::string> held_boot(int cp = 0) {
    const talvend::kv_set *set = queue_held_boot(cp);
    if (!set) return {};
    std::string line;
    for (const talvend::kv_pair &p : set->pairs) line += (line.empty() ? "{" : ", ") + ("\"" + p.key + "\": \"" + p.value + "\"");
    return {line + "}"};
  }
  void clear_spools() {
    queue_remove_kv_files(online_dir);
    queue_remove_kv_files(offline_dir);
  }

  testkit::TempRoot root{"cpfsm"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  bus::Context ctx;
  uci_chargingpoint_ctx *uci = nullptr;
  uci_chargingpoint_rt_ctx *rt = nullptr;
  uci_chargingpoint_ctx *uci2 = nullptr;  // the second point's (add_point)
  uci_chargingpoint_rt_ctx *rt2 = nullptr;
  std::string online_dir, offline_dir;
};
