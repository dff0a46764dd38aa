// The daemons around the backend link as ubus-peer descriptions, one file
// per contract in this folder, and the installations built from them.
//
// A description file is ubus-peer's configuration (platform/bus/peer.cpp)
// with two additions:
//   {"objects": [{"role": "logical", "name": "{sn}.{lc}", "type": ..,
//                 "methods": {..}}, ...],
//    "listen": [..],
//    "events": {"fsm": {"event": "{sn}.{lc}.fsm", "data": {..}}, ...}}
// Each object has a role that says how often it is registered: "unit" once
// per unit, "point" once per charging point, "logical" once per logical
// connector, "physical" once per physical connector (an object that is
// both, named like its logical connector, gets the methods of both),
// "remote" once per remote unit reached through the websocket proxy.
// In names and texts "{sn}" stands for the charging point's serial number,
// "{lc}" and "{pc}" for the logical and physical connector words,
// "{remote}" for a remote unit's serial number; a table member named
// "{remote}" is repeated for every remote unit. "events" lists what the
// daemon publishes, for tests to send through the peer.
#pragma once

#include <string>
#include <vector>

namespace peers {

// One connector object of a charging point: its word after "<serial>." and
// the logical connector word it answers; an empty logical word makes the
// object a logical connector of its own that answers no logical connector.
struct outlet {
  std::string object_word;
  std::string logical_word;
};

// What a description is instantiated with.
struct words {
  std::string sn;
  std::vector<outlet> outlets;
  std::vector<std::string> remotes;
};

// Path of description `name` ("ac_controller" -> <source>/tests/peers/ac_controller.json).
std::string file(const std::string &name);
// Members of an "objects" array (no brackets) with the objects of the
// description for these words; "" when it has none.
std::string objects(const std::string &name, const words &w);
// Members of a "listen" array (no brackets).
std::string listen(const std::string &name);
// The keys of the description's events, in order.
std::vector<std::string> event_keys(const std::string &name);
// Event `key` of the description for point sn and outlet o: its name and
// its data as JSON; members of data_json replace or extend the
// description's.
struct event {
  std::string name;
  std::string data;
};
event event_of(const std::string &name, const std::string &key, const std::string &sn, const outlet &o = {},
               const std::string &data_json = "{}");
// The ubus-peer command that sends it.
std::string send(const std::string &name, const std::string &key, const std::string &sn, const outlet &o = {},
                 const std::string &data_json = "{}");

// ---- building installations ----

// A charging point run by the AC charge controller, with the registry's
// point object: its logical connectors and connector objects.
std::string point(const std::string &serial, const std::vector<outlet> &outlets);
// A charging point polled by the Modbus poller.
std::string polled_point(const std::string &serial, const std::vector<outlet> &outlets);
// The unit's services: modem, software update, service manager, system,
// network interfaces, "uci" (release 2.4.1) and "<serial>/uci" (2.3.0),
// "<serial>/service", "<serial>/system" of each remote unit.
std::string services(const std::vector<std::string> &remote_serials = {});
// The same on a unit without a card reader: the service manager lists none.
std::string services_without_reader();
// "owsd.ubusproxy" listing the remote units.
std::string owsd(const std::vector<std::string> &serials);
// A whole description of the parts' objects.
std::string description(const std::vector<std::string> &parts);

// An installation for the backend link to discover.
struct installation {
  struct point {
    std::string serial;
    int logical = 0, physical = 0;  // connectors discovery finds
    std::string first;              // logical connector 0's word
    std::string contract;           // the description its controller follows
    outlet probe;                   // an outlet to send its events for
  };
  std::string name;
  std::string unit;          // host name of the unit running the backend link
  std::string factory_code;  // of the maker package ("": a 7J unit's)
  std::vector<point> points;  // in the order of the point table
  std::string description;
  int logical_connectors() const;
};
// One AC point with two outlets behind one logical connector; a 7J unit
// with two outlets; a 7A unit with CHAdeMO on the left; six units joined by
// the websocket proxy; thirty points, the unit and 29 polled points, 60
// logical connectors.
std::vector<installation> installations();

}  // namespace peers
