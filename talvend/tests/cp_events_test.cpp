// Connector events published on the bus drive the machines: the state
// word, card uids, warnings, the plug, energy and its limit, the signed
// meter, payment receipts and authorizations from other daemons.
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cp_scenario.h"
#include "../../runtime/util/tests/log_record.h"
#include "peers.h"
#include "warnings.h"

namespace {

using namespace cp_fsm;

class Events : public CpScenario {
 protected:
  void session_in_meter() {
    uci_chargingpoint_connector_connector_id_set(uci, 1, 0);
    uci_chargingpoint_connector_session_uid_set(uci, 1, "CAFE0001");
    uci_chargingpoint_connector_session_set(uci, 1, true);
    uci_chargingpoint_connector_session_physicalconnector_set(uci, 1, kLeft);
    uci_chargingpoint_rt_connector_fsm_set(rt, 1, "charging");
    uci_chargingpoint_rt_connector_plugged_set(rt, 1, true);
    enter_state(machine(0), meter);
    settle(machine(0));
    clear_spools();
  }
};

TEST_F(Events, StateWordTable) {
  const struct {
    const hsm::State *from;
    bool session;
    const char *word;
    const char *to;
    const char *status_info;  // the StatusNotification the handler queues, "" none
  } rows[] = {
      {&meter, true, "charging", "meter", "charging"},
      {&meter, true, "suspendedevse", "meter", "suspendedevse"},
      {&meter, true, "suspendedev", "meter", "suspendedev"},
      {&ready, false, "suspendedev", "ready", ""},
      {&ready, false, "reserved", "reserved", ""},
      {&ready, false, "standby", "unavailable", "unavailable"},
      {&ready, false, "faulted", "faulted", "faulted state"},
      {&ready, false, "waiting plug", "ready", ""},
      {&meter, true, "waiting unplug", "finishing", "finishing"},
      {&meter, true, "stop_charging", "stop_transaction", ""},
  };
  start_idle();
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.from->name) + " + " + r.word);
    warnings_clear(0, 0);
    if (r.session) {
      session_in_meter();
    } else {
      uci_chargingpoint_rt_connector_plugged_set(rt, 1, false);
      uci_chargingpoint_rt_connector_fsm_set(rt, 1, "available");
      enter_state(machine(0), *r.from);
      settle(machine(0));
      clear_spools();
    }
    publish(std::string(kLeft) + ".fsm", std::string(R"({"fsm":")") + r.word + "\"}");
    EXPECT_STREQ(uci_chargingpoint_rt_connector_fsm_get(rt, 1), r.word);
    EXPECT_TRUE(wait_state(0, r.to)) << state(0);
    auto st = records("StatusNotification");
    // (a Faulted status goes to every OCPP id of the connector)
    if (*r.status_info) {
      EXPECT_GE(with(st, std::string("\"info\": \"") + r.status_info + "\"").size(), 1u) << st.size();
    } else {
      EXPECT_EQ(st.size(), 0u);
    }
    rkh_tmr_stop(&machine(0).timer);
  }
}

// An outlet whose session has no physical connector chosen (65535, as
// after a card that authorized both free outlets) reports its Finishing for
// its own OCPP connector, and says no warning of it; each outlet alike.
TEST_F(Events, FinishingWithNoConnectorChosenGoesToItsOwnOutlet) {
  start_idle();
  const struct {
    int outlet;
    const char *object;
    const char *connector_id;  // in the StatusNotification record
  } cases[] = {{0, kLeft, "\"connectorId\": \"1\""}, {1, kRight, "\"connectorId\": \"2\""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.object);
    const int n = c.outlet + 1;
    uci_chargingpoint_connector_connector_id_set(uci, n, 65535);
    uci_chargingpoint_connector_session_uid_set(uci, n, "CAFE0001");
    uci_chargingpoint_connector_session_set(uci, n, true);
    uci_chargingpoint_rt_connector_fsm_set(rt, n, "charging");
    uci_chargingpoint_rt_connector_plugged_set(rt, n, true);
    enter_state(machine(c.outlet), meter);
    settle(machine(c.outlet));
    clear_spools();
    std::vector<std::string> warned;
    {
      LogRecord rec;
      publish(std::string(c.object) + ".fsm", R"({"fsm":"waiting unplug"})");
      EXPECT_TRUE(wait_state(c.outlet, "finishing")) << state(c.outlet);
      warned = rec.at(LOG_WARNING);
    }
    const auto finishing = with(records("StatusNotification"), "\"info\": \"finishing\"");
    ASSERT_EQ(finishing.size(), 1u);
    EXPECT_NE(finishing[0].find(c.connector_id), std::string::npos) << finishing[0];
    EXPECT_TRUE(warned.empty()) << warned.front();
    rkh_tmr_stop(&machine(c.outlet).timer);
  }
}

TEST_F(Events, CardUidsAndPlug) {
  start_idle();
  // 7J units: a card is stored in upper case and routed by the reader's tag.
  publish(std::string(kLeft) + ".uid", R"({"uid":"nonrfid42"})");
  EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "NONRFID42") << "the prefix test is case-sensitive";
  EXPECT_EQ(state(0), "ready");
  // Plugging in: the side becomes the session's connector. Without a card
  // reader a 7J unit starts with the configured non-RFID uid; with one it
  // waits for a card.
  uci_chargingpoint_common_non_rfid_uid_set(uci, kSerial);
  whitelist_insert(cp_remote_whitelist(0), kSerial, nullptr, time(nullptr) + 3600, 0);
  wait_reader_checks();
  const struct {
    bool reader;
    const char *state;
    const char *uid;
  } rows[] = {
      {false, "wait_start_transaction", kSerial},
      {true, "ev_connected", "NONRFID42"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.reader ? "reader" : "no reader");
    uci_chargingpoint_rt_common_uid_set(rt, "NONRFID42");
    uci_chargingpoint_rt_common_rfid_enabled_set(rt, r.reader);
    publish(std::string(kLeft) + ".plugged", R"({"connector":true})");
    EXPECT_EQ(uci_chargingpoint_connector_connector_id_get(uci, 1), 0);
    EXPECT_TRUE(wait_state(0, r.state)) << state(0);
    settle(machine(0));
    EXPECT_EQ(state(0), r.state);
    EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), r.uid);
    publish(std::string(kLeft) + ".plugged", R"({"connector":false})");
    EXPECT_EQ(uci_chargingpoint_connector_connector_id_get(uci, 1), kNoConnector);
    EXPECT_TRUE(wait_state(0, "ready")) << state(0);
  }
}

// A 7A unit beside the 7J one: its CHAdeMO and CCS outlets.
class SeveralModels : public Events {
 protected:
  static constexpr const char *kModelA = "7A1901000001";
  std::string extra_objects() override {
    return peers::point(kModelA, {{"chademoleft", "chademoleft"}, {"ccsright", "ccsright"}});
  }
};

TEST_F(SeveralModels, NonRfidUidOnModelsWithoutReader) {
  const struct {
    const char *serial;  // the point the event names ("" the 7J unit's)
    const char *uid;
    bool rfid_enabled;
    const char *stored;  // the point's uid afterwards
    bool posted;         // the machine was given the card
  } cases[] = {
      {"7A1901000001", "NONRFID", false, "7A1901000001", true},
      {"7F1901000001", "NONRFID", false, "7A1901000001", true},
      {"7E1901000001", "NONRFID", false, "7A1901000001", true},
      {"7C1901000001", "NONRFID", false, "7A1901000001", true},
      {"7D1901000001", "NONRFID", false, "7A1901000001", true},
      {"7D1901000001", "NONRFIDX", false, "7A1901000001", true},  // a prefix
      {"7A1901000001", "NONRFID", true, "OLD", false},            // the reader is on
      {"7A1901000001", "nonrfid1", false, "NONRFID1", true},      // case-sensitive: a card
      {"7K1901000001", "NONRFID", false, "OLD", false},           // no such model
      {"", "NONRFID", false, "OLD", false},                       // 7J: the tag handler routes cards
  };
  start_idle();
  add_point(kModelA, {"chademoleft", "ccsright"});
  // The 7J unit has its reader service, the 7A unit none; the rows set the
  // reader's state themselves from here on.
  wait_reader_checks(2);
  EXPECT_TRUE(uci_chargingpoint_rt_common_rfid_enabled_get(rt));
  EXPECT_FALSE(uci_chargingpoint_rt_common_rfid_enabled_get(rt2));
  for (const char *uid : {"7A1901000001", "NONRFID1"})
    whitelist_insert(cp_remote_whitelist(1), uid, nullptr, time(nullptr) + 3600, 0);
  uci_chargingpoint_common_non_rfid_uid_set(uci2, kModelA);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.serial) + " " + c.uid + (c.rfid_enabled ? " rfid" : ""));
    const bool own = !*c.serial;
    const std::string sn = own ? kSerial : c.serial;
    if (!own) {
      // The second point, announced under this model's serial.
      ASSERT_EQ(cp_set_serial(1, c.serial), 0);
      cp_lc_set_name(1, 0, (sn + ".chademoleft").c_str());
      cp_lc_set_name(1, 1, (sn + ".ccsright").c_str());
      ASSERT_EQ(online_queue_init(c.serial, kOnlineQueueKib), 0);
      ASSERT_EQ(offline_queue_init(c.serial, kOfflineQueueKib), 0);
      talvend_subscribe_connector(ctx, 1, 0);
    }
    uci_chargingpoint_rt_ctx *r = own ? rt : rt2;
    Fsm &m = own ? machine(0) : machine(2);
    uci_chargingpoint_rt_common_rfid_enabled_set(r, c.rfid_enabled);
    uci_chargingpoint_rt_common_uid_set(r, "OLD");
    rkh_tmr_stop(&m.timer);
    enter_state(m, ready);
    settle(m);
    publish(sn + (own ? ".mennekesleft" : ".chademoleft") + ".uid", std::string(R"({"uid":")") + c.uid + "\"}");
    EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(r), c.stored);
    if (c.posted) {
      EXPECT_TRUE(testkit::pump_until([&] { return std::string(m.current->name) == "wait_start_transaction"; }))
          << m.current->name;
    } else {
      EXPECT_STREQ(m.current->name, "ready");
    }
  }
}

TEST_F(SeveralModels, EveryPointAnnouncesItsSignedMeters) {
  start_idle();
  add_point(kModelA, {"chademoleft", "ccsright"});
  const std::string info = R"({"model":"M1","serialnumber":"SN1","public_key":"04AB"})";
  publish(std::string(kLeft) + ".powermeter_info", info);
  EXPECT_EQ(with(records("DataTransfer"), "setMeterConfiguration").size(), 1u);
  // The second point's first connector sits where the first point's does.
  publish(std::string(kModelA) + ".chademoleft.powermeter_info", info);
  publish(std::string(kModelA) + ".chademoleft.powermeter_info", info);
  auto other = with(spool_dump(root, offline_queue_dir(kModelA)), "setMeterConfiguration");
  EXPECT_EQ(other.size(), 1u);
  EXPECT_STREQ(uci_chargingpoint_rt_connector_public_key_get(rt2, 1), "04AB");
}

// A uid that cannot be an idTag is refused at once whichever way it comes
// to be authorized: the outlet hears why (an open refused when free, a
// close refused when it charges), its machine keeps its state, and neither
// a Preparing status nor an Authorize is queued. The same uid within the
// bounds goes on to be decided.
TEST_F(SeveralModels, UidThatCannotBeAnIdTagIsRefusedWhicheverWayItComes) {
  const std::string len20 = std::string(16, 'A') + "0001", len21 = std::string(17, 'A') + "0001";
  const std::string modbus_a = std::string(kModelA) + ".chademoleft";
  // "X\xC3\xA9Y" is text; its byte pairs swapped ("\xA9Y" "X\xC3") are not.
  const std::string swaps_to_no_text = "X\xC3\xA9Y";
  const struct {
    const char *way;
    std::string object;  // the outlet the uid comes to
    const char *word;    // its event
    std::string data;
    std::string uid;     // as the backend link takes it
    bool swap;           // swap_uid
    bool busy;           // the outlet charges when the uid comes
    const char *reason;  // the refusal's reason, nullptr: decided as any other
  } cases[] = {
      {"connector uid (Modbus master)", modbus_a, "uid", R"({"uid":")" + len21 + "\"}", len21, false, false,
       "idtag_too_long"},
      {"connector uid of 20", modbus_a, "uid", R"({"uid":")" + len20 + "\"}", len20, false, false, nullptr},
      {"connector uid empty", modbus_a, "uid", R"({"uid":""})", "", false, false, "idtag_invalid"},
      {"connector uid, swapped no text", modbus_a, "uid", R"({"uid":")" + swaps_to_no_text + "\"}",
       swaps_to_no_text, true, false, "idtag_invalid"},
      {"connector uid, unswapped text", modbus_a, "uid", R"({"uid":")" + swaps_to_no_text + "\"}",
       swaps_to_no_text, false, false, nullptr},
      {"Modbus master's start", kLeft, "open_authorization",
       R"({"uid":")" + len21 + R"(","accepted":true,"from":"regfeed"})", len21, false, false, "idtag_too_long"},
      {"Modbus master's start of 20", kLeft, "open_authorization",
       R"({"uid":")" + len20 + R"(","accepted":true,"from":"regfeed"})", len20, false, false, nullptr},
      {"payment reader", kLeft, "open_authorization",
       R"({"uid":"PAY)" + len21.substr(3) + R"(A","accepted":true,"from":"paymerd"})", "PAY" + len21.substr(3) + "A",
       false, false, "idtag_too_long"},
      {"vehicle side (start button)", kRight, "open_authorization",
       R"({"uid":")" + len21 + R"(","accepted":true,"from":"evright"})", len21, true, false, "idtag_too_long"},
      {"Modbus master's start while charging", kLeft, "open_authorization",
       R"({"uid":")" + len21 + R"(","accepted":true,"from":"regfeed"})", len21, false, true, "idtag_too_long"},
  };
  start_idle();
  add_point(kModelA, {"chademoleft", "ccsright"});
  talvend_subscribe_connector(ctx, 1, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.way);
    const bool a = c.object == modbus_a;
    Fsm &m = a ? machine(2) : c.object == kLeft ? machine(0) : machine(1);
    for (Fsm *f : {&machine(0), &machine(1), &machine(2)}) {
      rkh_tmr_stop(&f->timer);
      enter_state(*f, ready);
      settle(*f);
    }
    uci_talvend_internal_swap_uid_set(c.swap);
    if (c.busy) session_in_meter();
    clear_spools();
    const size_t mark = peer.log().size();
    const std::string was = m.current->name;
    publish(c.object + "." + c.word, c.data);
    settle(m);
    const std::string uid_field = R"(","data":{"uid":")" + c.uid + "\"";
    if (!c.reason) {
      EXPECT_TRUE(heard(c.object + ".authorization_in_progress" + uid_field)) << peer.log().substr(mark);
      continue;
    }
    const std::string refusal = c.object + (c.busy ? ".close_authorization" : ".open_authorization") + uid_field +
                                R"(,"accepted":false,"reason":")" + c.reason + "\"";
    EXPECT_TRUE(heard(refusal)) << peer.log().substr(mark);
    settle(m);
    EXPECT_EQ(m.current->name, was);
    const std::string since = peer.log().substr(mark);
    EXPECT_EQ(since.find("authorization_in_progress"), std::string::npos) << since;
    EXPECT_EQ(since.find(R"("accepted":true)"), std::string::npos) << since;
    for (bool online : {false, true}) {
      EXPECT_EQ(records("Authorize", online).size(), 0u);
      EXPECT_EQ(with(records("StatusNotification", online), "Preparing").size(), 0u);
    }
    if (a) EXPECT_EQ(with(spool_dump(root, offline_queue_dir(kModelA)), "Preparing").size(), 0u);
  }
  uci_talvend_internal_swap_uid_set(false);
}

TEST_F(Events, PlugTable) {
  const struct {
    const hsm::State *from;
    const char *word;
    bool ev_side_stop;  // stop_transaction_on_ev_side_disconnect
    bool was_plugged;
    const char *to;
    const char *reason;  // of the StopTransaction queued on the way, "" none
  } cases[] = {
      {&meter, "charging", true, true, "ready", "1"},              // EVDisconnected
      {&meter, "charging", false, true, "ready", "3"},             // Local
      {&meter, "charging", true, false, "meter", ""},              // no change of the plug
      // From stop_transaction the plug-out leads through finishing (one
      // Finishing status), also when "available" posts PLUGOUT twice.
      {&stop_transaction, "available", true, true, "ready", ""},
      {&stop_transaction, "waiting unplug", true, true, "ready", ""},
  };
  start_idle();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.from->name) + " " + c.word + (c.ev_side_stop ? " ev-side stop" : ""));
    uci_talvend_internal_stop_transaction_on_ev_side_disconnect_set(c.ev_side_stop);
    session_in_meter();
    if (c.from != &meter) {
      enter_state(machine(0), *c.from);  // the StopTransaction is out; still plugged
      settle(machine(0));
      ASSERT_EQ(state(0), c.from->name);
      clear_spools();
    }
    rkh_tmr_stop(&machine(0).timer);
    uci_chargingpoint_rt_connector_fsm_set(rt, 1, c.word);
    uci_chargingpoint_rt_connector_plugged_set(rt, 1, c.was_plugged);
    uci_chargingpoint_rt_connector_stop_reason_set(rt, 1, 255);
    publish(std::string(kLeft) + ".plugged", R"({"connector":false})");
    EXPECT_TRUE(wait_state(0, c.to)) << state(0);
    EXPECT_FALSE(uci_chargingpoint_rt_connector_plugged_get(rt, 1));
    auto stops = records("StopTransaction");
    ASSERT_EQ(stops.size(), *c.reason ? 1u : 0u);
    if (*c.reason) {
      EXPECT_NE(stops[0].find(std::string("\"reason\": \"") + c.reason + "\""), std::string::npos) << stops[0];
    }
    if (c.from == &stop_transaction) {
      EXPECT_EQ(with(records("StatusNotification"), "\"info\": \"finishing\"").size(), 1u);
    }
  }
}

TEST_F(Events, Warnings) {
  start_idle();
  const std::string ev = std::string(kLeft) + ".warning";
  publish(ev, R"({"warnings":"13 - ground fault detection","onoff":true})");
  EXPECT_TRUE(wait_state(0, "faulted"));
  EXPECT_EQ(with(records("StatusNotification"), "\"errorCode\": \"2\"").size(), 1u);
  clear_spools();
  publish(ev, R"({"warnings":"13 - ground fault detection","onoff":true})");
  EXPECT_EQ(records("StatusNotification").size(), 0u) << "repeated";
  EXPECT_EQ(warnings_count(0, 0), 1);
  publish(ev, R"({"warnings":"acdc: 40 - module fault","onoff":true})");
  EXPECT_EQ(warnings_count(0, 0), 2);
  publish(ev, R"({"warnings":"acdc: emcy: 0","onoff":true})");
  EXPECT_EQ(warnings_count(0, 0), 1) << "the acdc warnings are gone";
  publish(ev, R"({"warnings":"13 - ground fault detection","onoff":false})");
  EXPECT_EQ(warnings_count(0, 0), 0);
  // A point-wide warning reaches both connectors; none faults while unavailable.
  enter_state(machine(1), unavailable);
  publish(std::string(kSerial) + ".warning", R"({"warnings":"19 - tilt sensor alarm","onoff":true})");
  EXPECT_EQ(warnings_count(0, 0), 1);
  EXPECT_EQ(warnings_count(0, 1), 1);
  EXPECT_EQ(state(1), "unavailable");
}

TEST_F(Events, EnergyAndItsLimit) {
  start_idle();
  session_in_meter();
  const std::string ev = std::string(kLeft) + ".energy";
  publish(ev, R"({"energy":500001,"computed_energy":0})");
  EXPECT_EQ(uci_chargingpoint_rt_connector_energy_get(rt, 1), 0);
  publish(ev, R"({"energy":5000,"computed_energy":0})");
  publish(ev, R"({"energy":4000,"computed_energy":0})");
  EXPECT_EQ(uci_chargingpoint_rt_connector_energy_get(rt, 1), 5000) << "a drop is refused";
  publish(ev, R"({"energy":90,"computed_energy":0})");
  EXPECT_EQ(uci_chargingpoint_rt_connector_energy_get(rt, 1), 90);
  uci_chargingpoint_connector_energy_limit_set(uci, 1, 10000);
  uci_talvend_internal_local_auth_list_enabled_set(false);
  publish(ev, R"({"energy":10400,"computed_energy":0})");
  EXPECT_EQ(uci_chargingpoint_rt_connector_energy_get(rt, 1), 10000);
  auto dt = records("DataTransfer");
  ASSERT_EQ(dt.size(), 1u);
  EXPECT_NE(dt[0].find("TxEnergyLimitReached"), std::string::npos);
  EXPECT_TRUE(wait_state(0, "auth_plugout")) << state(0);
  publish(ev, R"({"energy":10500,"computed_energy":0})");
  EXPECT_EQ(uci_chargingpoint_rt_connector_energy_get(rt, 1), 10500);
  EXPECT_EQ(records("DataTransfer").size(), 1u) << "once";
}

TEST_F(Events, SignedMeterAnnouncedOnceAndRecordOnlyWhilePending) {
  start_idle();
  session_in_meter();
  const std::string info = R"({"model":"M1","serialnumber":"SN1","public_key":"04AB"})";
  publish(std::string(kLeft) + ".powermeter_info", info);
  publish(std::string(kLeft) + ".powermeter_info", info);
  auto dt = with(records("DataTransfer"), "setMeterConfiguration");
  ASSERT_EQ(dt.size(), 1u);
  EXPECT_TRUE(uci_chargingpoint_connector_signed_data_pending_get(uci, 1));
  publish(std::string(kRight) + ".powermeter_info", info);
  EXPECT_EQ(with(records("DataTransfer"), "setMeterConfiguration").size(), 2u) << "each connector once";
  // The record while pending and directly inside occupied: the StopTransaction.
  uci_chargingpoint_rt_connector_fsm_set(rt, 1, "waiting unplug");
  post(0, event_STOP_CHARGING);
  ASSERT_TRUE(wait_state(0, "stop_transaction"));
  EXPECT_EQ(records("StopTransaction").size(), 0u);
  publish(std::string(kLeft) + ".digital_signature", R"({"ocmf":"OCMF|{}"})");
  EXPECT_EQ(records("StopTransaction").size(), 1u);
  EXPECT_TRUE(wait_state(0, "finishing"));
  // Not pending: not stored.
  publish(std::string(kLeft) + ".digital_signature", R"({"ocmf":"OCMF|late"})");
  EXPECT_STREQ(uci_chargingpoint_rt_connector_ocmf_get(rt, 1), "OCMF|{}");
}

TEST_F(Events, PaymentReceiptIsValidJson) {
  start_idle();
  uci_chargingpoint_connector_visa_last_tid_set(uci, 1, 77);
  publish(std::string(kLeft) + ".recipe",
          R"({"recipe":"total \"5\" EUR\\ caf\u00e9","tradeNumber":3,"operationNumber":12,"cost":5.5})");
  auto dt = records("DataTransfer");
  ASSERT_EQ(dt.size(), 1u);
  rapidjson::Document record, data;
  ASSERT_FALSE(record.Parse(dt[0].c_str()).HasParseError());
  ASSERT_FALSE(data.Parse(record["data"].GetString()).HasParseError()) << record["data"].GetString();
  EXPECT_EQ(data["transactionId"].GetInt(), 77);
  EXPECT_STREQ(data["operationNumber"].GetString(), "12");
  EXPECT_STREQ(data["receipt"].GetString(), "total \"5\" EUR\\ caf  ");
  EXPECT_EQ(uci_chargingpoint_connector_visa_last_tid_get(uci, 1), 0);
  clear_spools();
  publish(std::string(kLeft) + ".recipe", R"({"recipe":"r","cost":1.0})");
  EXPECT_EQ(records("DataTransfer").size(), 0u) << "tid 0";
}

TEST_F(Events, ReceiptOfCostZeroIsStillSent) {
  start_idle();
  uci_chargingpoint_connector_visa_last_tid_set(uci, 1, 5);
  publish(std::string(kLeft) + ".recipe", R"({"recipe":"free\u000bcharge","tradeNumber":1,"operationNumber":2,"cost":0.0})");
  auto dt = with(records("DataTransfer"), "FinalCost");
  ASSERT_EQ(dt.size(), 1u);
  rapidjson::Document record, data;
  ASSERT_FALSE(record.Parse(dt[0].c_str()).HasParseError());
  ASSERT_FALSE(data.Parse(record["data"].GetString()).HasParseError()) << record["data"].GetString();
  EXPECT_EQ(data["cost"].GetDouble(), 0.0);
  EXPECT_STREQ(data["receipt"].GetString(), "free charge") << "a vertical tab becomes a space";
  EXPECT_EQ(uci_chargingpoint_connector_visa_last_tid_get(uci, 1), 0);
}

TEST_F(Events, OpenAuthorizationBySource) {
  start_idle();
  uci_talvend_internal_AllowOfflineTxForUnknownId_set(true);
  const std::string ev = std::string(kLeft) + ".open_authorization";
  publish(ev, R"({"uid":"beef01","accepted":true,"reason":"notneeded","from":"talvend"})");
  EXPECT_EQ(state(0), "ready") << "its own: ignored";
  publish(ev, R"({"uid":"beef01","accepted":false,"reason":"","from":"paymerd"})");
  EXPECT_EQ(state(0), "ready");
  // The Modbus master's session is authorized like a card's.
  publish(ev, R"({"uid":"7e0b91c4","accepted":true,"reason":"notneeded","from":"regfeed"})");
  EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "7E0B91C4");
  EXPECT_NE(state(0), "ready");
  rkh_tmr_stop(&machine(0).timer);
  enter_state(machine(0), ready);
  settle(machine(0));
  // Online, PAY tags go to the central system whatever the local list
  // says; offline they are decided as a card's (here: unknown allowed).
  set_online(true);
  whitelist_insert(cp_remote_whitelist(0), "PAY01", nullptr, time(nullptr) + 3600, 0);
  publish(ev, R"({"uid":"pay01","accepted":true,"reason":"","from":"paymerd"})");
  EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), "PAY01");
  EXPECT_TRUE(wait_state(0, "auth_plugin")) << "PAY tags go to the central system";
  EXPECT_EQ(with(spool(true), R"("idTag": "PAY01")").size(), 1u);
  rkh_tmr_stop(&machine(0).timer);
  enter_state(machine(0), ready);
  settle(machine(0));
  set_online(false);
  clear_spools();
  publish(ev, R"({"uid":"pay02","accepted":true,"reason":"","from":"paymerd"})");
  EXPECT_TRUE(wait_state(0, "wait_start_transaction")) << state(0);
  EXPECT_EQ(with(spool(false), R"("action": "/Authorize")").size(), 0u);
}

// However a session starts (card, plug first, remote start, Modbus master,
// payment reader, vehicle side), its idTag is decided as a card's: by the
// central system's answer, or, when none comes (none in time, the link lost
// with the Authorize, the point offline), by the offline rules (local list,
// cache, AllowOfflineTxForUnknownId). Nothing is left at the charge
// controller that could charge without a grant: an authorization its
// requester opened there is held back while it is decided (a wait for the
// vehicle cancelled, a session begun by a vehicle plugged in closed, the
// cancel's own "available" taken for no end of anything) and withdrawn
// when refused; a granted one is opened there by the backend link, and the
// session it begins is recorded by a StartTransaction. The requester's own
// stop ends a decision it opened.
TEST_F(Events, RefusalAtAuthorizeWithdrawsWhatTheControllerHolds) {
  enum way { CARD, PLUG_FIRST, REMOTE_START, MASTER, PAYMENT, VEHICLE_SIDE };
  enum answer { INVALID, BLOCKED, NO_REPLY, OFFLINE_REJECT, LINK_LOST, STOPPED };
  enum rule { NOTHING, LOCAL_LIST, CACHE, UNKNOWN_ID };
  const struct {
    const char *name;
    way how;
    answer why;
    bool plugged;               // the vehicle is there before the decision
    rule allows = NOTHING;      // an offline rule that grants the idTag
    const char *meanwhile = "";  // the controller's report while it is decided
    const char *later_uid = "";  // the point's uid a later card or plug leaves meanwhile
  } cases[] = {
      {"card, Invalid", CARD, INVALID, false},
      {"card plugged, Blocked", CARD, BLOCKED, true},
      {"card offline", CARD, OFFLINE_REJECT, false},
      {"card, link lost", CARD, LINK_LOST, false},
      {"card, no reply, in the cache", CARD, NO_REPLY, false, CACHE},
      {"card, link lost, another card meanwhile", CARD, LINK_LOST, false, NOTHING, "", "CAFE0009"},
      {"plug first, no reply", PLUG_FIRST, NO_REPLY, true},
      {"plug first, link lost, in the local list", PLUG_FIRST, LINK_LOST, true, LOCAL_LIST},
      {"remote start, Invalid", REMOTE_START, INVALID, false},
      {"remote start, no reply", REMOTE_START, NO_REPLY, true},
      {"remote start, link lost", REMOTE_START, LINK_LOST, false},
      {"remote start, no reply, unknown allowed", REMOTE_START, NO_REPLY, false, UNKNOWN_ID},
      {"Modbus master, Invalid", MASTER, INVALID, false},
      {"Modbus master plugged, Invalid", MASTER, INVALID, true},
      {"Modbus master, Blocked", MASTER, BLOCKED, false},
      {"Modbus master, Invalid, in the local list", MASTER, INVALID, false, LOCAL_LIST},
      {"Modbus master, no reply", MASTER, NO_REPLY, false},
      {"Modbus master, no reply, waiting meanwhile", MASTER, NO_REPLY, false, NOTHING, "waiting plug"},
      {"Modbus master plugged, no reply, charging meanwhile", MASTER, NO_REPLY, true, NOTHING, "charging"},
      {"Modbus master offline", MASTER, OFFLINE_REJECT, false},
      {"Modbus master offline, in the local list", MASTER, OFFLINE_REJECT, false, LOCAL_LIST},
      {"Modbus master, link lost", MASTER, LINK_LOST, true},
      {"Modbus master, link lost, waiting meanwhile", MASTER, LINK_LOST, false, NOTHING, "waiting plug"},
      {"Modbus master, link lost, in the local list", MASTER, LINK_LOST, false, LOCAL_LIST},
      {"Modbus master, no reply, unknown allowed, waiting meanwhile", MASTER, NO_REPLY, false, UNKNOWN_ID,
       "waiting plug"},
      {"Modbus master, no reply, unknown allowed, a plug's uid meanwhile", MASTER, NO_REPLY, true, UNKNOWN_ID, "",
       "7J2001000001"},
      {"Modbus master plugged, no reply, in the cache, charging meanwhile", MASTER, NO_REPLY, true, CACHE,
       "charging"},
      {"Modbus master stops it, waiting meanwhile", MASTER, STOPPED, false, NOTHING, "waiting plug"},
      {"payment, Invalid", PAYMENT, INVALID, false},
      {"payment plugged, no reply", PAYMENT, NO_REPLY, true},
      {"payment, link lost, waiting meanwhile", PAYMENT, LINK_LOST, false, NOTHING, "waiting plug"},
      {"payment offline", PAYMENT, OFFLINE_REJECT, false},
      {"payment offline, unknown allowed", PAYMENT, OFFLINE_REJECT, false, UNKNOWN_ID},
      {"payment, no reply, in the local list", PAYMENT, NO_REPLY, false, LOCAL_LIST},
      {"payment stops it", PAYMENT, STOPPED, false},
      {"vehicle side, Invalid", VEHICLE_SIDE, INVALID, true},
      {"vehicle side offline", VEHICLE_SIDE, OFFLINE_REJECT, false},
      {"vehicle side, no reply, charging meanwhile", VEHICLE_SIDE, NO_REPLY, true, NOTHING, "charging"},
      {"vehicle side, link lost, in the cache", VEHICLE_SIDE, LINK_LOST, true, CACHE},
  };
  start_idle();
  uci_talvend_internal_local_preauthorize_online_set(false);
  uci_talvend_internal_AuthorizeRemoteTxRequests_set(true);
  const std::string ev = std::string(kLeft) + ".open_authorization";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rkh_tmr_stop(&machine(0).timer);
    enter_state(machine(0), c.how == PLUG_FIRST ? ev_connected : ready);
    settle(machine(0));
    machine(0).available_echoes = 0;
    set_online(c.why != OFFLINE_REJECT);
    uci_chargingpoint_rt_connector_plugged_set(rt, 1, c.how == PLUG_FIRST);
    uci_chargingpoint_rt_connector_fsm_set(rt, 1, "available");
    uci_chargingpoint_connector_session_set(uci, 1, false);
    clear_spools();
    const bool held = c.how == MASTER || c.how == PAYMENT || c.how == VEHICLE_SIDE;
    const bool granted = c.allows != NOTHING && (c.why == NO_REPLY || c.why == OFFLINE_REJECT || c.why == LINK_LOST);
    const std::string uid = c.how == MASTER ? "7E0B91C4" : c.how == PAYMENT ? "PAY0001" : c.how == VEHICLE_SIDE ? "AB12" : "CAFE0001";
    // The offline rules of the case, nothing else.
    for (whitelist *list : {cp_remote_whitelist(0), cp_cached_whitelist(0)}) {
      whitelist_clear(list);
      whitelist_init(list);
    }
    uci_talvend_internal_local_auth_list_enabled_set(c.allows != NOTHING);
    uci_talvend_internal_AllowOfflineTxForUnknownId_set(c.allows == UNKNOWN_ID);
    if (c.allows == LOCAL_LIST || c.allows == CACHE)
      whitelist_insert(c.allows == LOCAL_LIST ? cp_remote_whitelist(0) : cp_cached_whitelist(0), uid.c_str(), nullptr,
                       time(nullptr) + 3600, 0);
    const size_t mark = peer.log().size();
    // The backend link's own authorization events of this case: the heads
    // (event, uid, accepted) of those it sent since the mark.
    auto talvend_sent = [&](const std::string &head) {
      const std::string l = peer.log();
      int n = 0;
      for (size_t at = l.find(head, mark); at != std::string::npos; at = l.find(head, at + 1))
        n += l.substr(at, l.find('}', at) - at).find(R"("from":"talvend")") != std::string::npos;
      return n;
    };
    auto heard_since = [&](const std::string &head) {
      return testkit::pump_until([&] { return talvend_sent(head) > 0; }, kHang);
    };
    auto called_since = [&](const std::string &needle) {
      return testkit::pump_until([&] { return peer.log().find(needle, mark) != std::string::npos; }, kHang);
    };
    const std::string cancel = std::string(R"("object":")") + kLeft + R"(","method":"set_fsm","args":{"fsm":"cancel_plugin"})";
    const std::string close = std::string(kLeft) + R"(.close_authorization","data":{"uid":")" + uid + R"(","accepted":true)";
    switch (c.how) {
      case CARD:
      case PLUG_FIRST:
      case REMOTE_START:
        uci_chargingpoint_rt_connector_RemoteStart_Tran_set(rt, 1, c.how == REMOTE_START);
        uci_chargingpoint_rt_common_uid_set(rt, uid.c_str());
        post(0, event_UID);
        break;
      case MASTER:
        publish(ev, R"({"uid":"7e0b91c4","accepted":true,"reason":"notneeded","from":"regfeed"})");
        break;
      case PAYMENT:
        publish(ev, R"({"uid":"PAY0001","accepted":true,"reason":"","from":"paymerd"})");
        break;
      case VEHICLE_SIDE:
        publish(ev, R"({"uid":"ab12","accepted":true,"reason":"","from":"ev"})");
        break;
    }
    if (c.why != OFFLINE_REJECT) {
      ASSERT_TRUE(wait_state(0, "auth_plugin")) << state(0);
      ASSERT_EQ(with(spool(true), "\"action\": \"/Authorize\"").size(), 1u);
      // The vehicle comes while the answer is awaited.
      uci_chargingpoint_rt_connector_plugged_set(rt, 1, c.plugged);
      if (*c.later_uid) uci_chargingpoint_rt_common_uid_set(rt, c.later_uid);
      // The requester's start reaches the controller meanwhile: its wait
      // is cancelled (the cancel's "available" ends nothing), its session
      // closed.
      if (*c.meanwhile) {
        publish(std::string(kLeft) + ".fsm", std::string(R"({"fsm":")") + c.meanwhile + "\"}");
        if (std::string(c.meanwhile) == "waiting plug") {
          EXPECT_TRUE(called_since(cancel)) << peer.log().substr(mark);
          // Its "available" now (later, once granted).
          if (!granted) publish(std::string(kLeft) + ".fsm", R"({"fsm":"available"})");
        } else {
          EXPECT_TRUE(heard_since(close)) << peer.log().substr(mark);
          publish(std::string(kLeft) + ".fsm", R"({"fsm":"waiting unplug"})");
        }
        EXPECT_EQ(state(0), "auth_plugin");
      }
      switch (c.why) {
        case INVALID: post(0, event_REJECTED); break;
        case BLOCKED: post(0, event_BLACKLISTED); break;
        // The state timer's end: no answer within its time.
        case NO_REPLY: post(0, event_CP_TIMEOUT_STATE); break;
        case LINK_LOST:
          // As the binding does: the point offline, its unsent online
          // records moved, the Authorize dropped.
          set_online(false);
          ASSERT_EQ(mv_messages_online_to_offline(kSerial), 0);
          break;
        case STOPPED:
          publish(std::string(kLeft) + ".close_authorization",
                  std::string(R"({"uid":")") + uid + R"(","accepted":true,"reason":"notneeded","from":")" +
                      (c.how == MASTER ? "regfeed" : "paymerd") + "\"}");
          break;
        case OFFLINE_REJECT: break;
      }
    }
    const std::string opened = ev + R"(","data":{"uid":")" + uid + R"(","accepted":)";
    if (granted) {
      // Granted: opened at the controller by the backend link, even after
      // the cancel's "available" comes late; the session it begins starts
      // a transaction.
      ASSERT_TRUE(wait_state(0, "wait_start_transaction")) << state(0);
      EXPECT_TRUE(heard_since(opened + R"(true,"reason":"notneeded","from":"talvend")")) << peer.log().substr(mark);
      if (std::string(c.meanwhile) == "waiting plug") {
        publish(std::string(kLeft) + ".fsm", R"({"fsm":"available"})");
        EXPECT_EQ(state(0), "wait_start_transaction");
      }
      uci_chargingpoint_rt_connector_plugged_set(rt, 1, true);
      publish(std::string(kLeft) + ".fsm", R"({"fsm":"charging"})");
      ASSERT_TRUE(wait_state(0, "meter")) << state(0);
      std::vector<std::string> starts = records("StartTransaction", true);
      for (const std::string &r : records("StartTransaction", false)) starts.push_back(r);
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_NE(starts[0].find("\"idTag\": \"" + uid + "\""), std::string::npos) << starts[0];
      // The session ends as usual.
      publish(std::string(kLeft) + ".fsm", R"({"fsm":"waiting unplug"})");
      uci_chargingpoint_rt_connector_plugged_set(rt, 1, false);
      publish(std::string(kLeft) + ".fsm", R"({"fsm":"available"})");
      ASSERT_TRUE(wait_state(0, "ready")) << state(0);
      EXPECT_EQ(machine(0).controller_hold, Fsm::hold::none);
      continue;
    }
    ASSERT_TRUE(wait_state(0, c.plugged || c.how == PLUG_FIRST ? "ev_connected" : "ready")) << state(0);
    if (c.why != STOPPED) {
      EXPECT_TRUE(heard_since(opened + "false")) << peer.log().substr(mark);
      if (held) {
        EXPECT_TRUE(called_since(cancel)) << peer.log().substr(mark);
        if (c.plugged) EXPECT_TRUE(heard_since(close)) << peer.log().substr(mark);
      }
    }
    // A mark sent after the decision: nothing more is on its way once the
    // peer heard it.
    bus::Blob mark_msg;
    mark_msg.add_string("case", c.name);
    ASSERT_EQ(ctx.send_event(std::string(kLeft) + ".mark", mark_msg), bus::STATUS_OK);
    ASSERT_TRUE(heard(std::string(R"({"case":")") + c.name + "\"}"));
    const std::string all = peer.log().substr(mark);
    if (!held) EXPECT_EQ(all.find("cancel_plugin"), std::string::npos) << all;
    if (!held || (!c.plugged && std::string(c.meanwhile) != "charging")) EXPECT_EQ(talvend_sent(close), 0) << all;
    EXPECT_EQ(talvend_sent(opened + "true"), 0) << all;
    EXPECT_EQ(records("StartTransaction", true).size() + records("StartTransaction", false).size(), 0u);
    EXPECT_FALSE(machine(0).opened_at_controller);
    // Whatever of it still reaches the controller is withdrawn.
    EXPECT_EQ(machine(0).controller_hold, held ? Fsm::hold::refused : Fsm::hold::none);
  }
}

// The requester's start can reach the charge controller after the refusal
// (the display starts a Modbus master's or payment reader's session once it
// hears of it, whenever that is): until the next decision, the
// controller's wait for a vehicle is cancelled again and a session it
// begins is closed; so it is while a new start is decided, until one is
// granted. A card's refusal owes nothing, the controller never held it.
TEST_F(Events, StartReachingTheControllerAfterTheRefusalIsWithdrawnToo) {
  enum way { CARD, MASTER, PAYMENT };
  enum next { NONE, MASTER_DECIDED, CARD_DECIDED, CARD_GRANTED };
  const struct {
    const char *name;
    way how;
    const char *late;  // the controller's state word after the refusal
    next first;        // a new authorization comes first
    bool cancel;       // its wait for a vehicle is cancelled
    bool close;        // its session is closed (once)
  } cases[] = {
      {"Modbus master, then waits for the vehicle", MASTER, "waiting plug", NONE, true, false},
      {"Modbus master, then charges", MASTER, "charging", NONE, false, true},
      {"payment, then suspended by the vehicle", PAYMENT, "suspendedev", NONE, false, true},
      {"payment, then suspended by the station", PAYMENT, "suspendedevse", NONE, false, true},
      {"Modbus master, then available", MASTER, "available", NONE, false, false},
      {"card", CARD, "waiting plug", NONE, false, false},
      {"card, then charges", CARD, "charging", NONE, false, false},
      // Last: the new decision is left where it stands.
      {"Modbus master, a new one decided meanwhile", MASTER, "waiting plug", MASTER_DECIDED, true, false},
      {"Modbus master, a card decided meanwhile", MASTER, "charging", CARD_DECIDED, false, true},
      {"Modbus master, a card granted first", MASTER, "waiting plug", CARD_GRANTED, false, false},
  };
  start_idle();
  uci_talvend_internal_local_auth_list_enabled_set(false);
  uci_talvend_internal_local_preauthorize_online_set(false);
  const std::string ev = std::string(kLeft) + ".open_authorization";
  const std::string master = R"({"uid":"7e0b91c4","accepted":true,"reason":"notneeded","from":"regfeed"})";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rkh_tmr_stop(&machine(0).timer);
    enter_state(machine(0), ready);
    settle(machine(0));
    set_online(true);
    uci_chargingpoint_rt_connector_plugged_set(rt, 1, false);
    uci_chargingpoint_rt_connector_fsm_set(rt, 1, "available");
    clear_spools();
    if (c.how == CARD) {
      uci_chargingpoint_rt_connector_RemoteStart_Tran_set(rt, 1, false);
      uci_chargingpoint_rt_common_uid_set(rt, "CAFE0001");
      post(0, event_UID);
    } else {
      publish(ev, c.how == MASTER ? master : R"({"uid":"PAY0001","accepted":true,"reason":"","from":"paymerd"})");
    }
    ASSERT_TRUE(wait_state(0, "auth_plugin")) << state(0);
    post(0, event_REJECTED);
    ASSERT_TRUE(wait_state(0, "ready")) << state(0);
    const std::string uid = uci_chargingpoint_rt_common_uid_get(rt);
    if (c.first == MASTER_DECIDED) {
      publish(ev, master);
    } else if (c.first != NONE) {
      uci_chargingpoint_rt_common_uid_set(rt, "CAFE0002");
      post(0, event_UID);
    }
    if (c.first != NONE) ASSERT_TRUE(wait_state(0, "auth_plugin")) << state(0);
    if (c.first == CARD_GRANTED) {
      post(0, event_ACCEPTED);
      ASSERT_TRUE(wait_state(0, "wait_start_transaction")) << state(0);
    }
    const size_t mark = peer.log().size();
    const std::string late = std::string(R"({"fsm":")") + c.late + "\"}";
    publish(std::string(kLeft) + ".fsm", late);
    publish(std::string(kLeft) + ".fsm", late);
    bus::Blob mark_msg;
    mark_msg.add_string("case", c.name);
    ASSERT_EQ(ctx.send_event(std::string(kLeft) + ".mark", mark_msg), bus::STATUS_OK);
    ASSERT_TRUE(heard(std::string(R"({"case":")") + c.name + "\"}"));
    const std::string all = peer.log().substr(mark);
    EXPECT_EQ(all.find(R"("method":"set_fsm","args":{"fsm":"cancel_plugin"})") != std::string::npos, c.cancel) << all;
    const std::string held = c.first == NONE ? uid : c.first == MASTER_DECIDED ? "7E0B91C4" : "CAFE0002";
    const std::string close = std::string(kLeft) + R"(.close_authorization","data":{"uid":")" + held + R"(","accepted":true)";
    EXPECT_EQ(testkit::count(all, close), c.close ? 1 : 0) << all;
  }
}

TEST_F(Events, VehicleSideAuthorizationReusesTheSessionUid) {
  const struct {
    const char *reason;
    const char *uid;     // the event's
    const char *stored;  // the point's uid afterwards
  } cases[] = {
      {"bcb_toggle", "ignored", "Sess01"},  // the last session's uid, as it is
      {"", "ab12", "AB12"},
  };
  start_idle();
  uci_talvend_internal_AllowOfflineTxForUnknownId_set(true);
  uci_chargingpoint_connector_session_uid_set(uci, 1, "Sess01");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    rkh_tmr_stop(&machine(0).timer);
    enter_state(machine(0), ready);
    settle(machine(0));
    publish(std::string(kLeft) + ".open_authorization",
            std::string(R"({"uid":")") + c.uid + R"(","accepted":true,"reason":")" + c.reason + R"(","from":"ev"})");
    EXPECT_STREQ(uci_chargingpoint_rt_common_uid_get(rt), c.stored);
    EXPECT_NE(state(0), "ready") << "the machine was given the card";
  }
}

TEST_F(Events, IllegalParkingAfterTheDetectionTime) {
  start_idle();
  uci_talvend_internal_vehicle_detection_enabled_set(true);
  uci_talvend_internal_vehicle_detection_DataTransfer_enabled_set(true);
  uci_talvend_internal_illegal_parking_detection_enabled_set(true);
  // The detection time is read when a vehicle arrives: an hour here, so
  // that however slow the machine this vehicle leaves within it.
  uci_talvend_internal_illegal_parking_detection_time_set(3600);
  const std::string ev = std::string(kLeft) + ".vehicle_detection_sensor";
  // A vehicle that leaves within the detection time: the timer ends, no fault.
  publish(ev, R"({"state":true})");
  auto dt = with(records("DataTransfer"), "sensor");
  ASSERT_EQ(dt.size(), 1u);
  rapidjson::Document record, data;
  ASSERT_FALSE(record.Parse(dt[0].c_str()).HasParseError());
  ASSERT_FALSE(data.Parse(record["data"].GetString()).HasParseError()) << record["data"].GetString();
  EXPECT_EQ(data["state"].GetInt(), 1);
  EXPECT_STREQ(data["name"].GetString(), "Vehicle");
  EXPECT_TRUE(cp_lc_illegal_parking_timer(0, 0).pending());
  publish(ev, R"({"state":false})");
  EXPECT_FALSE(cp_lc_illegal_parking_timer(0, 0).pending());
  EXPECT_EQ(with(records("StatusNotification"), "IllegalParking").size(), 0u);
  // One that stays past the time (a second): IllegalParking, and Available
  // when it leaves.
  uci_talvend_internal_illegal_parking_detection_time_set(1);
  publish(ev, R"({"state":true})");
  EXPECT_TRUE(testkit::pump_until([&] { return with(records("StatusNotification"), "IllegalParking").size() == 1; }));
  clear_spools();
  publish(ev, R"({"state":false})");
  EXPECT_EQ(with(records("StatusNotification"), "\"info\": \"available\"").size(), 1u);
}

TEST_F(Events, PlugAndChargeAuthorization) {
  start_idle();
  testkit::Process p;
  testkit::Process::Options o;
  o.err = root.path("openssl.err");
  o.out = root.path("openssl.out");
  ASSERT_TRUE(p.start({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", root.path("contract.key"), "-out", root.path("contract.pem"), "-days", "30", "-subj",
                       "/CN=EMAID1", "-addext", "authorityInfoAccess=OCSP;URI:http://ocsp.example/check"},
                      o));
  ASSERT_EQ(p.wait(), 0) << testkit::slurp(root.path("openssl.err"));
  const struct {
    std::string path;
    bool hash_data;
  } cases[] = {{root.path("contract.pem"), true}, {"", false}, {root.path("missing.pem"), false}};
  set_online(true);  // the machine waits for the central system's answer
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    clear_spools();
    publish(std::string(kLeft) + ".open_authorization",
            R"({"uid":"EMAID1","accepted":true,"reason":"","from":"pnc","certificate_path":")" + c.path + "\"}");
    auto dt = records("DataTransfer", true);
    ASSERT_EQ(dt.size(), 1u);
    rapidjson::Document record, data;
    ASSERT_FALSE(record.Parse(dt[0].c_str()).HasParseError());
    ASSERT_FALSE(data.Parse(record["data"].GetString()).HasParseError()) << record["data"].GetString();
    EXPECT_EQ(state(0), "auth_plugin");
    EXPECT_STREQ(data["idToken"]["idToken"].GetString(), "EMAID1");
    EXPECT_EQ(data.HasMember("iso15118CertificateHashData"), c.hash_data);
    if (c.hash_data) {
      const auto &h = data["iso15118CertificateHashData"][0];
      EXPECT_STREQ(h["hashAlgorithm"].GetString(), "SHA256");
      EXPECT_EQ(std::string(h["issuerNameHash"].GetString()).size(), 64u);
      EXPECT_STREQ(h["responderURL"].GetString(), "http://ocsp.example/check");
    }
    EXPECT_TRUE(uci_chargingpoint_rt_connector_PnC_Tran_get(rt, 1));
    rkh_tmr_stop(&machine(0).timer);
    enter_state(machine(0), available);
    settle(machine(0));
  }
}

TEST_F(Events, PilotOfTheSessionsConnector) {
  const struct {
    int before, now;
    const char *to;
  } cases[] = {
      {9, 12, "stop_transaction"},  // state A: the vehicle side disconnected
      {9, 14, "meter"},             // 14 V is no disconnection
      {12, 12, "meter"},
      {6, 16, "meter"},             // noise
  };
  start_idle();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.now));
    session_in_meter();
    uci_chargingpoint_rt_connector_mennekes_pilot_set(rt, 1, static_cast<int16_t>(c.before));
    publish(std::string(kLeft) + ".pilot", R"({"mennekes_pilot":)" + std::to_string(c.now) + "}");
    EXPECT_EQ(uci_chargingpoint_rt_connector_mennekes_pilot_get(rt, 1), c.now);
    EXPECT_TRUE(wait_state(0, c.to)) << state(0);
    if (std::string(c.to) != "meter") {
      EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), 1);
    }
  }
}

TEST_F(Events, MeasuredValuesAndLimitsOfClient2) {
  uci_talvend_internal_client_set(2);
  start_idle();
  session_in_meter();
  uci_chargingpoint_rt_connector_c_s_set(rt, 1, 7.0f);
  publish(std::string(kLeft) + ".currents", R"({"c_r":12.5})");
  EXPECT_FLOAT_EQ(uci_chargingpoint_rt_connector_c_r_get(rt, 1), 12.5f);
  EXPECT_FLOAT_EQ(uci_chargingpoint_rt_connector_c_s_get(rt, 1), 7.0f) << "absent: unchanged";
  publish(std::string(kLeft) + ".credit", R"({"credit":5})");
  EXPECT_FLOAT_EQ(uci_chargingpoint_rt_connector_credit_get(rt, 1), 0.0f) << "an integer credit is no credit";
  publish(std::string(kLeft) + ".credit", R"({"credit":5.25})");
  EXPECT_FLOAT_EQ(uci_chargingpoint_rt_connector_credit_get(rt, 1), 5.25f);
  // Charge-complete supervision by power.
  uci_talvend_internal_max_time_charge_complete_set(600);
  uci_talvend_internal_max_power_charge_complete_set(1000);
  uci_chargingpoint_rt_connector_energy_set(rt, 1, 100);
  publish(std::string(kLeft) + ".power", R"({"power":500})");
  EXPECT_TRUE(cp_lc_charge_complete_timer(0, 0).pending());
  publish(std::string(kLeft) + ".power", R"({"power":2000})");
  EXPECT_FALSE(cp_lc_charge_complete_timer(0, 0).pending());
  // The state-of-charge limit ends the session.
  uci_chargingpoint_connector_soc_limit_set(uci, 1, 80);
  uci_talvend_internal_local_auth_list_enabled_set(false);
  publish(std::string(kLeft) + ".soc", R"({"percent":85})");
  EXPECT_EQ(with(records("DataTransfer"), "TxSocLimitReached").size(), 1u);
  EXPECT_EQ(uci_chargingpoint_rt_connector_stop_reason_get(rt, 1), 4);
  EXPECT_TRUE(wait_state(0, "auth_plugout")) << state(0);
}

TEST_F(Events, EvContractRequestGoesOutAsValidJson) {
  start_idle();
  publish(std::string(kLeft) + ".install_update_ev_contract_cert_req",
          R"({"iso15118schema":"urn:iso:15118:2:2013:MsgDef","action":"Install","exichunk":"gA\"Bc"})");
  auto dt = records("DataTransfer");
  ASSERT_EQ(dt.size(), 1u);
  rapidjson::Document record, data;
  ASSERT_FALSE(record.Parse(dt[0].c_str()).HasParseError());
  ASSERT_FALSE(data.Parse(record["data"].GetString()).HasParseError());
  EXPECT_STREQ(data["exiRequest"].GetString(), "gA\"Bc");
  EXPECT_EQ(testkit::slurp(root.path("tmp/evContract")), record["data"].GetString());
}

TEST_F(Events, EvContractFileIsPrivateAndNoLinkIsFollowed) {
  start_idle();
  root.write("victim", "keep\n");
  ASSERT_EQ(symlink(root.path("victim").c_str(), root.path("tmp/evContract").c_str()), 0);
  publish(std::string(kLeft) + ".install_update_ev_contract_cert_req",
          R"({"iso15118schema":"urn:iso:15118:2:2013:MsgDef","action":"Install","exichunk":"gA"})");
  EXPECT_EQ(testkit::slurp(root.path("victim")), "keep\n");
  struct stat sb {};
  ASSERT_EQ(lstat(root.path("tmp/evContract").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode)) << "the link was replaced, not followed";
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

}  // namespace
