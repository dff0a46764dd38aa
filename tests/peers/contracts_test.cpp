// Each description of this folder, served by ubus-peer on a real broker,
// answers and publishes what its daemon does: the replies with their
// fields and types, METHOD_NOT_FOUND for what the daemon lacks, the events
// with theirs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"
#include "loop.h"
#include "peers.h"
#include "testing.h"

namespace {

// Runs ubus-peer as a separate process on a real broker and checks, as an ordinary bus client,
// what it answers and publishes. A test picks a description by name. serve() turns it into the
// peer's start script, and call() then looks an object up by name, invokes it and hands back
// status and reply as text. For events the direction turns round: the client registers a handler
// first, the peer is told to send, and the loop is pumped until the message has arrived. Object
// and event names are compared literally, so the tables have to spell out the serial number held
// here.
const char *kSn = "7J2001000001";

class Contracts : public ::testing::Test {
 protected:
  // Starts no peer, because each test chooses the description it needs. The broker has to be up
  // before the client can connect to it.
  void SetUp() override {
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(broker.connect(ctx));
  }
  // The client and the peer leave before the broker that both are connected to is stopped.
  void TearDown() override {
    ctx.disconnect();
    peer.stop();
    broker.stop();
    loop::done();
  }
  // Serves the description for one point with a physical connector "left"
  // of the logical connector "mennekesleft", a combined "ccs", and one
  // remote unit.
  void serve(const std::string &name) {
    // Each pair is a physical connector and its logical one. In "left" and "mennekesleft" the
    // names differ, so they become two objects with different methods. In "ccs" both names are
    // equal, and the one object 7J2001000001.ccs answers both get_logical_connector and set_fsm.
    peers::words w{kSn, {{"left", "mennekesleft"}, {"ccs", "ccs"}}, {"7A2001000002"}};
    std::string objects = peers::objects(name, w);
    // Both inserted texts land inside brackets written here, so they must be bare list elements. A
    // failed assertion leaves only this helper, not the calling test, which goes on and then sees
    // its calls fail as well.
    ASSERT_TRUE(peer.start(R"({"objects":[)" + objects + R"(],"listen":[)" + peers::listen(name) + "]}"))
        << peer.errors();
  }
  // Status and reply of a call, the reply as JSON.
  std::pair<int, std::string> call(const std::string &object, const std::string &method,
                                   const std::string &args = "{}") {
    uint32_t id = 0;
    // The id is looked up anew for each call, since a test may have replaced the peer, and with it
    // the objects, since the last one. The -1 is no bus status and no table row expects it, so a
    // missing object fails the comparison and the reply text names it.
    if (ctx.lookup_id(object, id) != bus::STATUS_OK) return {-1, "no object " + object};
    bus::Blob msg, reply;
    bus::from_json(args, msg);
    bool replied = false;
    // The callback fills locals of this function, which are read as soon as invoke returns. The
    // last argument bounds the wait for a peer that does not answer.
    int st = ctx.invoke(id, method, msg, [&](const bus::Blob &r) {
      reply = r;
      replied = true;
    }, 3000);
    // The flag keeps an empty reply apart from no reply: a set_fsm that succeeds gives "{}", while
    // a method the object lacks gives status 3 and "".
    return {st, replied ? bus::to_json(reply) : ""};
  }
  // The order of these members matters: the broker is built from the root and the peer from both,
  // and destruction runs the other way, with the client context first and the root last.
  testkit::TempRoot root{"peers"};
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  bus::Context ctx;
};

TEST_F(Contracts, MethodsReplyAsTheirDaemons) {
  struct Case {
    const char *contract, *object, *method, *args;
    // Plain ubus status numbers: 0 is OK, 3 is METHOD_NOT_FOUND and 4 is NOT_FOUND.
    int status;
    const char *reply;  // "" when the call gets no data
  } cases[] = {
      // The AC charge controller: logical, physical and combined objects.
      {"ac_controller", "7J2001000001.mennekesleft", "get_fsm", "{}", 0, R"({"fsm":"available"})"},
      {"ac_controller", "7J2001000001.mennekesleft", "set_fsm", R"({"fsm":"standby"})", 0, "{}"},
      {"ac_controller", "7J2001000001.mennekesleft", "get_uid", "{}", 0, R"({"uid":""})"},
      {"ac_controller", "7J2001000001.mennekesleft", "get_plugged", "{}", 0,
       R"({"plugged":false,"connector":"mennekesleft"})"},
      {"ac_controller", "7J2001000001.mennekesleft", "get_logical_connector", "{}", 3, ""},
      {"ac_controller", "7J2001000001.left", "get_logical_connector", "{}", 0,
       R"({"logical_connector":"mennekesleft"})"},
      {"ac_controller", "7J2001000001.left", "get_plugged", "{}", 0, R"({"plugged":false,"connector":"left"})"},
      {"ac_controller", "7J2001000001.left", "set_lock_m3", R"({"lockm3":true})", 0, "{}"},
      {"ac_controller", "7J2001000001.left", "set_lock_door", R"({"door":true})", 3, ""},
      {"ac_controller", "7J2001000001.ccs", "get_logical_connector", "{}", 0, R"({"logical_connector":"ccs"})"},
      {"ac_controller", "7J2001000001.ccs", "set_fsm", R"({"fsm":"available"})", 0, "{}"},
      {"ac_controller", "7J2001000001.ccs", "set_lock_door", R"({"door":false})", 3, ""},
      // The registry's point object.
      {"registry", "7J2001000001", "set_configuration",
       R"({"remote_auth":true,"client":0,"stop_transaction_on_ev_side_disconnect":true,"connection_timeout":180})",
       0, "{}"},
      {"registry", "7J2001000001", "get_fsm", "{}", 3, ""},
      // The load manager: the periods of the composite schedule repeat
      // their three names.
      {"load_manager", "quelmard", "get_composite_schedule", R"({"sn":"7J2001000001","lc":"mennekesleft","duration":7200})",
       0, R"({"duration":3600,"amps":16,"power":11040,"duration":3600,"amps":10,"power":6900})"},
      {"load_manager", "quelmard", "get_composite_schedule", R"({"sn":"7J2001000009","lc":"x","duration":7200})", 0, "{}"},
      {"load_manager", "quelmard", "add_charging_profile_rule", R"({"sn":"7J2001000001","lc":"mennekesleft","amps":16})",
       0, "{}"},
      {"load_manager", "quelmard", "del_charging_profile_rule", R"({"sn":"7J2001000001","id":"12"})", 0, "{}"},
      {"load_manager", "quelmard", "set_configuration", R"({"max_current":32})", 0, "{}"},
      // The Modbus poller: the point, logical and physical objects, with the
      // door lock the AC controller lacks.
      {"modbus_poller", "7J2001000001", "set_configuration", R"({"remote_auth":true,"client":0})", 0, "{}"},
      {"modbus_poller", "7J2001000001.mennekesleft", "get_fsm", "{}", 0, R"({"fsm":"available"})"},
      {"modbus_poller", "7J2001000001.mennekesleft", "set_fsm", R"({"fsm":"standby"})", 0, "{}"},
      {"modbus_poller", "7J2001000001.left", "get_logical_connector", "{}", 0, R"({"logical_connector":"mennekesleft"})"},
      {"modbus_poller", "7J2001000001.left", "set_lock_door", R"({"door":true})", 0, "{}"},
      {"modbus_poller", "7J2001000001.left", "set_lock_m3", R"({"lockm3":false})", 0, "{}"},
      // The software update daemon.
      {"software_update", "renovad", "get_configuration", "{}", 0,
       R"({"auto":true,"url":"https://updates.example.org/station"})"},
      {"software_update", "renovad", "set_configuration", R"({"auto":false})", 0, "{}"},
      // The services of the unit and of the remote units.
      {"owsd", "owsd.ubusproxy", "list", "{}", 0, R"({"7A2001000002":{}})"},
      {"uci", "uci", "get", R"({"config":"korvanta","section":"@korvanta[0]","option":"release"})", 0,
       R"({"value":"2.4.1"})"},
      {"uci", "uci", "get", R"({"config":"talvend","section":"internal","option":"x"})", 4, ""},
      {"uci", "7A2001000002/uci", "get", R"({"config":"korvanta","section":"@korvanta[0]","option":"release"})", 0,
       R"({"value":"2.3.0"})"},
      {"cellmond", "cellmond", "info", "{}", 0, R"({"iccid":"89340712345678901234","imsi":"214071234567890"})"},
      {"service", "service", "list", R"({"name":"norvid","verbose":true})", 0,
       R"({"norvid":{"instances":{"instance1":{"running":true,"pid":812}}}})"},
      {"service", "service", "list", R"({"name":"other","verbose":true})", 0, "{}"},
      {"service", "7A2001000002/service", "list", R"({"name":"norvid","verbose":false})", 0, "{}"},
      {"system", "system", "reboot", R"({"timeout":3})", 0, "{}"},
      {"system", "7A2001000002/system", "reboot", R"({"timeout":3})", 0, "{}"},
      {"system", "7A2001000002/system", "board", "{}", 3, ""},
  };
  std::string served;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.contract) + " " + c.object + " " + c.method + " " + c.args);
    // The peer is restarted only where the contract changes from one row to the next, so
    // neighbouring rows share one process and whatever state it keeps. That is why the get_fsm
    // rows expecting "available" stand before the rows that set "standby". A new row belongs with
    // its contract's others, behind any row whose starting state it could disturb.
    if (served != c.contract) {
      peer.stop();
      serve(c.contract);
      served = c.contract;
    }
    auto [status, reply] = call(c.object, c.method, c.args);
    EXPECT_EQ(status, c.status);
    // Compared as text, so member order and number format count too. The composite schedule needs
    // this, as a lookup by name could not tell its two "duration" members apart. Its figures agree
    // with each other at 690 W per ampere: 16 A gives 11040 and 10 A gives 6900.
    EXPECT_EQ(reply, c.reply);
  }
}

TEST_F(Contracts, NetworkDumpHasAnIpv4AddressPerInterface) {
  serve("netifd");
  auto [status, reply] = call("network.interface", "dump");
  ASSERT_EQ(status, 0);
  bus::Blob b;
  // The reply is parsed back so that the interfaces can be counted as array elements, while their
  // contents are checked in the text below.
  ASSERT_TRUE(bus::from_json(reply, b));
  auto ifaces = b.find("interface");
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(ifaces && ifaces->type == bus::ARRAY);
  EXPECT_EQ(ifaces->children().count(), 3u);
  // Matches only if "up" directly follows "interface", so reordering the members in the
  // description breaks it.
  EXPECT_NE(reply.find(R"("interface":"wan","up":true)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("ipv4-address":[{"address":"10.0.0.5","mask":24}])"), std::string::npos) << reply;
}

// Each event of each description reaches a listener with the types its
// daemon gives: the controller's credit is an integer, the poller's a
// double; meter currents are doubles, voltages integers.
TEST_F(Contracts, EventsCarryTheirDaemonsTypes) {
  std::vector<std::string> got;
  // One pattern covers the point's own events, such as installed, and those of its connectors.
  // Name and JSON are joined by a space, which is where the check below splits them again.
  ASSERT_GT(ctx.register_event_handler("7J2001000001.*", [&](bus::Context &, const std::string &e, const bus::Blob &m) {
    got.push_back(e + " " + bus::to_json(m));
  }), 0);
  struct Case {
    // The key is the entry's name within the description and need not be the event's last part:
    // currents_dc is published as left.currents.
    const char *contract, *key, *event;
    // The comma or brace that ends some fragments pins the type: "credit":5} matches the integer 5
    // but not 5.0 or 50. For verified, "{}" means that the event carries no members.
    std::vector<std::string> fields;  // "name:type" as JSON shows it
  } cases[] = {
      {"ac_controller", "fsm", "7J2001000001.mennekesleft.fsm", {"\"fsm\":\"charging\"", "\"connector\":\"left\""}},
      {"ac_controller", "credit", "7J2001000001.mennekesleft.credit", {"\"credit\":5}"}},
      {"ac_controller", "pilot", "7J2001000001.left.pilot", {"\"mennekes_pilot\":6,", "\"bcb_toggle_count\":0"}},
      {"ac_controller", "plugged", "7J2001000001.left.plugged", {"\"connector\":true"}},
      {"ac_controller", "offered", "7J2001000001.left.offered", {"\"c_ac\":32,", "\"power\":22080"}},
      {"ac_controller", "open_authorization", "7J2001000001.mennekesleft.open_authorization",
       {"\"uid\":\"bcb_toggle\"", "\"accepted\":true", "\"reason\":\"bcb_toggle\"", "\"from\":\"ev\""}},
      {"modbus_poller", "credit", "7J2001000001.left.credit", {"\"credit\":2.5"}},
      {"modbus_poller", "currents", "7J2001000001.mennekesleft.currents", {"\"c_r\":10.5,", "\"c_t\":10.75"}},
      {"modbus_poller", "voltages", "7J2001000001.mennekesleft.voltages", {"\"v_r\":230,"}},
      {"power_meters", "energy", "7J2001000001.left.energy", {"\"reactive_energy\":310"}},
      {"power_meters", "currents_dc", "7J2001000001.left.currents", {"\"c_dc\":62.5"}},
      {"power_meters", "grid_metervalues", "7J2001000001.left.grid_metervalues",
       {"\"Frequency\":50.01", "\"Power_Factor\":0.98"}},
      {"modbus_tcp_server", "open_authorization", "7J2001000001.mennekesleft.open_authorization",
       {"\"from\":\"regfeed\""}},
      {"payment_terminal", "recipe", "7J2001000001.mennekesleft.recipe",
       {"\"tradeNumber\":1042,", "\"operationNumber\":7,", "\"cost\":12.4"}},
      {"payment_terminal", "authorization_in_progress", "7J2001000001.mennekesleft.authorization_in_progress",
       {"\"from\":\"paymerd\""}},
      {"software_update", "installed", "7J2001000001.installed", {"\"version\":\"2.5.0\"", "\"status\":\"ok\""}},
      {"software_update", "verified", "7J2001000001.verified", {"{}"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.contract) + " " + c.key);
    // Emptied before the peer is told to send, so that got[0] belongs to this row and not to the
    // one before.
    got.clear();
    // Sending needs no served objects, so the peer starts with an empty list, afresh for each row.
    ASSERT_TRUE(peer.start(R"({"objects":[]})"));
    // Both connector names are passed and the description picks the one it publishes under: the
    // controller's fsm goes out under mennekesleft, its pilot under left.
    ASSERT_TRUE(peer.command(peers::send(c.contract, c.key, kSn, {"left", "mennekesleft"})));
    ASSERT_TRUE(testkit::pump_until([&] { return !got.empty(); })) << c.event;
    EXPECT_EQ(got[0].substr(0, got[0].find(' ')), c.event);
    for (const std::string &f : c.fields) EXPECT_NE(got[0].find(f), std::string::npos) << got[0] << " lacks " << f;
    peer.stop();
  }
  // Every event of every description is sent under the point's names.
  for (const char *contract : {"ac_controller", "modbus_poller", "power_meters", "modbus_tcp_server",
                               "payment_terminal", "software_update"})
    for (const std::string &key : peers::event_keys(contract))
      EXPECT_EQ(peers::event_of(contract, key, kSn, {"left", "mennekesleft"}).name.rfind("7J2001000001.", 0), 0u)
          << contract << " " << key;
  // Members given by the test replace the description's.
  EXPECT_EQ(peers::event_of("ac_controller", "fsm", kSn, {"left", "mennekesleft"}, R"({"fsm":"idle","x":1})").data,
            R"({"fsm":"idle","connector":"left","x":1})");
}

// "reserved" on an available controller sets its mark and announces it.
TEST_F(Contracts, ReservedIsAnnounced) {
  std::vector<std::string> got;
  // Registered before the peer starts, so that anything it announced from its start on would be
  // recorded and would spoil the exact comparison at the end.
  ASSERT_GT(ctx.register_event_handler("7J2001000001.*", [&](bus::Context &, const std::string &e, const bus::Blob &m) {
    got.push_back(e + " " + bus::to_json(m));
  }), 0);
  serve("ac_controller");
  // Leaves no trace in the expected list: going to standby must be accepted without an event.
  EXPECT_EQ(call("7J2001000001.mennekesleft", "set_fsm", R"({"fsm":"standby"})").first, 0);
  EXPECT_EQ(call("7J2001000001.mennekesleft", "set_fsm", R"({"fsm":"reserved"})").first, 0);
  ASSERT_TRUE(testkit::pump_until([&] { return !got.empty(); }));
  // The condition never holds, so this pumps for the whole time given. A second or late event
  // would then be in the list and fail the comparison, which allows exactly one.
  testkit::pump_until([] { return false; }, 100);
  EXPECT_EQ(got, (std::vector<std::string>{R"(7J2001000001.mennekesleft.fsm {"fsm":"reserved"})"}));
}

}  // namespace
