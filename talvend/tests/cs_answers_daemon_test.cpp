// What a central system can rely on from the running talvendv16: the
// strict central system (tests/ocpp/cs.js, ocpp-rpc in strict schema mode)
// calls it, ubus-peer stands in for the charge controllers of a two-outlet
// 7J unit, and each request is followed to its answer and to the frames
// and bus calls that must (or must not) come after it.
//
// The controller stand-in behaves as the AC charge controller does towards
// the backend link: a set_fsm of "available", "standby", "reserved" or
// "suspendedevse" is followed by its fsm event with that word.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "central_system.h"
#include "peers.h"
#include "talvend_fixture.h"

namespace {

constexpr const char *kSerial = "7J2001000001";
constexpr const char *kLeft = "7J2001000001.mennekesleft";
constexpr const char *kRight = "7J2001000001.mennekesright";

// The array that follows `"key":[` at from (brackets of strings skipped):
// its span, [begin, end).
std::pair<size_t, size_t> array_at(const std::string &text, size_t from) {
  size_t begin = text.find('[', from);
  int depth = 0;
  bool str = false;
  for (size_t k = begin; k < text.size(); ++k) {
    char c = text[k];
    if (str) {
      if (c == '\\') ++k;
      else if (c == '"') str = false;
    } else if (c == '"') {
      str = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      return {begin, k + 1};
    }
  }
  return {std::string::npos, std::string::npos};
}

// Replaces the cases of method `method` of object `object` in a peer
// description.
void set_cases(std::string &desc, const std::string &object, const std::string &method, const std::string &cases) {
  size_t at = desc.find(R"("name":")" + object + "\"");
  ASSERT_NE(at, std::string::npos) << object;
  size_t m = desc.find("\"" + method + "\":[", at);
  size_t next = desc.find(R"("name":")", at + 1);
  ASSERT_TRUE(m != std::string::npos && (next == std::string::npos || m < next)) << object << " " << method;
  auto span = array_at(desc, m);
  desc.replace(span.first, span.second - span.first, cases);
}

// The controllers of both outlets: get_fsm answers the word given for each
// (the state the controller is in when the backend link asks), set_fsm
// publishes the fsm event of the words a controller follows at once.
void controller_cases(std::string &desc, const std::vector<const char *> &objects,
                      const std::map<std::string, std::string> &words) {
  for (const char *lc : objects) {
    std::string cases = "[";
    for (const char *w : {"available", "standby", "reserved", "suspendedevse"})
      cases += std::string(R"({"match":{"fsm":")") + w + R"("},"reply":{},"publish":{"event":")" + lc +
               R"(.fsm","data":{"fsm":")" + w + R"("}}},)";
    cases += R"({"reply":{}}])";
    set_cases(desc, lc, "set_fsm", cases);
    auto w = words.find(lc);
    set_cases(desc, lc, "get_fsm",
              std::string(R"([{"reply":{"fsm":")") + (w == words.end() ? "available" : w->second) + R"("}}])");
  }
}

std::string controllers(const std::map<std::string, std::string> &words = {}, const std::string &extra = "") {
  std::string desc = peers::description(
      {peers::services(), peers::point(kSerial, {{"mennekesleft", "mennekesleft"}, {"mennekesright", "mennekesright"}}),
       extra});
  controller_cases(desc, {kLeft, kRight}, words);
  desc.pop_back();
  return desc + R"(,"listen":["7J2001000001.*"]})";
}

// One station: the daemon, the controllers' stand-in and the central
// system, each in the station's root.
struct Station {
  TalvendStation st{kSerial};
  testkit::BusPeer peer{st.root, st.broker};
  CentralSystem cs{st.root};

  ~Station() {
    st.stop();
    cs.stop();
  }
  // The daemon on a registered point, linked to the central system.
  ::testing::AssertionResult start(const std::string &internal = "", const std::string &description = controllers(),
                                   const std::string &point_options = "", unsigned time_scale = 1) {
    auto r = cs.start({"--call-timeout", "20000"});
    if (!r) return r;
    copy_ocpp16_schemas(st.root);
    st.root.write(std::string("etc/config/") + kSerial + "o",
                  "config common 'common'\n\toption already_registered 'on'\n" + point_options);
    configure(internal);
    r = st.broker.start();
    if (!r) return r;
    r = peer.start(description);
    if (!r) return r << peer.errors();
    return st.start(false, true, time_scale);
  }
  void configure(const std::string &internal) {
    st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(cs.port) +
                    "/ocpp/'\n\toption heartbeat_interval '" + heartbeat + "'\n\toption boot_retry_interval '1'\n" +
                    internal);
  }
  // The StatusNotifications received, "<connectorId>:<status>", in order.
  // Once its offline spool is sent, the link reports every connector's
  // present status again: when the outlets were ready before the link came
  // up, a connector's first status on a connection comes twice. That
  // repeat is left out, so that what follows counts alike either way.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    static const std::regex re(R"re("connectorId":(\d+),"errorCode":"[A-Za-z]+",(?:"info":"[^"]*",)?"status":"([A-Za-z]+)")re");
    std::map<std::string, std::pair<int, std::string>> on_link;  // per connector: statuses so far, the first
    std::istringstream in(cs.log());
    for (std::string l; std::getline(in, l);) {
      if (l.find(R"("ev":"connected")") != std::string::npos) on_link.clear();
      std::smatch m;
      if (l.find(R"("ev":"call")") == std::string::npos || l.find(R"("method":"StatusNotification")") == std::string::npos ||
          !std::regex_search(l, m, re))
        continue;
      const std::string status = m[1].str() + ":" + m[2].str();
      auto &[n, first] = on_link[m[1].str()];
      if (++n == 1) first = status;
      if (n == 2 && status == first) continue;
      out.push_back(status);
    }
    return out;
  }
  int status_count(const std::string &s) const {
    int n = 0;
    for (const std::string &x : statuses()) n += x == s;
    return n;
  }
  bool wait_status(const std::string &s, int count = 1, int ms = testkit::kWaitMs) const {
    return testkit::wait_until([&] { return status_count(s) >= count; }, ms);
  }
  // Both outlets restored and reported Available.
  bool ready() { return wait_status("1:Available") && wait_status("2:Available"); }
  // The answer's payload to a call of the central system ("none" without).
  std::string request(const std::string &method, const std::string &params) { return cs.request(method, params); }
  // A frame the central system's own schema check would not let out: the
  // station's answer payload, or "none" when a request sent after it is
  // answered first.
  std::string raw(const std::string &action, const std::string &payload) {
    const std::string n = std::to_string(++raws);
    auto esc = [](const std::string &t) {
      std::string o;
      for (char c : t) o += c == '"' ? std::string("\\\"") : std::string(1, c);
      return o;
    };
    EXPECT_TRUE(cs.command(R"({"raw":")" + esc("[2,\"r" + n + "\",\"" + action + "\"," + payload + "]") + "\"}"));
    EXPECT_TRUE(cs.command(R"({"raw":"[2,\"s)" + n + R"(\",\"GetLocalListVersion\",{}]"})"));
    const std::string sentinel = R"([3,\"s)" + n + R"(\")";
    EXPECT_TRUE(testkit::wait_until([&] { return cs.log().find(sentinel) != std::string::npos; })) << cs.log();
    const std::string l = cs.log();
    const std::string head = R"([3,\"r)" + n + R"(\",)";
    size_t p = l.find(head);
    if (p == std::string::npos || p > l.find(sentinel)) return "none";
    std::string out;
    for (size_t k = p + head.size(); k < l.size() && l.compare(k, 2, "]\"") != 0; ++k)
      if (l[k] != '\\') out += l[k];
    return out;
  }
  // An event as the controller of an outlet publishes it.
  void send(const std::string &object, const std::string &word, const std::string &data) {
    ASSERT_TRUE(peer.command(R"({"cmd":"send","event":")" + object + "." + word + R"(","data":)" + data + "}"));
  }
  // The params of the calls of one method, in order.
  std::vector<std::string> params_of(const std::string &method) const {
    std::vector<std::string> out;
    for (const auto &[m, p] : cs.calls())
      if (m == method) out.push_back(p);
    return out;
  }
  // The statuses of the FirmwareStatusNotifications received, in order.
  std::vector<std::string> firmware_statuses() const {
    std::vector<std::string> out;
    static const std::regex re(R"re("status":"([A-Za-z]+)")re");
    for (const std::string &p : params_of("FirmwareStatusNotification")) {
      std::smatch m;
      if (std::regex_search(p, m, re)) out.push_back(m[1].str());
    }
    return out;
  }
  // The peer's log from a mark on.
  std::string peer_since(size_t mark) const {
    std::string l = peer.log();
    return mark < l.size() ? l.substr(mark) : "";
  }
  // A session on the outlet of OCPP connector 1 (left) or 2 (right)
  // started by the central system, with a charging profile when one is
  // given; the controller charges. Its transaction id.
  int start_session(const std::string &tag = "AB12", int connector = 1, const std::string &profile = "") {
    const int starts = cs.count_calls("StartTransaction");
    const std::string with = profile.empty() ? "" : R"(,"chargingProfile":)" + profile;
    EXPECT_EQ(request("RemoteStartTransaction",
                      R"({"connectorId":)" + std::to_string(connector) + R"(,"idTag":")" + tag + "\"" + with + "}"),
              R"({"status":"Accepted"})");
    EXPECT_TRUE(st.wait_log("entry_wait_start_transaction", ++sessions)) << st.log();
    send(connector == 1 ? kLeft : kRight, "fsm", R"({"fsm":"charging"})");
    EXPECT_TRUE(testkit::wait_until([&] { return cs.count_calls("StartTransaction") > starts; })) << cs.log();
    EXPECT_TRUE(st.wait_log("entry_meter", sessions)) << st.log();
    // The central system's answer gives the transaction id.
    EXPECT_TRUE(testkit::wait_until(
        [&] { return testkit::count(cs.log(), R"("method":"StartTransaction","result")") >= sessions; }))
        << cs.log();
    std::string l = cs.log();
    static const std::regex re(R"("method":"StartTransaction","result":\{"transactionId":(\d+))");
    int tid = 0;
    for (std::sregex_iterator it(l.begin(), l.end(), re), end; it != end; ++it) tid = std::stoi((*it)[1].str());
    return tid;
  }
  // The session ends at the controller: plug out, Available again.
  void end_session() {
    const int stops = cs.count_calls("StopTransaction");
    const int available = status_count("1:Available");
    send(kLeft, "fsm", R"({"fsm":"waiting unplug"})");
    EXPECT_TRUE(testkit::wait_until([&] { return cs.count_calls("StopTransaction") > stops; })) << cs.log();
    send(kLeft, "plugged", R"({"connector":false})");
    send(kLeft, "fsm", R"({"fsm":"available"})");
    EXPECT_TRUE(wait_status("1:Available", available + 1)) << cs.log();
  }
  int raws = 0;
  int sessions = 0;
  std::string heartbeat = "300";
};

// ConnectorPhaseRotation as discovery stored it: the outlet type of a 7J20
// unit has no rotation text, so the package default is reported, never a
// text made of nothing.
TEST(CsAnswers, ConnectorPhaseRotationOfTheUnit) {
  struct Case {
    const char *serial, *factory_code, *value;
  } cases[] = {
      {"7J2001000001", "V01-AC332-T2T2-1NN0-4G-00-0000000-000001", "NotApplicable"},
      {"7J0301000001", "V01-AC332-T2T2-1NN0-4G-00-0000000-000001", "0.RST,1.RST"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.serial);
    TalvendStation st{c.serial, c.factory_code};
    testkit::BusPeer peer{st.root, st.broker};
    CentralSystem cs{st.root};
    ASSERT_TRUE(cs.start({"--call-timeout", "20000"}));
    copy_ocpp16_schemas(st.root);
    st.root.write(std::string("etc/config/") + c.serial + "o", "config common 'common'\n\toption already_registered 'on'\n");
    st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(cs.port) + "/ocpp/'\n");
    ASSERT_TRUE(st.broker.start());
    ASSERT_TRUE(peer.start(peers::description(
        {peers::services(), peers::point(c.serial, {{"mennekesleft", "mennekesleft"}, {"mennekesright", "mennekesright"}})})))
        << peer.errors();
    ASSERT_TRUE(st.start(false, true));
    ASSERT_TRUE(testkit::wait_until([&] { return cs.count_calls("StatusNotification") >= 1; })) << st.log();
    const std::string ok = R"("ev":"answer","method":"GetConfiguration","result":)";
    ASSERT_TRUE(cs.command(R"({"call":"GetConfiguration","params":{"key":["ConnectorPhaseRotation"]}})"));
    ASSERT_TRUE(testkit::wait_until([&] { return cs.log().find(ok) != std::string::npos; })) << cs.log();
    EXPECT_NE(cs.log().find(std::string(R"({"key":"ConnectorPhaseRotation","readonly":false,"value":")") + c.value +
                            "\"}"),
              std::string::npos)
        << cs.log();
    EXPECT_TRUE(cs.clean());
    st.stop();
    cs.stop();
  }
}

// A TxProfile replaces an installed one only at the same connector and
// stack level: profiles of other levels stack (the load manager takes the
// highest level that applies).
TEST(CsAnswers, TxProfilesStackByLevel) {
  Station s;
  ASSERT_TRUE(s.start("", controllers({}, peers::objects("load_manager", {kSerial, {}, {}}))));
  ASSERT_TRUE(s.ready());
  // The TxProfiles' transactions on both outlets.
  ASSERT_GT(s.start_session("AB12", 1), 0);
  ASSERT_GT(s.start_session("CD34", 2), 0);
  auto profile = [](int id, int level, int connector, const char *purpose, int limit) {
    return R"({"connectorId":)" + std::to_string(connector) + R"(,"csChargingProfiles":{"chargingProfileId":)" +
           std::to_string(id) + R"(,"stackLevel":)" + std::to_string(level) + R"(,"chargingProfilePurpose":")" +
           purpose + R"(","chargingProfileKind":"Relative","chargingSchedule":{"chargingRateUnit":"A",)" +
           R"("chargingSchedulePeriod":[{"startPeriod":0,"limit":)" + std::to_string(limit) + "}]}}}";
  };
  struct Step {
    int id, level, connector;
    const char *purpose;
    int limit;
    const char *deleted;                  // the profile whose rules go ("" none)
    std::vector<const char *> installed;  // sections of the store afterwards
  } steps[] = {
      {1, 2, 1, "TxProfile", 10, "", {"CP_1"}},
      {2, 0, 1, "TxProfile", 16, "", {"CP_1", "CP_2"}},  // another level: both stay
      {3, 0, 2, "TxProfile", 8, "", {"CP_1", "CP_2", "CP_3"}},  // another connector
      {4, 2, 1, "TxProfile", 12, "1", {"CP_2", "CP_3", "CP_4"}},  // same connector and level
      {5, 2, 1, "TxDefaultProfile", 20, "", {"CP_2", "CP_3", "CP_4", "CP_5"}},
  };
  for (const Step &p : steps) {
    SCOPED_TRACE(p.id);
    size_t mark = s.peer.log().size();
    EXPECT_EQ(s.request("SetChargingProfile", profile(p.id, p.level, p.connector, p.purpose, p.limit)),
              R"({"status":"Accepted"})");
    // A Relative TxDefaultProfile's rules are those of the transaction on
    // its connector (logical connector 0).
    const std::string rule_id = std::to_string(p.id) + (std::string(p.purpose) == "TxDefaultProfile" ? "/0" : "");
    EXPECT_TRUE(s.peer.wait_log(R"("id":")" + rule_id + R"(","from")")) << s.peer_since(mark);
    const std::string dels = s.peer_since(mark);
    if (*p.deleted) {
      EXPECT_NE(dels.find(std::string(R"("method":"del_charging_profile_rule","args":{"sn":"7J2001000001","lc":"",)") +
                          R"("prio":0,"id":")" + p.deleted + "\""),
                std::string::npos)
          << dels;
    } else {
      EXPECT_EQ(testkit::count(dels, "del_charging_profile_rule"), 0) << dels;
    }
    const std::string store = s.st.file("etc/config/charging_profiles");
    for (int id = 1; id <= 5; ++id) {
      const std::string section = "CP_" + std::to_string(id);
      bool want = false;
      for (const char *x : p.installed) want = want || section == x;
      EXPECT_EQ(store.find("config internal '" + section + "'") != std::string::npos, want) << section << "\n" << store;
    }
  }
  // Each rule carries its level, the load manager's stacking key.
  EXPECT_NE(s.peer.log().find(R"("prio":2,"purposes":"2current","id":"1")"), std::string::npos);
  EXPECT_NE(s.peer.log().find(R"("prio":0,"purposes":"2current","id":"2")"), std::string::npos);
  EXPECT_TRUE(s.cs.clean());
}

// A TxProfile is the profile of one transaction: refused without it, and
// gone from the store when it ends; a remote start's profile is installed
// only with the start, and only as a TxProfile.
TEST(CsAnswers, TxProfileGoesWithItsTransaction) {
  Station s;
  ASSERT_TRUE(s.start("", controllers({}, peers::objects("load_manager", {kSerial, {}, {}}))));
  ASSERT_TRUE(s.ready());
  // Each at a level of its own: none replaces another.
  auto profile = [](int id, const char *purpose, const std::string &transaction = "") {
    return R"({"chargingProfileId":)" + std::to_string(id) + transaction + R"(,"stackLevel":)" + std::to_string(id) + "," +
           R"("chargingProfilePurpose":")" + purpose + R"(","chargingProfileKind":"Relative","chargingSchedule":)" +
           R"({"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":10}]}})";
  };
  auto set = [&](int connector, const std::string &p) {
    return s.request("SetChargingProfile",
                     R"({"connectorId":)" + std::to_string(connector) + R"(,"csChargingProfiles":)" + p + "}");
  };
  auto stored = [&] {
    std::string out;
    static const std::regex re(R"(config internal 'CP_(\d+)')");
    const std::string f = s.st.file("etc/config/charging_profiles");
    for (std::sregex_iterator it(f.begin(), f.end(), re), end; it != end; ++it)
      out += (out.empty() ? "" : ",") + (*it)[1].str();
    return out;
  };
  const std::string rejected = R"({"status":"Rejected"})", accepted = R"({"status":"Accepted"})";

  // No transaction: refused on a connector and on the whole point.
  EXPECT_EQ(set(1, profile(1, "TxProfile")), rejected);
  EXPECT_EQ(set(0, profile(2, "TxProfile")), rejected);
  // A remote start with a profile of another purpose starts nothing.
  EXPECT_EQ(s.request("RemoteStartTransaction",
                      R"({"connectorId":1,"idTag":"AB12","chargingProfile":)" + profile(3, "TxDefaultProfile") + "}"),
            rejected);
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(testkit::count(s.st.log(), "signal UID to machine"), 0) << s.st.log();

  // A remote start with its TxProfile: installed with the session, for its
  // outlet only.
  const int tid = s.start_session("AB12", 1, profile(4, "TxProfile"));
  ASSERT_GT(tid, 0);
  EXPECT_GT(testkit::count(s.st.log(), "signal UID to machine"), 0) << s.st.log();
  EXPECT_TRUE(s.peer.wait_log(std::string(R"("lc":")") + kLeft + R"(","prio":4,"purposes":"2current","id":"4")"))
      << s.peer.log();
  // A start refused on the busy outlet installs nothing.
  EXPECT_EQ(s.request("RemoteStartTransaction",
                      R"({"connectorId":1,"idTag":"AB12","chargingProfile":)" + profile(5, "TxProfile") + "}"),
            rejected);
  struct Case {
    const char *name;
    int connector;
    std::string profile, answer;
  } cases[] = {
      {"the session's connector", 1, profile(6, "TxProfile"), accepted},
      {"the session's transactionId", 1, profile(7, "TxProfile", R"(,"transactionId":)" + std::to_string(tid)), accepted},
      {"another transactionId", 1, profile(8, "TxProfile", R"(,"transactionId":)" + std::to_string(tid + 1)), rejected},
      {"the idle outlet", 2, profile(9, "TxProfile"), rejected},
      {"the whole point", 0, profile(10, "TxProfile"), rejected},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set(c.connector, c.profile), c.answer);
  }
  EXPECT_EQ(stored(), "4,6,7");
  // The session ends: its profiles leave the store.
  s.end_session();
  EXPECT_TRUE(testkit::wait_until([&] { return stored().empty(); })) << stored();
  EXPECT_TRUE(s.cs.clean());
}

// ReserveNow is answered in every case: a refusal says Rejected and
// changes nothing.
TEST(CsAnswers, ReserveNowAlwaysAnswers) {
  Station s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ready());
  const std::string later = testkit::utc_text(time(nullptr) + 3600);
  auto reserve = [&](int connector, int id, const std::string &expiry) {
    return R"({"connectorId":)" + std::to_string(connector) + R"(,"reservationId":)" + std::to_string(id) +
           R"(,"idTag":"ab12","expiryDate":")" + expiry + "\"}";
  };
  struct Case {
    const char *name;
    std::string params;  // "raw" first: past the central system's own check
    const char *answer;
    bool reserved;  // the left controller is asked to go to "reserved"
  } cases[] = {
      {"connector 0: reservations of the whole point are not supported", reserve(0, 1, later),
       R"({"status":"Rejected"})", false},
      {"a connector beyond NumberOfConnectors", reserve(3, 2, later), R"({"status":"Rejected"})", false},
      {"an expiry date that does not parse", "raw" + reserve(1, 3, "soon"), R"({"status":"Rejected"})", false},
      {"an idle connector", reserve(1, 4, later), R"({"status":"Accepted"})", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t mark = s.peer.log().size();
    std::string answer = c.params.rfind("raw", 0) == 0 ? s.raw("ReserveNow", c.params.substr(3))
                                                        : s.request("ReserveNow", c.params);
    EXPECT_EQ(answer, c.answer);
    const std::string call = std::string(R"("object":")") + kLeft + R"(","method":"set_fsm","args":{"fsm":"reserved"})";
    if (c.reserved) {
      EXPECT_TRUE(s.peer.wait_log(call)) << s.peer_since(mark);
    } else {
      EXPECT_EQ(testkit::count(s.peer_since(mark), R"("method":"set_fsm")"), 0) << s.peer_since(mark);
    }
  }
  EXPECT_TRUE(s.wait_status("1:Reserved")) << s.cs.log();
  // Reserved under another id, the connector is occupied by that reservation.
  EXPECT_EQ(s.request("ReserveNow", reserve(1, 5, later)), R"({"status":"Occupied"})");
}

// Whatever a neighbour daemon does, a central-system CALL gets its answer.
TEST(CsAnswers, EveryCallIsAnswered) {
  struct Case {
    const char *name;
    std::string load_manager;  // the load manager's objects ("" not on the bus)
    const char *action;
    std::string params;
    std::string answer;
  } cases[] = {
      {"no load manager on the bus", "", "GetCompositeSchedule", R"({"connectorId":0,"duration":600})",
       R"({"status":"Rejected"})"},
      {"a load manager whose reply makes no schedule",
       R"({"name":"quelmard","type":"quelmard","methods":{"get_composite_schedule":[{"reply":{}}]}})",
       "GetCompositeSchedule", R"({"connectorId":1,"duration":600})", R"({"status":"Rejected"})"},
      {"a load manager that answers", peers::objects("load_manager", {kSerial, {}, {}}), "GetCompositeSchedule",
       R"({"connectorId":0,"duration":7200})",
       R"({"status":"Accepted","connectorId":0,"scheduleStart":"<start>","chargingSchedule":{"duration":7200,)"
       R"("chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":16},{"startPeriod":3600,"limit":10}]}})"},
      {"an update location the station cannot keep", "", "UpdateFirmware",
       R"({"location":"http://example.org/)" + std::string(600, 'x') + R"(","retrieveDate":"2020-01-01T00:00:00Z"})",
       "{}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Station s;
    ASSERT_TRUE(s.start("", controllers({}, c.load_manager)));
    ASSERT_TRUE(s.ready());
    const time_t asked = time(nullptr);
    EXPECT_EQ(with_schedule_start(s.request(c.action, c.params), asked, time(nullptr)), c.answer) << s.st.log();
    if (std::string(c.action) == "UpdateFirmware") {
      // Nothing can be fetched from it: reported at once, no connector stops.
      EXPECT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("FirmwareStatusNotification") == 1; }));
      EXPECT_EQ(s.firmware_statuses(), std::vector<std::string>{"DownloadFailed"});
      EXPECT_EQ(s.status_count("1:Unavailable") + s.status_count("2:Unavailable"), 0);
    }
    EXPECT_TRUE(s.cs.clean());
  }
}

// A triggered MeterValues of a connector without an open session carries
// the present values alone: no transaction id, nothing of the last session.
TEST(CsAnswers, TriggeredMeterValuesOutsideASession) {
  Station s;
  ASSERT_TRUE(s.start("\toption meter_interval '0'\n\toption metervalues_sampled_data 'Energy.Active.Import.Register'\n"
                      "\toption metervalues_aligned_data 'Energy.Active.Import.Register'\n"));
  ASSERT_TRUE(s.ready());
  struct Case {
    const char *when;
    bool in_session;
    int energy;
  } cases[] = {
      {"during the session", true, 1500},
      {"after the session", false, 0},
      {"again later", false, 0},
  };
  int tid = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.when);
    if (c.in_session && tid == 0) {
      tid = s.start_session();
      ASSERT_GT(tid, 0);
      s.send(kLeft, "energy", R"({"energy":1200,"computed_energy":0})");
      s.send(kLeft, "energy", R"({"energy":1500,"computed_energy":0})");
      // Events of one publisher arrive in order: once this one is taken,
      // so are the energies.
      const int seen = testkit::count(s.st.log(), "fsm charging(0,0->0)");
      s.send(kLeft, "fsm", R"({"fsm":"charging"})");
      ASSERT_TRUE(s.st.wait_log("fsm charging(0,0->0)", seen + 1)) << s.st.log();
    }
    if (!c.in_session && tid != 0 && s.cs.count_calls("StopTransaction") == 0) s.end_session();
    const int before = s.cs.count_calls("MeterValues");
    EXPECT_EQ(s.request("TriggerMessage", R"({"requestedMessage":"MeterValues","connectorId":1})"),
              R"({"status":"Accepted"})");
    ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("MeterValues") > before; })) << s.cs.log();
    const std::string p = s.params_of("MeterValues").back();
    EXPECT_EQ(p.find(R"("transactionId")") != std::string::npos, c.in_session) << p;
    if (c.in_session) {
      EXPECT_NE(p.find(R"("transactionId":)" + std::to_string(tid)), std::string::npos) << p;
    }
    EXPECT_EQ(testkit::count(p, R"("timestamp")"), 1) << "one sample: " << p;
    EXPECT_NE(p.find(R"("value":")" + std::to_string(c.energy) + "\""), std::string::npos) << p;
  }
  // The StopTransaction took the session's samples with it.
  EXPECT_TRUE(s.cs.clean());
}

// ChangeAvailability of the whole point: every connector's verdict first;
// a refusal changes none.
TEST(CsAnswers, ChangeAvailabilityOfThePointIsAllOrNothing) {
  struct Case {
    const char *name;
    const char *right_word;  // the right controller's state before the request
    bool session;            // a session on the left outlet
    const char *type;
    const char *answer;
    std::vector<std::string> calls;  // set_fsm words sent, "<lc>:<word>"
    const char *after;               // a status that follows ("" none)
  } cases[] = {
      {"a faulted connector refuses Operative", "faulted", false, "Operative", "Rejected", {}, ""},
      {"both idle", nullptr, false, "Inoperative", "Accepted", {"left:standby", "right:standby"}, "2:Unavailable"},
      {"a session schedules its connector", nullptr, true, "Inoperative", "Scheduled", {"right:standby"},
       "2:Unavailable"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Station s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.ready());
    if (c.right_word) {
      s.send(kRight, "fsm", std::string(R"({"fsm":")") + c.right_word + "\"}");
      ASSERT_TRUE(s.wait_status("2:Faulted")) << s.cs.log();
    }
    if (c.session) {
      ASSERT_GT(s.start_session(), 0);
    }
    size_t mark = s.peer.log().size();
    EXPECT_EQ(s.request("ChangeAvailability", std::string(R"({"connectorId":0,"type":")") + c.type + "\"}"),
              std::string(R"({"status":")") + c.answer + "\"}");
    for (const std::string &call : c.calls) {
      const std::string lc = call.substr(0, call.find(':')) == "left" ? kLeft : kRight;
      EXPECT_TRUE(s.peer.wait_log(R"("object":")" + lc + R"(","method":"set_fsm","args":{"fsm":")" +
                                  call.substr(call.find(':') + 1) + "\"}"))
          << s.peer_since(mark);
    }
    if (*c.after) {
      EXPECT_TRUE(s.wait_status(c.after)) << s.cs.log();
    }
    EXPECT_EQ(testkit::count(s.peer_since(mark), R"("method":"set_fsm")"), static_cast<int>(c.calls.size()))
        << s.peer_since(mark);
    // Nothing was scheduled either.
    if (std::string(c.answer) == "Rejected") {
      const std::string pkg = s.st.file(std::string("etc/config/") + kSerial + "o");
      EXPECT_EQ(pkg.find("todo_scheduled_inoperative 'on'"), std::string::npos) << pkg;
    }
    EXPECT_TRUE(s.cs.clean());
  }
}

// DataTransfer from the central system: a vendor the station does not
// know, and a message id a known vendor does not define, are said so.
TEST(CsAnswers, DataTransferVendorsAndMessages) {
  Station s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ready());
  struct Case {
    const char *vendor, *message;
    const char *data;
    const char *status;
  } cases[] = {
      {"com.example.other", "Hello", nullptr, "UnknownVendorId"},
      {"com.example.other", "TxEnergyLimit", R"({"connectorId":1,"idTransaction":1,"energyLimit":5000})",
       "UnknownVendorId"},
      {"TESSALORA", "Hello", nullptr, "UnknownMessageId"},
      {"korvanta.x", "TxSocLimitX", nullptr, "UnknownMessageId"},
      {"org.openchargealliance.iso15118pnc", "Hello", nullptr, "UnknownMessageId"},
      {"TESSALORA", "TxEnergyLimit", R"({"connectorId":1,"idTransaction":1,"energyLimit":5000})", "Rejected"},
      {"com.example.other", "QrCode", R"({"transactionId":7,"qrCodeText":"x"})", "Rejected"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " " + c.message);
    std::string params = std::string(R"({"vendorId":")") + c.vendor + R"(","messageId":")" + c.message + "\"";
    if (c.data) {
      std::string d;
      for (const char *p = c.data; *p; ++p) d += *p == '"' ? std::string("\\\"") : std::string(1, *p);
      params += R"(,"data":")" + d + "\"";
    }
    EXPECT_EQ(s.request("DataTransfer", params + "}"), std::string(R"({"status":")") + c.status + "\"}");
  }
  EXPECT_TRUE(s.cs.clean());
}

// A controller that is faulted when the backend link starts is reported
// Faulted, never Available.
TEST(CsAnswers, FaultedControllerIsReportedFaulted) {
  struct Case {
    const char *left_word;
    const char *status;   // the left connector's first status
    const char *absent;   // a status the left connector must never report
  } cases[] = {
      {"faulted", "1:Faulted", "1:Available"},
      {"available", "1:Available", "1:Faulted"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.left_word);
    Station s;
    ASSERT_TRUE(s.start("", controllers({{kLeft, c.left_word}})));
    ASSERT_TRUE(s.wait_status("2:Available")) << s.cs.log();
    ASSERT_TRUE(s.wait_status(c.status)) << s.cs.log() << s.st.log();
    // A plug-in at the faulted outlet does not make it Preparing.
    s.send(kLeft, "plugged", R"({"connector":true})");
    ASSERT_TRUE(s.st.wait_log("plugged 1 pcid 0"));
    if (std::string(c.left_word) == "faulted") {
      EXPECT_EQ(s.status_count("1:Preparing"), 0);
    } else {
      EXPECT_TRUE(s.wait_status("1:Preparing"));
    }
    EXPECT_EQ(s.status_count(c.absent), 0) << testing::PrintToString(s.statuses());
    EXPECT_TRUE(s.cs.clean());
  }
}

// A fault of a controller and its end, as the controller reports them (its
// warning, then its state word): one Faulted, then one Available.
TEST(CsAnswers, ControllerFaultIsOneStatusEachWay) {
  Station s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ready()) << s.cs.log();
  s.send(kLeft, "warning", R"({"warnings":"15 - control pilot shortcircuit","onoff":true})");
  s.send(kLeft, "fsm", R"({"fsm":"faulted"})");
  ASSERT_TRUE(s.wait_status("1:Faulted")) << s.cs.log();
  s.send(kLeft, "warning", R"({"warnings":"15 - control pilot shortcircuit","onoff":false})");
  s.send(kLeft, "fsm", R"({"fsm":"available"})");
  ASSERT_TRUE(s.wait_status("1:Available", 2)) << s.cs.log();
  // Nothing else comes: a request answered after the statuses shows it.
  EXPECT_EQ(s.request("GetLocalListVersion", "{}"), R"({"listVersion":0})");
  EXPECT_EQ(s.statuses(), (std::vector<std::string>{"1:Available", "2:Available", "1:Faulted", "1:Available"}))
      << s.cs.log();
  EXPECT_TRUE(s.cs.clean());
}

// The link starts while the left outlet's controller is away, its session
// going on: the link waits for the connectors of its last start, so the
// right outlet does not take the left's place (and its session records),
// and connector 1 is never reported free.
TEST(CsAnswers, ConnectorsOfTheLastStartAreWaitedFor) {
  Station s;
  std::string right = peers::description(
      {peers::services(), peers::point(kSerial, {{"mennekesright", "mennekesright"}})});
  controller_cases(right, {kRight}, {});
  right.pop_back();
  right += R"(,"listen":["7J2001000001.*"]})";
  ASSERT_TRUE(s.start("", right,
                      "\toption logical_connectors '2'\n\toption physical_connectors '2'\n\n"
                      "config connector 'mennekesleft'\n\toption session 'on'\n\toption session_uid 'SIM1'\n"
                      "\toption connector_id '0'\n\toption transaction_id '77'\n"
                      "\toption session_physicalconnector '7J2001000001.mennekesleft'\n\n"
                      "config connector 'mennekesright'\n\toption session 'off'\n"));
  EXPECT_TRUE(s.st.wait_log("1 of the 2 connectors of its last start on the bus: waiting for the others"))
      << s.st.log();
  EXPECT_EQ(s.cs.count_calls("BootNotification"), 0);
  testkit::BusPeer left{s.st.root, s.st.broker};
  std::string desc = peers::description(
      {peers::objects("ac_controller", {kSerial, {{"mennekesleft", "mennekesleft"}}, {}})});
  controller_cases(desc, {kLeft}, {{kLeft, "charging"}});
  ASSERT_TRUE(left.start(desc)) << left.errors();
  ASSERT_TRUE(s.wait_status("1:Charging")) << s.cs.log() << s.st.log();
  ASSERT_TRUE(s.wait_status("2:Available")) << s.cs.log();
  EXPECT_EQ(s.status_count("1:Available"), 0) << testing::PrintToString(s.statuses());
  EXPECT_EQ(s.cs.count_calls("StopTransaction"), 0);
  EXPECT_TRUE(s.cs.clean());
}

// A charge controller that starts again registers its connectors anew: the
// link asks their state and reports it (the right outlet now out of
// service). A connector object the link has not met (registered after its
// look-up) makes it start again, to take the connector with the rest.
TEST(CsAnswers, ControllerRegisteringAgainIsAskedItsState) {
  Station s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ready()) << s.cs.log();
  s.peer.stop();
  ASSERT_TRUE(s.peer.start(controllers({{kRight, "standby"}}))) << s.peer.errors();
  ASSERT_TRUE(s.wait_status("2:Unavailable")) << s.cs.log() << s.st.log();
  EXPECT_EQ(s.status_count("1:Unavailable"), 0);
  EXPECT_EQ(s.st.wait_exit(0), -2) << s.st.log();
  testkit::BusPeer other{s.st.root, s.st.broker};
  ASSERT_TRUE(other.start(R"({"objects":[{"name":"7J2001000001.mennekesthird","methods":{)"
                          R"("get_logical_connector":[{"reply":{"logical_connector":"mennekesthird"}}]}}]})"));
  EXPECT_EQ(s.st.wait_exit(testkit::kWaitMs), 0) << s.st.log();
  EXPECT_NE(s.st.log().find("discover whole plant again"), std::string::npos);
  EXPECT_TRUE(s.cs.clean());
}

// ---- firmware updates: the backend link and the software-update daemon ----

// A test signing key and its public key ring for the verification
// stand-in, made once (gpg).
std::string g_gpg;

bool run(const std::vector<std::string> &argv) {
  testkit::Process p;
  testkit::Process::Options o;
  o.err = g_gpg + "/cmd.err";
  o.append_err = true;
  if (!p.start(argv, o)) return false;
  return testkit::exit_code(p.wait()) == 0;
}

struct FirmwareEndings : ::testing::Test {
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ocppfw-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_gpg = tmpl;
    mkdir((g_gpg + "/home").c_str(), 0700);
    ASSERT_TRUE(run({"gpg", "--batch", "--homedir", g_gpg + "/home", "--passphrase", "", "--quick-gen-key",
                     "Station Test <fw@example.invalid>", "future-default", "default", "never"}))
        << testkit::slurp(g_gpg + "/cmd.err");
    testkit::Process p;
    testkit::Process::Options o;
    o.out = g_gpg + "/trusted.gpg";
    ASSERT_TRUE(p.start({"gpg", "--batch", "--homedir", g_gpg + "/home", "--export"}, o));
    ASSERT_EQ(testkit::exit_code(p.wait()), 0);
  }
  static void TearDownTestSuite() {
    run({"gpgconf", "--homedir", g_gpg + "/home", "--kill", "gpg-agent"});
    std::error_code ec;
    std::filesystem::remove_all(g_gpg, ec);
  }

  testkit::Process server, renovad;
  int port = 0;
  std::string path;

  void TearDown() override {
    renovad.stop();
    server.stop();
    if (!path.empty()) setenv("PATH", path.c_str(), 1);
  }
  // An image, its checksums and their signature under <root>/feed/<dir>;
  // "wrong checksum": the checksums are of another image; "": nothing.
  void publish(Station &s, const std::string &sub, const std::string &served) {
    const std::string dir = s.st.root.path("feed/" + sub);
    std::filesystem::create_directories(dir);
    if (!served.empty()) {
      s.st.root.write("feed/" + sub + "/fw.img", "firmware image\n");
      ASSERT_TRUE(run({"sh", "-c", "cd " + dir + " && sha256sum fw.img > sha256sums"}));
      if (served == "wrong checksum") s.st.root.write("feed/" + sub + "/fw.img", "another image\n");
      ASSERT_TRUE(run({"gpg", "--batch", "--yes", "--homedir", g_gpg + "/home", "--pinentry-mode", "loopback",
                       "--passphrase", "", "--detach-sign", "--armor", "-o", dir + "/sha256sums.asc",
                       dir + "/sha256sums"}))
          << testkit::slurp(g_gpg + "/cmd.err");
    }
    s.st.root.write("etc/standins/trusted.gpg", testkit::slurp(g_gpg + "/trusted.gpg"));
  }
  // The feed server (extra: its options) and the software-update daemon
  // with its program stand-ins first on PATH, its time-outs divided by scale.
  void start_update_daemon(Station &s, const std::vector<std::string> &extra = {}, int scale = 20) {
    // Flashing does not return: the unit restarts with the new image.
    s.st.root.write("etc/standins/sysupgrade.json", R"({"hang":true})");
    port = testkit::free_port();
    testkit::Process::Options so;
    so.out = s.st.root.path("server.out");
    so.err = s.st.root.path("server.err");
    std::vector<std::string> argv = {"/usr/bin/python3", FEED_SERVER, "--dir", s.st.root.path("feed"),
                                     "--port", std::to_string(port), "--log", s.st.root.path("server.log")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server.start(argv, so));
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::slurp(s.st.root.path("server.out")) == "ready\n"; }));
    path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (std::string(STANDINS_DIR) + ":" + path).c_str(), 1);
    setenv("STATION_TIME_SCALE", std::to_string(scale).c_str(), 1);
    testkit::Process::Options ro;
    ro.err = s.st.root.path("renovad.err");
    ro.out = s.st.root.path("renovad.out");
    ASSERT_TRUE(renovad.start({RENOVAD_PROGRAM}, ro));
    unsetenv("STATION_TIME_SCALE");
    ASSERT_TRUE(testkit::wait_until([&] { return rlog(s).find("entry_ready") != std::string::npos; })) << rlog(s);
  }
  std::string rlog(Station &s) const { return testkit::slurp(s.st.root.path("renovad.err")); }
  std::string url(const std::string &sub) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + sub + "/fw.img";
  }
  // The flash that never returns.
  static void end_flash(Station &s) {
    static const std::regex pid_re(R"re("prog": "sysupgrade".*"pid": (\d+))re");
    std::smatch m;
    const std::string calls = testkit::slurp(s.st.root.path("var/log/standins.jsonl"));
    if (std::regex_search(calls, m, pid_re)) ::kill(std::stoi(m[1].str()), SIGKILL);
  }
};

// An UpdateFirmware whose file has no name the station knows is an image
// for the software-update daemon: it is fetched (three attempts), verified
// and flashed, and every ending reaches the central system and frees the
// connectors; after a Soft Reset the connectors are Available.
// Each ending is a test of its own: each starts a station and the update
// daemon.
namespace firmware_endings {
struct Ending {
  const char *name;
  const char *served;  // what the server has at the location: "image", "wrong checksum", "" nothing (404)
  std::vector<std::string> statuses;  // FirmwareStatusNotification, in order
  int failed_attempts;                // downloads the update daemon tried and gave up
  bool flashed;                       // the image is being flashed (the unit restarts after it)
};
const Ending endings[] = {
    {"Installed", "image", {"Downloading", "Downloaded", "Installing"}, 0, true},
    {"ServerAnswers404", "", {"Downloading", "DownloadFailed"}, 3, false},
    {"ChecksumDoesNotMatch", "wrong checksum", {"Downloading", "Downloaded", "InstallationFailed"}, 0, false},
};
std::string name(const testing::TestParamInfo<int> &i) { return endings[i.param].name; }
}  // namespace firmware_endings

struct FirmwareEnding : FirmwareEndings, testing::WithParamInterface<int> {};

TEST_P(FirmwareEnding, EveryUpdateEnds) {
  const firmware_endings::Ending &e = firmware_endings::endings[GetParam()];
  if (!std::filesystem::exists(RENOVAD_PROGRAM)) GTEST_SKIP() << RENOVAD_PROGRAM << " not built";
  Station s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ready());
  ASSERT_NO_FATAL_FAILURE(publish(s, "img", e.served));
  ASSERT_NO_FATAL_FAILURE(start_update_daemon(s));
  auto rlog = [&] { return this->rlog(s); };
  EXPECT_EQ(s.request("UpdateFirmware", R"({"location":")" + url("img") + R"(","retrieveDate":"2020-01-01T00:00:00Z"})"),
            "{}");
  auto fsn = [&] { return s.firmware_statuses(); };
  ASSERT_TRUE(testkit::wait_until([&] { return fsn().size() >= e.statuses.size(); }, 60000))
      << testing::PrintToString(fsn()) << rlog() << s.st.log();
  EXPECT_EQ(fsn(), e.statuses) << rlog();
  // Fetched from the location, for real. An attempt fetches the image and
  // its two checksum files at once and ends at the first 404, which may come
  // before the image's own request reached the server: each failed attempt
  // asked at least one of them.
  const std::string fetched = testkit::slurp(s.st.root.path("server.log"));
  if (e.failed_attempts == 0)
    EXPECT_GE(testkit::count(fetched, "/img/fw.img\n"), 1) << fetched;
  else
    EXPECT_GE(testkit::count(fetched, "/img/"), e.failed_attempts) << fetched;
  EXPECT_EQ(testkit::count(rlog(), "sysupgrade download failed!"), e.failed_attempts);
  // The connectors stopped for the update (Unavailable) and are free again
  // when it ended without a restart of the unit.
  EXPECT_TRUE(s.wait_status("1:Unavailable") && s.wait_status("2:Unavailable"));
  if (e.flashed) {
    EXPECT_TRUE(testkit::wait_until([&] {
      return testkit::slurp(s.st.root.path("var/log/standins.jsonl")).find(R"("prog": "sysupgrade")") !=
             std::string::npos;
    })) << rlog();
  } else {
    EXPECT_TRUE(s.wait_status("1:Available", 2) && s.wait_status("2:Available", 2)) << s.cs.log();
  }
  // A verification that failed puts the update daemon in its warning for
  // a while: a notice of the update, no fault of an outlet; it ends.
  if (std::string(e.served) == "wrong checksum") {
    ASSERT_TRUE(s.peer.wait_log(R"("event":"7J2001000001.warning","data":{"warnings":"opkg upgrade","onoff":true})"))
        << rlog();
    ASSERT_TRUE(s.peer.wait_log(R"("event":"7J2001000001.warning","data":{"warnings":"opkg upgrade","onoff":false})"))
        << rlog();
    EXPECT_TRUE(s.st.wait_log("warning of the software update: no fault of a connector", 2)) << s.st.log();
    EXPECT_EQ(s.status_count("1:Faulted") + s.status_count("2:Faulted"), 0) << s.cs.log();
  }
  // Soft Reset: the daemon starts again and asks the controllers.
  EXPECT_EQ(s.request("Reset", R"({"type":"Soft"})"), R"({"status":"Accepted"})");
  EXPECT_EQ(s.st.wait_exit(testkit::kWaitMs), 0) << s.st.log();
  const int available1 = s.status_count("1:Available"), available2 = s.status_count("2:Available");
  const int faulted = s.status_count("1:Faulted") + s.status_count("2:Faulted");
  s.peer.stop();
  ASSERT_TRUE(s.peer.start(controllers()));
  ASSERT_TRUE(s.st.start(false, true));
  EXPECT_TRUE(s.wait_status("1:Available", available1 + 1) && s.wait_status("2:Available", available2 + 1))
      << s.cs.log();
  EXPECT_EQ(s.status_count("1:Faulted") + s.status_count("2:Faulted"), faulted);
  // A flashed image is reported installed on the start after it, once.
  std::vector<std::string> after = e.statuses;
  if (e.flashed) after.push_back("Installed");
  EXPECT_TRUE(testkit::wait_until([&] { return fsn().size() >= after.size(); }));
  EXPECT_EQ(fsn(), after);
  EXPECT_TRUE(s.cs.clean());
  renovad.stop();
  server.stop();
  setenv("PATH", path.c_str(), 1);
  end_flash(s);
}
INSTANTIATE_TEST_SUITE_P(FirmwareEndings, FirmwareEnding,
                         testing::Range(0, static_cast<int>(std::size(firmware_endings::endings))),
                         firmware_endings::name);

// An UpdateFirmware that comes while another runs is answered and then
// done: the running one ends as it would (its stalled server costs its
// three attempts), and the later one is fetched, verified and flashed.
TEST_F(FirmwareEndings, LaterUpdateFollowsTheRunningOne) {
  if (!std::filesystem::exists(RENOVAD_PROGRAM)) GTEST_SKIP() << RENOVAD_PROGRAM << " not built";
  Station s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ready());
  // The first update's checksums are there: each of its attempts fails by
  // its stalled image alone, never by a missing file that ends the attempt
  // before the image was asked for.
  ASSERT_NO_FATAL_FAILURE(publish(s, "first", "image"));
  ASSERT_NO_FATAL_FAILURE(publish(s, "next", "image"));
  // 60 s without progress: 2 s, the download time-out 20 s.
  ASSERT_NO_FATAL_FAILURE(start_update_daemon(s, {"--stall", "/first/fw.img"}, 60));
  auto served = [&] { return testkit::slurp(s.st.root.path("server.log")); };
  EXPECT_EQ(s.request("UpdateFirmware", R"({"location":")" + url("first") + R"(","retrieveDate":"2020-01-01T00:00:00Z"})"),
            "{}");
  ASSERT_TRUE(testkit::wait_until([&] { return served().find("/first/fw.img\n") != std::string::npos; })) << rlog(s);
  EXPECT_EQ(s.request("UpdateFirmware", R"({"location":")" + url("next") + R"(","retrieveDate":"2020-01-01T00:00:00Z"})"),
            "{}");
  const std::vector<std::string> statuses = {"Downloading", "DownloadFailed", "Downloading", "Downloaded", "Installing"};
  // Three stalled attempts of the first update come before the second.
  ASSERT_TRUE(testkit::wait_until([&] { return s.firmware_statuses().size() >= statuses.size(); }, 2 * testkit::kWaitMs))
      << testing::PrintToString(s.firmware_statuses()) << rlog(s) << s.st.log();
  EXPECT_EQ(s.firmware_statuses(), statuses);
  // The update daemon gave up the first update's three attempts before it
  // asked for the later one: its own log is in order.
  const std::string log = rlog(s);
  const size_t next = log.find("/next/fw.img");
  ASSERT_NE(next, std::string::npos) << log;
  EXPECT_EQ(testkit::count(log.substr(0, next), "sysupgrade download failed!"), 3) << log;
  EXPECT_EQ(testkit::count(log.substr(0, next), "curl: (28)"), 3) << "each by the stalled image\n" << log;
  // The server logs a stalled attempt when it sees its client gone, which a
  // loaded machine may schedule after the later update began.
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::count(served(), "/first/fw.img sent ") == 3; })) << served();
  EXPECT_GE(testkit::count(served(), "/next/fw.img\n"), 1) << served();
  EXPECT_TRUE(testkit::wait_until([&] {
    return testkit::slurp(s.st.root.path("var/log/standins.jsonl")).find(R"("prog": "sysupgrade")") != std::string::npos;
  })) << rlog(s);
  EXPECT_FALSE(std::filesystem::exists(s.st.root.path("tmp/upgrade/fw.img.part")));
  EXPECT_TRUE(s.cs.clean());
  end_flash(s);
}

// ---- the data texts the station sends ----

// DataTransfer data texts keep the spacing and number formats the central
// system parses, and stay JSON whatever a receipt holds.
TEST(CsAnswers, DataTransferTextsOfTheStation) {
  Station s;
  ASSERT_TRUE(s.start("\toption vehicle_detection_enabled 'on'\n\toption vehicle_detection_DataTransfer_enabled 'on'\n"));
  ASSERT_TRUE(s.ready());
  const int tid = s.start_session();
  ASSERT_GT(tid, 0);
  // The energy limit of the session, set by a known vendor.
  EXPECT_EQ(s.request("DataTransfer", R"({"vendorId":"TESSALORA","messageId":"TxEnergyLimit","data":"{\"connectorId\":1,\"idTransaction\":)" +
                                          std::to_string(tid) + R"(,\"energyLimit\":1000}"})"),
            R"({"status":"Accepted"})");
  struct Case {
    const char *name;
    std::string object, word, data;
    const char *message;
    std::string expect;  // the data text, a regular expression
  } cases[] = {
      {"vehicle detected", kLeft, "vehicle_detection_sensor", R"({"state":true})", "sensor",
       R"re(\{"connectorIds":\[1\], "name": "Vehicle","state":1, "timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})re"},
      {"receipt of the session", kLeft, "recipe",
       R"({"recipe":"Total \"A\" 1.50\\EUR","tradeNumber":12,"operationNumber":34,"cost":1.5})", "FinalCost",
       R"re(\{"transactionId":)re" + std::to_string(tid) +
           R"re(,"cost":1\.500000,"tradeNumber":12,"operationNumber":"34","receipt":"Total \\"A\\" 1\.50\\\\EUR"\})re"},
      {"energy limit reached", kLeft, "energy", R"({"energy":1200,"computed_energy":0})", "TxEnergyLimitReached",
       R"re(\{"idTransaction":)re" + std::to_string(tid) +
           R"re(, "connectorId":1, "timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})re"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int before = s.cs.count_calls("DataTransfer");
    s.send(c.object, c.word, c.data);
    ASSERT_TRUE(testkit::wait_until([&] {
      for (const std::string &p : s.params_of("DataTransfer"))
        if (p.find(std::string(R"("messageId":")") + c.message + "\"") != std::string::npos) return true;
      return false;
    })) << s.cs.log();
    EXPECT_GT(s.cs.count_calls("DataTransfer"), before);
    std::string data;
    for (const std::string &p : s.params_of("DataTransfer")) {
      if (p.find(std::string(R"("messageId":")") + c.message + "\"") == std::string::npos) continue;
      // The data member's JSON text, unescaped once.
      size_t at = p.find(R"("data":")") + 8;
      for (size_t k = at; k < p.size() && p[k] != '"'; ++k) {
        if (p[k] == '\\') ++k;
        data += p[k];
      }
    }
    EXPECT_TRUE(std::regex_match(data, std::regex(c.expect))) << data;
    rapidjson::Document d;
    d.Parse(data.c_str());
    EXPECT_FALSE(d.HasParseError()) << data;
  }
  EXPECT_TRUE(s.cs.clean());
}

// A central system that asks for much (every configuration key, a long
// local list) in a loop grows the log by one INFO line a frame, each under
// a kilobyte: nothing per key or per row, and a long frame is cut.
TEST(CsAnswers, ChattyRequestsLogALineAFrame) {
  Station s;
  ASSERT_TRUE(s.start("\toption local_auth_list_enabled '1'\n"));
  ASSERT_TRUE(s.ready());
  rapidjson::Document all;
  all.Parse(s.request("GetConfiguration", "{}").c_str());
  ASSERT_TRUE(all.IsObject() && all.HasMember("configurationKey"));
  std::string every;
  for (const auto &k : all["configurationKey"].GetArray())
    every += (every.empty() ? "\"" : ",\"") + std::string(k["key"].GetString()) + "\"";
  ASSERT_GT(all["configurationKey"].Size(), 30u);
  std::string rows;
  for (int i = 0; i < 100; ++i)
    rows += (rows.empty() ? "" : ",") + std::string(R"({"idTag":"TAG)") + std::to_string(i) +
            R"(","idTagInfo":{"status":"Accepted","expiryDate":"2030-01-01T00:00:00Z","parentIdTag":"P1"}})";
  struct Chatty {
    const char *action;
    std::string payload;
  };
  const Chatty kinds[] = {
      {"GetConfiguration", R"({"key":[)" + every + "]}"},
      {"GetConfiguration", "{}"},
      {"GetConfiguration", R"({"key":["NoSuchKey1","NoSuchKey2","HeartbeatInterval"]})"},
      {"SendLocalList", R"({"listVersion":5,"updateType":"Full","localAuthorizationList":[)" + rows + "]}"},
      {"ChangeConfiguration", R"({"key":"MeterValueSampleInterval","value":"60"})"},
      {"ChangeConfiguration", R"({"key":"NoSuchKey","value":"1"})"},
      {"GetLocalListVersion", "{}"},
  };
  constexpr int kRequests = 20;
  for (const Chatty &c : kinds) {
    SCOPED_TRACE(std::string(c.action) + " " + c.payload.substr(0, 80));
    const std::string before = s.st.log();
    for (int i = 0; i < kRequests; ++i) ASSERT_NE(s.request(c.action, c.payload), "timeout");
    const std::string l = s.st.log();
    ASSERT_EQ(l.compare(0, before.size(), before), 0);
    const std::string grown = l.substr(before.size());
    const int frames = 2 * kRequests;  // each request and its answer
    // A few lines of the link's own may come between (a heartbeat).
    // (a frame naming the AuthorizationKey is logged by its length)
    EXPECT_EQ(testkit::count(grown, "] rx: "), kRequests) << grown.substr(0, 4000);
    EXPECT_LE(testkit::count(grown, "[   INFO]"), frames + 8) << grown.substr(0, 4000);
    EXPECT_LT(grown.size(), static_cast<size_t>(frames) * 1024) << grown.substr(0, 4000);
    for (const char *chatter : {"key:", "size key", "idTag: ", "ParentTag", "INCOMING"})
      EXPECT_EQ(grown.find(chatter), std::string::npos) << chatter << "\n" << grown.substr(0, 4000);
  }
}

// A session's MeterValues log one INFO line a record, its frame: at 1 s
// sampling on both outlets the kept log would otherwise last hours. The
// samples taken, the spool's hand-over, the online checks and the central
// system's empty answer are DEBUG lines. Records of one periodic sample,
// and of clock-aligned samples with the periodic one.
TEST(CsAnswers, MeterValuesLogALineARecord) {
  struct Case {
    const char *name, *meter, *aligned;
  } cases[] = {
      {"periodic every second", "1", "0"},
      {"three clock-aligned samples and the periodic one", "3", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Station s;
    ASSERT_TRUE(s.start(std::string("\toption meter_interval '") + c.meter +
                        "'\n\toption clock_aligned_data_interval '" + c.aligned +
                        "'\n\toption metervalues_sampled_data "
                        "'Energy.Active.Import.Register,Power.Active.Import,Current.Import,Voltage,Current.Offered'\n"
                        "\toption metervalues_aligned_data 'Energy.Active.Import.Register,Voltage'\n"));
    ASSERT_TRUE(s.ready());
    ASSERT_GT(s.start_session(), 0);
    s.send(kLeft, "energy", R"({"energy":1200,"computed_energy":0})");
    // Counted over whole records: from one MeterValues frame to the one
    // kRecords further on.
    constexpr int kRecords = 4;
    const std::string tx = R"(","MeterValues",{)";
    const int first = s.cs.count_calls("MeterValues") + 1;
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::count(s.st.log(), tx) >= first + kRecords; }))
        << s.st.log();
    const std::string l = s.st.log();
    auto nth = [&](int n) {
      size_t at = 0;
      for (int k = 0; k < n; ++k) at = l.find(tx, at + 1);
      return l.rfind('\n', at) + 1;
    };
    const std::string span = l.substr(nth(first), nth(first + kRecords) - nth(first));
    EXPECT_EQ(testkit::count(span, tx), kRecords) << span;
    // The link's own timers (a heartbeat, the card reader's check) may
    // come between.
    EXPECT_LE(testkit::count(span, "[   INFO]"), kRecords + 3) << span;
    EXPECT_EQ(testkit::count(span, "[   WARN]") + testkit::count(span, "[    ERR]"), 0) << span;
    auto info_lines_with = [&](const std::string &text) {
      int n = 0;
      std::istringstream in(span);
      for (std::string line; std::getline(in, line);)
        n += line.find("[   INFO]") != std::string::npos && line.find(text) != std::string::npos;
      return n;
    };
    for (const char *chatter : {"metervalues_add", "energy is", "action /MeterValues", "] tid ",
                                "online pct_consumed", "Online queue - non empty", "] online ", "rx: [3,"})
      EXPECT_EQ(info_lines_with(chatter), 0) << chatter << "\n" << span;
    EXPECT_TRUE(s.cs.clean());
  }
}

// A flood of frames from the central system grows the log by about a line
// a frame: each frame is its rx or tx line at INFO, and the dispatch's walk
// over the request table is not logged; a measurand list with a measurand
// the station does not sample is refused whole and changes nothing.
TEST(CsAnswers, DispatchLogAndMeasurandLists) {
  Station s;
  ASSERT_TRUE(s.start("\toption metervalues_sampled_data 'Voltage,Current.Import'\n"));
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(s.request("ChangeAvailability", R"({"connectorId":1,"type":"Operative"})"), R"({"status":"Accepted"})");
  struct Flood {
    const char *what;
    std::string head, tail;  // the frame around its id
    int lines_each;          // at most, for a frame and the station's answer
  };
  const Flood floods[] = {
      // Its rx line, its answer's tx line, and the handler's three.
      {"a request, answered", R"([2,\"f)", R"(\",\"GetLocalListVersion\",{}])", 5},
      // Its rx line, the error, the CALLERROR's tx line.
      {"an unknown action", R"([2,\"u)", R"(\",\"NoSuchAction\",{}])", 3},
      {"a CALLRESULT answering nothing", R"([3,\"r)", R"(\",{}])", 1},
  };
  constexpr int kFrames = 300;
  for (const Flood &f : floods) {
    SCOPED_TRACE(f.what);
    const std::string before = s.st.log();
    for (int i = 0; i < kFrames; ++i)
      ASSERT_TRUE(s.cs.command(R"({"raw":")" + f.head + std::to_string(i) + f.tail + "\"}"));
    // Answered after every frame before it.
    const std::string answer = s.request("GetLocalListVersion", "{}");
    EXPECT_NE(answer.find("listVersion"), std::string::npos) << answer;
    const std::string l = s.st.log();
    ASSERT_EQ(l.compare(0, before.size(), before), 0);
    const std::string grown = l.substr(before.size());
    // The last request (5 lines) and a few lines of the link's own (a heartbeat).
    EXPECT_LE(testkit::count(grown, "\n"), kFrames * f.lines_each + 12) << grown.substr(0, 4000);
    // A line is some 100 to 150 bytes.
    EXPECT_LE(grown.size(), static_cast<size_t>(kFrames * f.lines_each + 12) * 200) << grown.substr(0, 4000);
    EXPECT_EQ(testkit::count(grown, "] rx: "), kFrames + 1) << grown.substr(0, 4000);
    EXPECT_EQ(grown.find("entry_name"), std::string::npos) << grown.substr(0, 4000);
  }
  struct Case {
    const char *value, *answer, *stored;
  } cases[] = {
      {"Foo", "Rejected", "Voltage,Current.Import"},
      {"SoC,Foo,Voltage", "Rejected", "Voltage,Current.Import"},
      {"Energy.Active.Import.Register,Current.Export", "Rejected", "Voltage,Current.Import"},
      {"Energy.Active.Import.Register,SoC", "Accepted", "Energy.Active.Import.Register,SoC"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.value);
    EXPECT_EQ(s.request("ChangeConfiguration", std::string(R"({"key":"MeterValuesSampledData","value":")") + k.value +
                                                   "\"}"),
              std::string(R"({"status":")") + k.answer + "\"}");
    EXPECT_EQ(s.request("GetConfiguration", R"({"key":["MeterValuesSampledData"]})"),
              std::string(R"({"configurationKey":[{"key":"MeterValuesSampledData","readonly":false,"value":")") +
                  k.stored + "\"}]}");
  }
  EXPECT_TRUE(s.cs.clean());
}

// Intervals of 0 never make a timer fire on every turn of the loop: each
// timer waits at least a second.
TEST(CsAnswers, IntervalsOfZeroDoNotSpin) {
  using clock = std::chrono::steady_clock;
  struct Case {
    const char *name;
    bool registered;
    std::string cs_reply;  // a canned reply of the central system ("" none)
    const char *bus_set;   // set over the bus once the point is linked (nullptr none)
    const char *counted;   // the calls counted ("" connection attempts against a closed port)
    int window_ms, at_most;
  } cases[] = {
      {"heartbeat_interval 0 set over the bus", true,
       R"({"reply":{"BootNotification":{"status":"Accepted","currentTime":"now","interval":2}}})",
       R"({"heartbeat_interval":0,"boot_retry_interval":0})", "Heartbeat", 3000, 3},
      {"BootNotification Rejected with interval 0", false,
       R"({"reply":{"BootNotification":{"status":"Rejected","currentTime":"now","interval":0}}})", nullptr,
       "BootNotification", 3000, 3},
      {"a closed port, TransactionMessageRetryInterval 0, heartbeat 0", true, "", nullptr, "", 5000, 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Station s;
    const bool closed = !*c.counted;
    if (closed) {
      s.cs.port = testkit::free_port();  // nobody listens there
    } else {
      ASSERT_TRUE(s.cs.start({"--call-timeout", "20000"}));
      if (!c.cs_reply.empty()) {
        ASSERT_TRUE(s.cs.command(c.cs_reply));
      }
    }
    copy_ocpp16_schemas(s.st.root);
    s.st.root.write(std::string("etc/config/") + kSerial + "o",
                    std::string("config common 'common'\n\toption already_registered '") +
                        (c.registered ? "on" : "off") + "'\n");
    s.heartbeat = closed ? "0" : "2";
    s.configure("\toption transaction_message_retry_interval '0'\n");
    ASSERT_TRUE(s.st.broker.start());
    ASSERT_TRUE(s.peer.start(controllers()));
    ASSERT_TRUE(s.st.start(false, true));
    auto count = [&] {
      if (closed) {
        const std::string l = s.st.log();
        return testkit::count(l, "connecting cp index 0") + testkit::count(l, "try reconnect cp index: 0") -
               testkit::count(l, "ws try reconnect cp index: 0");
      }
      return s.cs.count_calls(c.counted);
    };
    if (c.bus_set) {
      ASSERT_TRUE(s.ready());
      ASSERT_EQ(s.st.call("set_configuration", c.bus_set).code, 0);
    }
    // The window opens as one arrives: the next ones come a second apart
    // at the soonest.
    int seen = count();
    ASSERT_TRUE(testkit::wait_until([&] { return count() > seen; })) << s.st.log();
    seen = count();
    const auto end = clock::now() + std::chrono::milliseconds(c.window_ms);
    ASSERT_TRUE(testkit::wait_until([&] { return clock::now() >= end; }, c.window_ms + 5000));
    const int n = count() - seen;
    EXPECT_LE(n, c.at_most) << n << " in " << c.window_ms << " ms";
    EXPECT_GE(n, 1) << "it goes on";
    if (!closed) {
      EXPECT_TRUE(s.cs.clean());
    }
  }
}

// An update that waits for a reserved connector starts when the
// reservation ends, however it ends, and reaches the central system at
// every step; neither it nor the reservation outlives a Hard Reset as a
// connector stuck Reserved or Unavailable.
TEST(CsAnswers, UpdateWaitingForAReservation) {
  struct Case {
    const char *name;
    int expiry_s;   // of the reservation, from now
    const char *end;  // "expires", "cancel", "hard reset" (the daemon starts again)
  } cases[] = {
      {"the reservation expires", 6, "expires"},
      {"the reservation is cancelled", 3600, "cancel"},
      {"a Hard Reset while it waits; the reservation expired meanwhile", 6, "hard reset"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Station s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.ready());
    const time_t expiry = time(nullptr) + c.expiry_s;
    EXPECT_EQ(s.request("ReserveNow", R"({"connectorId":1,"reservationId":5,"idTag":"ab12","expiryDate":")" +
                                          testkit::utc_text(expiry) + "\"}"),
              R"({"status":"Accepted"})");
    ASSERT_TRUE(s.wait_status("1:Reserved")) << s.cs.log();
    EXPECT_EQ(s.request("UpdateFirmware", R"({"location":"http://127.0.0.1:9/fw.img","retrieveDate":"2020-01-01T00:00:00Z"})"),
              "{}");
    // The free connector stops for the update; the reserved one holds it,
    // as long as the reservation lasts: what was seen before the expiry
    // (the station's clock is this one) shows it, however slow the machine.
    ASSERT_TRUE(s.wait_status("2:Unavailable")) << s.cs.log();
    const std::vector<std::string> firmware = s.firmware_statuses();
    const int reserved_one_stopped = s.status_count("1:Unavailable");
    if (time(nullptr) < expiry) {
      EXPECT_EQ(firmware, std::vector<std::string>{});
      EXPECT_EQ(reserved_one_stopped, 0);
    }
    const std::string end = c.end;
    if (end == "cancel") {
      EXPECT_EQ(s.request("CancelReservation", R"({"reservationId":5})"), R"({"status":"Accepted"})");
    } else if (end == "hard reset") {
      EXPECT_EQ(s.request("Reset", R"({"type":"Hard"})"), R"({"status":"Accepted"})");
      ASSERT_TRUE(s.st.wait_log("reboot!!")) << s.st.log();
      s.st.stop();
      ASSERT_TRUE(testkit::wait_until([&] { return time(nullptr) > expiry; }));
      // The controllers come back as they were: reserved, and stopped for
      // the update.
      s.peer.stop();
      ASSERT_TRUE(s.peer.start(controllers({{kLeft, "reserved"}, {kRight, "standby"}})));
      ASSERT_TRUE(s.st.start(false, true));
    }
    // The update starts: Downloading, and the software-update daemon is asked.
    ASSERT_TRUE(testkit::wait_until([&] { return s.firmware_statuses().size() >= 1; })) << s.st.log();
    EXPECT_EQ(s.firmware_statuses(), std::vector<std::string>{"Downloading"});
    EXPECT_TRUE(s.peer.wait_log(R"("event":"7J2001000001.sysupgrade")")) << s.peer.log();
    EXPECT_TRUE(s.wait_status("1:Unavailable")) << s.cs.log();
    // It fails at the software-update daemon: reported, both connectors free.
    s.send(kSerial, "download", R"({"status":"failed"})");
    ASSERT_TRUE(testkit::wait_until([&] { return s.firmware_statuses().size() >= 2; })) << s.st.log();
    EXPECT_EQ(s.firmware_statuses(), (std::vector<std::string>{"Downloading", "DownloadFailed"}));
    auto last_is = [&](const std::string &status) {
      const std::string connector = status.substr(0, 2);
      std::string last;
      for (const std::string &x : s.statuses())
        if (x.compare(0, 2, connector) == 0) last = x;
      return last == status;
    };
    EXPECT_TRUE(testkit::wait_until([&] { return last_is("1:Available") && last_is("2:Available"); }))
        << testing::PrintToString(s.statuses());
    EXPECT_TRUE(s.cs.clean());
  }
}

// A StartTransaction the central system answers with a CALLERROR is sent
// again a retry interval later (TransactionMessageAttempts 0: three more
// times), with everything queued after it waiting behind it. Taken at last,
// the session's StopTransaction carries its transaction id and energy;
// never taken, the session is given up in the log and no StopTransaction
// goes out with an id the central system never gave.
TEST(CsAnswers, TransactionMessagesOutliveCallErrors) {
  struct Case {
    const char *name;
    const char *errors;  // the central system's canned CALLERROR
    int starts;          // StartTransactions it receives
  } cases[] = {
      {"a CALLERROR once", R"({"reply":{"StartTransaction":"error"},"times":1})", 2},
      {"a CALLERROR every time", R"({"reply":{"StartTransaction":"error"}})", 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Station s;
    ASSERT_TRUE(s.start("\toption transaction_message_retry_interval '1'\n"));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.cs.command(c.errors));
    EXPECT_EQ(s.request("RemoteStartTransaction", R"({"connectorId":1,"idTag":"AB12"})"), R"({"status":"Accepted"})");
    ASSERT_TRUE(s.st.wait_log("entry_wait_start_transaction")) << s.st.log();
    s.send(kLeft, "fsm", R"({"fsm":"charging"})");
    ASSERT_TRUE(s.st.wait_log("entry_meter")) << s.st.log();
    s.send(kLeft, "energy", R"({"energy":289,"computed_energy":0})");
    const int seen = testkit::count(s.st.log(), "fsm charging(0,0->0)");
    s.send(kLeft, "fsm", R"({"fsm":"charging"})");
    ASSERT_TRUE(s.st.wait_log("fsm charging(0,0->0)", seen + 1)) << s.st.log();
    // The session ends while the StartTransaction may still wait for its
    // next sending: the Available after it shows that nothing queued
    // behind it was lost.
    const int available = s.status_count("1:Available");
    s.send(kLeft, "fsm", R"({"fsm":"waiting unplug"})");
    s.send(kLeft, "plugged", R"({"connector":false})");
    s.send(kLeft, "fsm", R"({"fsm":"available"})");
    ASSERT_TRUE(s.wait_status("1:Available", available + 1)) << s.cs.log();
    EXPECT_EQ(s.cs.count_calls("StartTransaction"), c.starts) << s.cs.log();
    // In order: the Charging status queued after the StartTransaction went
    // after its last sending.
    const auto calls = s.cs.calls();
    size_t last_start = 0, charging = 0;
    for (size_t k = 0; k < calls.size(); ++k) {
      if (calls[k].first == "StartTransaction") last_start = k;
      if (calls[k].first == "StatusNotification" && calls[k].second.find("\"Charging\"") != std::string::npos && !charging)
        charging = k;
    }
    EXPECT_GT(charging, last_start) << s.cs.log();
    const std::vector<std::string> stops = s.params_of("StopTransaction");
    if (c.starts < 4) {
      std::smatch m;
      const std::string l = s.cs.log();
      ASSERT_TRUE(std::regex_search(l, m, std::regex(R"("method":"StartTransaction","result":\{"transactionId":(\d+))")))
          << l;
      ASSERT_EQ(stops.size(), 1u) << l;
      EXPECT_NE(stops[0].find("\"transactionId\":" + m[1].str()), std::string::npos) << stops[0];
      EXPECT_NE(stops[0].find("\"meterStop\":289"), std::string::npos) << stops[0];
    } else {
      EXPECT_TRUE(stops.empty()) << s.cs.log();
      EXPECT_TRUE(s.st.wait_log("StartTransaction answered with a CALLERROR 4 times: dropped")) << s.st.log();
      EXPECT_TRUE(s.st.wait_log("StopTransaction of 7J2001000001.mennekesleft not sent")) << s.st.log();
    }
    EXPECT_TRUE(s.cs.clean());
  }
}

// The local list is saved with the version the central system gave it,
// also when the list holds no entries, and answers that version after a
// restart.
TEST(CsAnswers, LocalListVersionOutlivesARestart) {
  struct Case {
    const char *params;
    int version;
  } cases[] = {
      {R"({"listVersion":5,"updateType":"Full","localAuthorizationList":[]})", 5},
      {R"({"listVersion":6,"updateType":"Full"})", 6},
      {R"({"listVersion":9,"updateType":"Differential","localAuthorizationList":[]})", 9},
  };
  Station s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ready());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(s.request("SendLocalList", c.params), R"({"status":"Accepted"})");
    const std::string version = "{\"listVersion\":" + std::to_string(c.version) + "}";
    EXPECT_EQ(s.request("GetLocalListVersion", "{}"), version);
    const int available = s.status_count("1:Available");
    EXPECT_EQ(s.st.stop(), 0);
    ASSERT_TRUE(s.st.start(false, true));
    // Linked again once the restored outlet is reported.
    ASSERT_TRUE(s.wait_status("1:Available", available + 1)) << s.cs.log();
    EXPECT_EQ(s.request("GetLocalListVersion", "{}"), version);
  }
}

}  // namespace

namespace {

// A reservation moved to the other outlet, then its card at the reader while
// the first outlet is free: both outlets take the card, the session starts on
// connector 1, and the reservation of connector 2 lives on until it is
// cancelled. What the central system is told of it is what the station
// stores and what a Hard Reset restores.
TEST(CsAnswers, ReservationIsOneRecord) {
  Station s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ready());
  const std::string expiry = testkit::utc_text(time(nullptr) + 3600);
  auto reserve = [&](int connector) {
    return s.request("ReserveNow", R"({"connectorId":)" + std::to_string(connector) +
                                       R"(,"reservationId":301,"idTag":"SIM3","expiryDate":")" + expiry + "\"}");
  };
  const std::string package = std::string("etc/config/") + kSerial + "o";
  auto holders = [&] {
    const std::string f = s.st.file(package);
    return testkit::count(f, "option reservation_id '301'");
  };
  EXPECT_EQ(reserve(1), R"({"status":"Accepted"})");
  ASSERT_TRUE(s.wait_status("1:Reserved")) << s.cs.log();
  EXPECT_EQ(reserve(2), R"({"status":"Accepted"})");
  ASSERT_TRUE(s.wait_status("2:Reserved")) << s.cs.log();
  ASSERT_TRUE(s.wait_status("1:Available", 2)) << s.cs.log();
  EXPECT_EQ(holders(), 1) << s.st.file(package);
  // SIM3 at the reader: both outlets authorize it; it plugs in on connector 1.
  s.send("rfid", "tag", R"({"tag_uid":"SIM3","accepted":true})");
  ASSERT_TRUE(s.st.wait_log("start session pcid 0 SIM3", 2)) << s.st.log();
  s.send(kLeft, "plugged", R"({"connector":true})");
  s.send(kLeft, "fsm", R"({"fsm":"charging"})");
  ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("StartTransaction") == 1; })) << s.cs.log();
  EXPECT_EQ(s.params_of("StartTransaction")[0].find("reservationId"), std::string::npos) << s.cs.log();
  // The reservation of connector 2 is there to cancel, once.
  EXPECT_EQ(s.request("CancelReservation", R"({"reservationId":301})"), R"({"status":"Accepted"})");
  EXPECT_EQ(s.request("CancelReservation", R"({"reservationId":301})"), R"({"status":"Rejected"})");
  EXPECT_EQ(holders(), 0) << s.st.file(package);
  EXPECT_EQ(s.st.file(std::string("home/talvend/offline/") + kSerial + "/reserved_1.dot").find("SIM3"),
            std::string::npos);
  s.end_session();
  // A Hard Reset; the controller of connector 2 still says "reserved".
  EXPECT_EQ(s.request("Reset", R"({"type":"Hard"})"), R"({"status":"Accepted"})");
  ASSERT_TRUE(s.st.wait_log("reboot!!")) << s.st.log();
  s.st.stop();
  s.peer.stop();
  ASSERT_TRUE(s.peer.start(controllers({{kRight, "reserved"}})));
  const int available = s.status_count("2:Available");
  ASSERT_TRUE(s.st.start(false, true));
  ASSERT_TRUE(s.wait_status("2:Available", available + 1)) << s.cs.log();
  EXPECT_TRUE(s.peer.wait_log(std::string(R"("object":")") + kRight + R"(","method":"set_fsm","args":{"fsm":"available"})"))
      << s.peer.log();
  // A request answered after the restored statuses: nothing more is on its way.
  EXPECT_NE(s.request("GetLocalListVersion", "{}").find("listVersion"), std::string::npos);
  EXPECT_EQ(s.status_count("2:Reserved"), 1) << testing::PrintToString(s.statuses());
  EXPECT_EQ(holders(), 0) << s.st.file(package);
  EXPECT_TRUE(s.cs.clean());
}

// StartTransaction answered Invalid: with StopTransactionOnInvalidId the
// transaction stops DeAuthorized at once; without it (the default) it stays
// open with its outlet suspended (0 A, SuspendedEVSE) and ends as usual.
TEST(CsAnswers, StopTransactionOnInvalidIdBothWays) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "true" : "false");
    Station s;
    ASSERT_TRUE(s.start(stop ? "\toption stop_transaction_on_invalid_id 'on'\n" : ""));
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.cs.command(R"({"reply":{"StartTransaction":{"transactionId":77,"idTagInfo":{"status":"Invalid"}}}})"));
    EXPECT_EQ(s.start_session("AB12", 1), 77);
    const std::string suspend =
        std::string(R"("object":")") + kLeft + R"(","method":"set_fsm","args":{"fsm":"suspendedevse"})";
    if (stop) {
      ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("StopTransaction") == 1; })) << s.cs.log();
      const std::string p = s.params_of("StopTransaction")[0];
      EXPECT_NE(p.find(R"("reason":"DeAuthorized")"), std::string::npos) << p;
      EXPECT_EQ(testkit::count(s.peer.log(), suspend), 0) << s.peer.log();
      EXPECT_TRUE(s.peer.wait_log(std::string(R"("event":")") + kLeft + R"(.close_authorization")")) << s.peer.log();
    } else {
      EXPECT_TRUE(s.peer.wait_log(suspend)) << s.peer.log();
      EXPECT_TRUE(s.wait_status("1:SuspendedEVSE")) << s.cs.log();
      // A request answered after the status: no StopTransaction on its way.
      EXPECT_NE(s.request("GetLocalListVersion", "{}"), "timeout");
      EXPECT_EQ(s.cs.count_calls("StopTransaction"), 0) << s.cs.log();
      EXPECT_EQ(testkit::count(s.peer.log(), "close_authorization"), 0) << s.peer.log();
      s.end_session();
      ASSERT_EQ(s.cs.count_calls("StopTransaction"), 1) << s.cs.log();
      const std::string p = s.params_of("StopTransaction")[0];
      EXPECT_NE(p.find(R"("transactionId":77)"), std::string::npos) << p;
      EXPECT_EQ(p.find("DeAuthorized"), std::string::npos) << p;
    }
    EXPECT_TRUE(s.cs.clean());
  }
}

// An update waiting behind a session starts when the session ends: each
// connector goes straight to Unavailable, with no Available in between, and
// the update is announced once.
TEST(CsAnswers, UpdateWaitingBehindASessionTakesItsConnectorStraight) {
  Station s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ready());
  ASSERT_GT(s.start_session("AB12", 1), 0);
  EXPECT_EQ(s.request("UpdateFirmware", R"({"location":"http://127.0.0.1:9/fw.img","retrieveDate":"2020-01-01T00:00:00Z"})"),
            "{}");
  ASSERT_TRUE(s.wait_status("2:Unavailable")) << s.cs.log();
  EXPECT_EQ(s.firmware_statuses(), std::vector<std::string>{});
  // The session ends; the controller comes back "available", then follows
  // the update's "standby".
  s.send(kLeft, "fsm", R"({"fsm":"waiting unplug"})");
  ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("StopTransaction") == 1; })) << s.cs.log();
  s.send(kLeft, "plugged", R"({"connector":false})");
  s.send(kLeft, "fsm", R"({"fsm":"available"})");
  ASSERT_TRUE(testkit::wait_until([&] { return s.firmware_statuses().size() >= 1; })) << s.st.log();
  EXPECT_EQ(s.firmware_statuses(), std::vector<std::string>{"Downloading"});
  ASSERT_TRUE(s.wait_status("1:Unavailable")) << s.cs.log();
  // A request answered after the statuses: nothing more is on its way.
  EXPECT_NE(s.request("GetLocalListVersion", "{}"), "timeout");
  std::vector<std::string> left;
  for (const std::string &x : s.statuses())
    if (x.compare(0, 2, "1:") == 0) left.push_back(x.substr(2));
  EXPECT_EQ(left, (std::vector<std::string>{"Available", "Preparing", "Charging", "Finishing", "Unavailable"}));
  EXPECT_EQ(s.status_count("2:Unavailable"), 1) << testing::PrintToString(s.statuses());
  EXPECT_TRUE(s.cs.clean());
}

// The TxProfile of a remote start limits its own session only: the load
// manager (the real one) offers the next sessions on that outlet, by card
// or by remote start, what GetCompositeSchedule reports for the connector.
TEST(CsAnswers, RemoteStartTxProfileEndsWithItsSession) {
  Station s;
  ASSERT_TRUE(s.start());
  testkit::Process quelmard;
  testkit::Process::Options o;
  o.err = s.st.root.path("quelmard.err");
  ASSERT_TRUE(quelmard.start({STATION_BUILD_DIR "/quelmard/quelmard"}, o));
  ASSERT_TRUE(testkit::wait_until([&] { return s.st.broker.tool({"list", "quelmard"}).code == 0; }));
  ASSERT_TRUE(s.ready());
  const std::string smart = std::string(R"("event":")") + kLeft + R"(.smart_current","data":{"amps":)";
  // The amps of the load manager's last setpoint for the left outlet.
  auto offered = [&] {
    const std::string l = s.peer.log();
    size_t at = l.rfind(smart);
    return at == std::string::npos ? -1 : std::atoi(l.c_str() + at + smart.size());
  };
  auto composite = [&] {
    const std::string a = s.request("GetCompositeSchedule", R"({"connectorId":1,"duration":600,"chargingRateUnit":"A"})");
    size_t at = a.find(R"("limit":)");
    return at == std::string::npos ? -1 : std::atoi(a.c_str() + at + 8);
  };
  const std::string profile =
      R"({"chargingProfileId":521,"stackLevel":0,"chargingProfilePurpose":"TxProfile","chargingProfileKind":"Relative",)"
      R"("chargingSchedule":{"chargingRateUnit":"A","chargingSchedulePeriod":[{"startPeriod":0,"limit":9}]}})";
  // A session on the left outlet: authorized (by a remote start, with a
  // profile when one is given, or by a card), plugged in, charging.
  auto session = [&](const std::string &how, const std::string &tag, const std::string &with = "") {
    const int starts = s.cs.count_calls("StartTransaction");
    if (how == "card") {
      s.send("rfid", "tag", R"({"tag_uid":")" + tag + R"(","accepted":true})");
    } else {
      EXPECT_EQ(s.request("RemoteStartTransaction", R"({"connectorId":1,"idTag":")" + tag + "\"" + with + "}"),
                R"({"status":"Accepted"})");
    }
    ASSERT_TRUE(s.st.wait_log("start session pcid 0 " + tag)) << s.st.log();
    s.send(kLeft, "plugged", R"({"connector":true})");
    s.send(kLeft, "fsm", R"({"fsm":"charging","connector":"mennekesleft"})");
    ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("StartTransaction") > starts; })) << s.cs.log();
  };
  session("remote start", "SIM1", R"(,"chargingProfile":)" + profile);
  ASSERT_TRUE(testkit::wait_until([&] { return offered() == 9; })) << s.peer.log() << testkit::slurp(o.err);
  EXPECT_EQ(composite(), 9);
  s.end_session();
  // The next sessions, by card and by remote start, without a profile.
  for (const char *how : {"card", "remote start"}) {
    SCOPED_TRACE(how);
    session(how, std::string("SIM") + (how[0] == 'c' ? "2" : "3"));
    const int limit = composite();
    EXPECT_EQ(limit, 32);
    EXPECT_TRUE(testkit::wait_until([&] { return offered() == limit; })) << offered() << "\n" << s.peer.log();
    s.end_session();
    // The right outlet took the card as well; it goes back to free.
    s.send(kRight, "fsm", R"({"fsm":"available"})");
  }
  EXPECT_EQ(s.st.file("etc/config/charging_profiles").find("CP_521"), std::string::npos);
  EXPECT_TRUE(s.cs.clean());
}

}  // namespace

// A StartTransaction whose idTag the central system does not accept takes
// the energy from its session whatever started it and whenever the answer
// comes: StopTransactionOnInvalidId stops it DeAuthorized, else its outlet
// is suspended at 0 A. The same answer withdraws the idTag's authorization
// still waiting on the other outlet (the card authorized both free
// outlets); an Accepted answer leaves it waiting.
// Each row is a test of its own: a row starts a station, so the table
// takes minutes as a whole.
namespace refused_start {
enum Way { CARD_ONLINE, REMOTE_START, LOCAL_LIST, CACHE, UNKNOWN_ALLOWED };
const char *const way_names[] = {"CardOnline", "RemoteStart", "LocalListOffline", "CacheOffline",
                                 "AllowOfflineTxForUnknownIdOffline"};
struct Case {
  Way way;
  const char *status;
  bool stop;     // StopTransactionOnInvalidId
  bool both;     // both outlets charge before the answer
  bool restart;  // the daemon restarts while the central system is away
};
const Case cases[] = {
    {CARD_ONLINE, "Invalid", false, false, false},
    {CARD_ONLINE, "Invalid", true, false, false},
    {CARD_ONLINE, "Accepted", false, false, false},
    {REMOTE_START, "Invalid", false, false, false},
    {REMOTE_START, "Blocked", true, false, false},
    {LOCAL_LIST, "Invalid", false, true, false},
    {LOCAL_LIST, "Invalid", true, true, false},
    {LOCAL_LIST, "Invalid", false, false, false},
    {LOCAL_LIST, "Blocked", true, false, false},
    {LOCAL_LIST, "Expired", false, false, false},
    {LOCAL_LIST, "ConcurrentTx", true, false, false},
    {LOCAL_LIST, "Accepted", false, false, false},
    {LOCAL_LIST, "Invalid", false, false, true},
    {LOCAL_LIST, "Invalid", true, false, true},
    {CACHE, "Invalid", false, false, false},
    {CACHE, "Expired", true, false, false},
    {UNKNOWN_ALLOWED, "Invalid", false, false, false},
    {UNKNOWN_ALLOWED, "ConcurrentTx", true, false, false},
};
std::string name(const testing::TestParamInfo<int> &i) {
  const Case &c = cases[i.param];
  return std::string(way_names[c.way]) + c.status + (c.stop ? "Stop" : "Suspend") + (c.both ? "BothOutlets" : "") +
         (c.restart ? "Restart" : "");
}
}  // namespace refused_start

class RefusedStart : public testing::TestWithParam<int> {};

TEST_P(RefusedStart, TakesTheEnergyOfItsSession) {
  using namespace refused_start;
  const std::string tag = "CAFE0001";
  const Case &c = cases[GetParam()];
  const bool offline = c.way == LOCAL_LIST || c.way == CACHE || c.way == UNKNOWN_ALLOWED;
  const bool refused = std::string(c.status) != "Accepted";
  Station s;
  std::string options = "\toption transaction_message_retry_interval '1'\n";
  if (c.stop) options += "\toption stop_transaction_on_invalid_id 'on'\n";
  if (c.way == UNKNOWN_ALLOWED) options += "\toption AllowOfflineTxForUnknownId 'on'\n";
  ASSERT_TRUE(s.start(options));
  ASSERT_TRUE(s.ready());
  auto card = [&] {
    ASSERT_TRUE(s.peer.command(R"({"cmd":"send","event":"rfid.tag","data":{"tag_uid":")" + tag +
                               R"(","tag_type":1,"accepted":true}})"));
  };
  // Both outlets authorized by one card, waiting for their vehicles.
  auto both_waiting = [&](int entries, int cards) {
    return s.st.wait_log("entry_wait_start_transaction", entries) && s.wait_status("1:Preparing", cards) &&
           s.wait_status("2:Preparing", cards);
  };
  if (c.way == LOCAL_LIST)
    ASSERT_EQ(s.request("SendLocalList", R"({"listVersion":1,"updateType":"Full",)"
                                         R"("localAuthorizationList":[{"idTag":")" +
                                             tag + R"(","idTagInfo":{"status":"Accepted"}}]})"),
              R"({"status":"Accepted"})");
  // A card reaches both free outlets: two machines enter their wait, and
  // each entry line names it twice (function and text), so four counts.
  int waits = 0;
  if (c.way == CACHE) {
    // The tag enters the cache through an accepted Authorize; both
    // authorizations then lapse.
    card();
    ASSERT_TRUE(both_waiting(waits += 4, 1)) << s.st.log();
    s.send(kLeft, "fsm", R"({"fsm":"available"})");
    s.send(kRight, "fsm", R"({"fsm":"available"})");
    ASSERT_TRUE(s.wait_status("1:Available", 2) && s.wait_status("2:Available", 2)) << s.cs.log();
  }
  if (offline) {
    ASSERT_TRUE(s.cs.command(R"({"close":true})"));
    ASSERT_TRUE(s.st.wait_log("a offline!!")) << s.st.log();
  }
  ASSERT_TRUE(s.cs.command(R"({"reply":{"StartTransaction":{"transactionId":77,"idTagInfo":{"status":")" +
                           std::string(c.status) + "\"}}}}"));
  const int tid = 77;
  if (c.way == REMOTE_START) {
    EXPECT_EQ(s.start_session(tag, 1), tid);
  } else {
    card();
    ASSERT_TRUE(s.st.wait_log("entry_wait_start_transaction", waits += 4)) << s.st.log();
    s.send(kLeft, "fsm", R"({"fsm":"charging"})");
    if (c.both) s.send(kRight, "fsm", R"({"fsm":"charging"})");
    ASSERT_TRUE(s.st.wait_log("entry_meter", c.both ? 2 : 1)) << s.st.log();
  }
  if (c.restart) {
    s.st.stop();
    s.peer.stop();
    ASSERT_TRUE(s.peer.start(controllers({{kLeft, "charging"}, {kRight, "waiting plug"}})));
    ASSERT_TRUE(s.st.start(false, true));
    ASSERT_TRUE(s.st.wait_log("entry_meter")) << s.st.log();
  }
  if (offline) {
    EXPECT_EQ(s.cs.count_calls("StartTransaction"), 0) << s.cs.log();
    ASSERT_TRUE(s.cs.command(R"({"reopen":true})"));
  }
  ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("StartTransaction") == (c.both ? 2 : 1); }))
      << s.cs.log();
  const std::vector<const char *> charged = c.both ? std::vector<const char *>{kLeft, kRight}
                                                   : std::vector<const char *>{kLeft};
  auto set_fsm = [](const char *object, const char *word) {
    return std::string(R"("object":")") + object + R"(","method":"set_fsm","args":{"fsm":")" + word + "\"}";
  };
  if (refused && c.stop) {
    ASSERT_TRUE(testkit::wait_until(
        [&] { return static_cast<size_t>(s.cs.count_calls("StopTransaction")) == charged.size(); }))
        << s.cs.log();
    for (const std::string &p : s.params_of("StopTransaction")) {
      EXPECT_NE(p.find(R"("reason":"DeAuthorized")"), std::string::npos) << p;
      EXPECT_NE(p.find("\"transactionId\":" + std::to_string(tid)), std::string::npos) << p;
    }
    for (const char *o : charged)
      EXPECT_TRUE(s.peer.wait_log(std::string(R"("event":")") + o + R"(.close_authorization")")) << s.peer.log();
  } else if (refused) {
    for (const char *o : charged) EXPECT_TRUE(s.peer.wait_log(set_fsm(o, "suspendedevse"))) << s.peer.log();
    EXPECT_TRUE(s.wait_status("1:SuspendedEVSE")) << s.cs.log();
  }
  // The other outlet's authorization with the same idTag (a card's, not
  // a RemoteStart's) is withdrawn on a refusal, kept otherwise.
  const bool pending = !c.both && c.way != REMOTE_START;
  if (pending && refused) {
    EXPECT_TRUE(s.peer.wait_log(set_fsm(kRight, "cancel_plugin"))) << s.peer.log();
    EXPECT_TRUE(testkit::wait_until([&] {
      const std::vector<std::string> all = s.statuses();
      auto last = std::find_if(all.rbegin(), all.rend(), [](const std::string &x) { return x[0] == '2'; });
      return last != all.rend() && *last == "2:Available";
    })) << s.cs.log();
  }
  // A request answered after all that: nothing more is on its way.
  EXPECT_NE(s.request("GetLocalListVersion", "{}"), "timeout");
  if (!refused || !c.stop) EXPECT_EQ(s.cs.count_calls("StopTransaction"), 0) << s.cs.log();
  // Each suspended session is reported SuspendedEVSE once, also when the
  // refusal came in the offline spool's replay and the link then went
  // online again.
  if (refused && !c.stop) {
    EXPECT_EQ(s.status_count("1:SuspendedEVSE"), 1) << s.cs.log();
    EXPECT_EQ(s.status_count("2:SuspendedEVSE"), c.both ? 1 : 0) << s.cs.log();
  }
  if (!refused) {
    EXPECT_EQ(testkit::count(s.peer.log(), "suspendedevse"), 0) << s.peer.log();
    EXPECT_EQ(testkit::count(s.peer.log(), "cancel_plugin"), 0) << s.peer.log();
  }
  // Offline, only the cache's filling asked the central system.
  if (offline) EXPECT_EQ(s.cs.count_calls("Authorize"), c.way == CACHE ? 2 : 0) << s.cs.log();
  EXPECT_TRUE(s.cs.clean());
}
INSTANTIATE_TEST_SUITE_P(CsAnswers, RefusedStart,
                         testing::Range(0, static_cast<int>(std::size(refused_start::cases))), refused_start::name);

// An Authorize the central system leaves unanswered (until its 90 s
// time-out, 3 s here) or loses with the link (closed as it arrives) is
// decided by the offline rules, for a Modbus master's start as for a
// remote start: refused, the outlet hears it and is Available again;
// granted (AllowOfflineTxForUnknownId, the local list), the session it
// opens starts a transaction. A master's start that reached the controller
// is held back meanwhile. Left unanswered, the link stays: the station
// never counts as offline, a payment reader's idTag right after goes to the
// central system, and a plug is reported at once.
namespace unanswered {
enum Way { MASTER, REMOTE_START };
enum Loss { NO_REPLY, LINK_LOST };
enum Rule { NOTHING, UNKNOWN_ALLOWED, LOCAL_LIST };
struct Case {
  Way way;
  Loss loss;
  Rule rule;
};
const Case cases[] = {
    {MASTER, NO_REPLY, NOTHING},          {MASTER, NO_REPLY, UNKNOWN_ALLOWED}, {MASTER, LINK_LOST, NOTHING},
    {MASTER, LINK_LOST, LOCAL_LIST},      {REMOTE_START, NO_REPLY, NOTHING},   {REMOTE_START, LINK_LOST, UNKNOWN_ALLOWED},
};
std::string name(const testing::TestParamInfo<int> &i) {
  const Case &c = cases[i.param];
  static const char *ways[] = {"Master", "RemoteStart"};
  static const char *losses[] = {"NoReply", "LinkLost"};
  static const char *rules[] = {"", "UnknownAllowed", "LocalList"};
  return std::string(ways[c.way]) + losses[c.loss] + rules[c.rule];
}
}  // namespace unanswered

class UnansweredAuthorize : public testing::TestWithParam<int> {};

TEST_P(UnansweredAuthorize, IsDecidedOffline) {
  using namespace unanswered;
  const Case &c = cases[GetParam()];
  const bool granted = c.rule != NOTHING;
  const std::string tag = c.way == MASTER ? "7E0B91C4" : "CAFE0001";
  Station s;
  std::string options = "\toption AuthorizeRemoteTxRequests 'on'\n\toption local_preauthorize_online 'off'\n";
  if (c.rule == UNKNOWN_ALLOWED) options += "\toption AllowOfflineTxForUnknownId 'on'\n";
  ASSERT_TRUE(s.start(options, controllers(), "", 30));
  ASSERT_TRUE(s.ready());
  if (c.rule == LOCAL_LIST)
    ASSERT_EQ(s.request("SendLocalList", R"({"listVersion":1,"updateType":"Full","localAuthorizationList":[)"
                                         R"({"idTag":")" + tag + R"(","idTagInfo":{"status":"Accepted"}}]})"),
              R"({"status":"Accepted"})");
  ASSERT_TRUE(s.cs.command(std::string(R"({"reply":{"Authorize":")") + (c.loss == NO_REPLY ? "none" : "close") +
                           R"("},"times":1})"));
  const std::string opened = std::string(R"("event":")") + kLeft + R"(.open_authorization","data":{"uid":")" + tag +
                             R"(","accepted":)";
  if (c.way == MASTER) {
    s.send(kLeft, "open_authorization", R"({"uid":"7e0b91c4","accepted":true,"reason":"notneeded","from":"regfeed"})");
  } else {
    EXPECT_EQ(s.request("RemoteStartTransaction", R"({"connectorId":1,"idTag":")" + tag + "\"}"),
              R"({"status":"Accepted"})");
  }
  ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("Authorize") == 1; })) << s.cs.log();
  if (c.way == MASTER && c.loss == NO_REPLY) {
    // The display starts the master's session at the controller: held back.
    s.send(kLeft, "fsm", R"({"fsm":"waiting plug"})");
    EXPECT_TRUE(s.peer.wait_log(std::string(R"("object":")") + kLeft +
                                R"(","method":"set_fsm","args":{"fsm":"cancel_plugin"})"))
        << s.peer.log();
    s.send(kLeft, "fsm", R"({"fsm":"available"})");
  }
  ASSERT_TRUE(s.peer.wait_log(opened + (granted ? "true" : "false"))) << s.peer.log() << s.st.log();
  if (granted) {
    s.send(kLeft, "plugged", R"({"connector":true})");
    s.send(kLeft, "fsm", R"({"fsm":"charging"})");
    ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("StartTransaction") == 1; })) << s.cs.log();
    EXPECT_NE(s.params_of("StartTransaction")[0].find("\"idTag\":\"" + tag + "\""), std::string::npos)
        << s.params_of("StartTransaction")[0];
  } else {
    EXPECT_TRUE(testkit::wait_until([&] {
      const std::vector<std::string> all = s.statuses();
      auto last = std::find_if(all.rbegin(), all.rend(), [](const std::string &x) { return x[0] == '1'; });
      return last != all.rend() && *last == "1:Available" && s.status_count("1:Preparing") == 1;
    })) << s.cs.log();
  }
  if (c.loss == NO_REPLY) {
    // The link stayed and the point online through the time-out.
    ASSERT_TRUE(s.st.wait_log("no reply to Authorize")) << s.st.log();
    s.send(kRight, "open_authorization", R"({"uid":"PAY0002","accepted":true,"reason":"","from":"paymerd"})");
    EXPECT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("Authorize") == 2; })) << s.cs.log();
    if (!granted) {
      s.send(kLeft, "plugged", R"({"connector":true})");
      EXPECT_TRUE(s.wait_status("1:Preparing", 2)) << s.cs.log();
    }
    EXPECT_EQ(testkit::count(s.cs.log(), R"("ev":"connected")"), 1) << s.cs.log();
    EXPECT_EQ(testkit::count(s.cs.log(), R"("ev":"closed")"), 0) << s.cs.log();
    EXPECT_EQ(testkit::count(s.st.log(), "a offline!!"), 0) << s.st.log();
  }
  // A request answered after all that: nothing more is on its way.
  EXPECT_NE(s.request("GetLocalListVersion", "{}"), "timeout");
  EXPECT_EQ(s.cs.count_calls("StartTransaction"), granted ? 1 : 0) << s.cs.log();
  EXPECT_TRUE(s.cs.clean());
}
INSTANTIATE_TEST_SUITE_P(CsAnswers, UnansweredAuthorize,
                         testing::Range(0, static_cast<int>(std::size(unanswered::cases))), unanswered::name);

// A card whose uid cannot be an idTag (more than 20 characters) is refused
// at the reader at once: no Authorize, no connector leaves its state, each
// outlet hears the refusal and its reason (an outlet with a session that it
// stays open, a free or reserved one that nothing opens), and the station
// takes the next request at once. A uid of 20 characters is an idTag like
// any other.
// Each row is a test of its own: a row starts a station.
namespace card_too_long {
enum Left { FREE, CHARGING, RESERVED };
struct Case {
  size_t length;
  Left left;  // the left outlet when the card comes (charging by RemoteStart)
};
const Case cases[] = {{20, FREE}, {21, FREE}, {26, FREE}, {26, CHARGING}, {26, RESERVED}};
std::string name(const testing::TestParamInfo<int> &i) {
  const Case &c = cases[i.param];
  return "Uid" + std::to_string(c.length) +
         (c.left == CHARGING ? "LeftCharging" : c.left == RESERVED ? "LeftReserved" : "BothFree");
}
}  // namespace card_too_long

class CardTooLongForAnIdTag : public testing::TestWithParam<int> {};

TEST_P(CardTooLongForAnIdTag, IsRefusedAtTheReader) {
  using namespace card_too_long;
  const Case &c = cases[GetParam()];
  const std::string tag = std::string(c.length - 4, 'A') + "0001";
  Station s;
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(s.ready());
  if (c.left == CHARGING) ASSERT_GT(s.start_session("AB12", 1), 0);
  if (c.left == RESERVED) {
    EXPECT_EQ(s.request("ReserveNow", R"({"connectorId":1,"reservationId":7,"idTag":"SIM3","expiryDate":")" +
                                          testkit::utc_text(time(nullptr) + 3600) + "\"}"),
              R"({"status":"Accepted"})");
    ASSERT_TRUE(s.wait_status("1:Reserved")) << s.cs.log();
  }
  const size_t mark = s.peer.log().size();
  const int preparing = s.status_count("2:Preparing");
  const int left_available = s.status_count("1:Available");
  ASSERT_TRUE(s.peer.command(R"({"cmd":"send","event":"rfid.tag","data":{"tag_uid":")" + tag +
                             R"(","tag_type":1,"accepted":true}})"));
  ASSERT_TRUE(s.st.wait_log("tag_uid " + tag)) << s.st.log();
  auto event = [&](const char *object, const char *word) {
    return std::string(R"("event":")") + object + "." + word + R"(","data":{"uid":")" + tag + "\"";
  };
  if (c.length <= 20) {
    ASSERT_TRUE(testkit::wait_until([&] { return s.cs.count_calls("Authorize") == 2; })) << s.cs.log();
    EXPECT_NE(s.params_of("Authorize")[0].find("\"" + tag + "\""), std::string::npos);
    EXPECT_TRUE(s.wait_status("1:Preparing") && s.wait_status("2:Preparing")) << s.cs.log();
    return;
  }
  const std::string right_refused = event(kRight, "open_authorization");
  EXPECT_TRUE(s.peer.wait_log(right_refused)) << s.peer.log();
  EXPECT_TRUE(s.st.wait_log("card " + tag + " refused: its uid has " + std::to_string(c.length) +
                            " characters, an idTag at most 20"))
      << s.st.log();
  EXPECT_TRUE(s.peer.wait_log(event(kLeft, c.left == CHARGING ? "close_authorization" : "open_authorization")))
      << s.peer_since(mark);
  const std::string since = s.peer_since(mark);
  EXPECT_EQ(testkit::count(since, R"("accepted":false,"reason":"idtag_too_long")"), 2) << since;
  EXPECT_EQ(since.find(R"("accepted":true)"), std::string::npos) << since;
  if (c.left != CHARGING) EXPECT_EQ(since.find("close_authorization"), std::string::npos) << since;
  // Nothing waits on the card: the next request is served at once.
  EXPECT_EQ(s.request("RemoteStartTransaction", R"({"connectorId":2,"idTag":"BEEF0001"})"),
            R"({"status":"Accepted"})");
  EXPECT_TRUE(s.wait_status("2:Preparing", preparing + 1)) << s.cs.log();
  EXPECT_EQ(s.cs.count_calls("Authorize"), 0) << s.cs.log();
  EXPECT_EQ(s.status_count("2:Preparing"), preparing + 1) << s.cs.log();
  // Statuses go out in order: the left outlet stayed where it was.
  EXPECT_EQ(s.status_count("1:Available"), left_available) << s.cs.log();
  EXPECT_EQ(s.status_count("1:Preparing"), c.left == CHARGING ? 1 : 0) << s.cs.log();
  // The one authorization in progress since the card is the RemoteStart's.
  EXPECT_TRUE(s.peer.wait_log(std::string(kRight) + ".authorization_in_progress")) << s.peer.log();
  EXPECT_EQ(testkit::count(s.peer_since(mark), "authorization_in_progress"), 1) << s.peer_since(mark);
  if (c.left == CHARGING) EXPECT_EQ(s.cs.count_calls("StopTransaction"), 0) << s.cs.log();
  if (c.left == RESERVED) {
    EXPECT_EQ(s.status_count("1:Reserved"), 1) << s.cs.log();
    EXPECT_EQ(s.request("CancelReservation", R"({"reservationId":7})"), R"({"status":"Accepted"})");
  }
  EXPECT_TRUE(s.cs.clean());
}
INSTANTIATE_TEST_SUITE_P(CsAnswers, CardTooLongForAnIdTag,
                         testing::Range(0, static_cast<int>(std::size(card_too_long::cases))), card_too_long::name);

// Without a central system, on a point that no central system has accepted
// yet, the outlets are not in service: a card, known to the local list or
// not, reaches neither outlet, and the log says once why. On a point that a
// central system accepted before, the first outlet is in service at once and
// the others wait for the central system's answer (or a minute without): a
// card that comes meanwhile brings them into service first and is decided
// alike on both outlets, by whichever restored them, the card or the delay.
TEST(CsAnswers, WithoutCentralSystemACardOnANeverAcceptedPointSaysWhy) {
  const std::string too_long = std::string(22, 'A') + "0001";
  const struct {
    bool registered;    // a central system accepted the point before
    std::string tag;
    bool in_list;       // the tag is in the local list
    const char *heard;  // what each outlet hears, nullptr: nothing
  } cases[] = {
      {false, "SIM1", false, nullptr},
      {false, "SIM1", true, nullptr},
      {true, "SIM1", true, R"("accepted":true)"},
      {true, "SIM1", false, R"("accepted":false)"},
      {true, too_long, false, R"("accepted":false,"reason":"idtag_too_long")"},
  };
  for (const auto &c : cases) {
    const std::string &tag = c.tag;
    SCOPED_TRACE(std::string(c.registered ? "registered" : "fresh") + ", " + tag +
                 (c.in_list ? ", in the list" : ", unknown"));
    Station s;
    copy_ocpp16_schemas(s.st.root);
    // Nothing listens at the central system's address.
    s.st.write_config("\toption backend_url 'ws://127.0.0.1:" + std::to_string(testkit::free_port()) +
                      "/ocpp/'\n\toption heartbeat_interval '300'\n\toption boot_retry_interval '1'\n");
    s.st.root.write(std::string("etc/config/") + kSerial + "o",
                    std::string("config common 'common'\n\toption already_registered '") +
                        (c.registered ? "on" : "off") + "'\n");
    if (c.in_list)
      s.st.root.write("home/talvend/offline/" + std::string(kSerial) + "/remote.dot",
                      "digraph x {\n 0 [uid=0];\n 0 -> 0;\n T [uid=" + tag +
                          ", expirydate=\"Fri Dec 31 23:59:59 2037\", status=accepted];\n T -> 0;\n}\n");
    ASSERT_TRUE(s.st.broker.start());
    ASSERT_TRUE(s.peer.start(controllers())) << s.peer.errors();
    ASSERT_TRUE(s.st.start(false, true));
    ASSERT_TRUE(s.st.wait_log("client connection error cp index")) << s.st.log();
    const size_t mark = s.peer.log().size();
    ASSERT_TRUE(s.peer.command(R"({"cmd":"send","event":"rfid.tag","data":{"tag_uid":")" + tag +
                               R"(","tag_type":1,"accepted":true}})"));
    ASSERT_TRUE(s.st.wait_log("tag_uid " + tag)) << s.st.log();
    const std::string l = std::string(kLeft) + R"(.open_authorization","data":{"uid":")" + tag + "\",";
    const std::string r = std::string(kRight) + R"(.open_authorization","data":{"uid":")" + tag + "\",";
    if (c.heard) {
      EXPECT_TRUE(s.peer.wait_log(l + c.heard)) << s.peer_since(mark) << s.st.log();
      EXPECT_TRUE(s.peer.wait_log(r + c.heard)) << s.peer_since(mark) << s.st.log();
      const std::string log = s.st.log();
      EXPECT_EQ(log.find("not yet been accepted by a central system"), std::string::npos) << log;
      // The outlet that waited was restored once: by the card, or by the
      // delay when it passed before the card came (a slow machine).
      const int by_card = testkit::count(log, "card " + tag + ": the outlets of " + kSerial +
                                                  " that waited for their restore are restored first");
      const int by_delay = testkit::count(log, "deferred_status_on_boot_cb 0");
      EXPECT_EQ(by_card + by_delay, 1) << log;
      EXPECT_EQ(testkit::count(log, "deferred status of point 0 restored now"), by_card) << log;
      if (by_delay) EXPECT_LT(log.find("deferred_status_on_boot_cb 0"), log.find("tag_uid " + tag)) << log;
      continue;
    }
    EXPECT_TRUE(s.st.wait_log("card " + tag + " not decided: the charging point " + kSerial +
                              " has not yet been accepted by a central system"))
        << s.st.log();
    const std::string since = s.peer_since(mark);
    EXPECT_EQ(since.find("authorization"), std::string::npos) << since;
    EXPECT_EQ(testkit::count(s.st.log(), "not yet been accepted by a central system"), 1) << s.st.log();
  }
}
