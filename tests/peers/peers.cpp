/*
 * Builds ubus-peer configurations for tests out of JSON description files. An object or event is
 * written back to JSON, has its placeholders replaced as plain text and is parsed again. objects()
 * does this for one description according to each object's role and returns comma-separated
 * members without brackets; point(), services() and owsd() deliver such fragments, and
 * description() wraps them into one document. installations() combines them into whole set-ups and
 * records beside each the connector counts expected of it. No state is kept between calls: a
 * description is read again each time it is used, and an unreadable one throws.
 */
#include "peers.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "blob.h"

namespace peers {

namespace {

using subst = std::map<std::string, std::string>;

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // The search resumes behind the inserted text, so a value that contains its own placeholder is
  // not expanded again and cannot loop for ever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A placeholder without an entry in s stays as it is. add_members relies on this: it still finds
// "{remote}" after an expansion that knew only "sn".
std::string expand(std::string text, const subst &s) {
  for (const auto &[key, value] : s) text = replace_all(text, "{" + key + "}", value);
  return text;
}

// The description, parsed; a missing or malformed file is a broken test
// set-up, reported at once.
bus::Blob load(const std::string &name) {
  std::ifstream in(file(name));
  std::stringstream ss;
  ss << in.rdbuf();
  bus::Blob b;
  if (!in || !bus::from_json(ss.str(), b)) throw std::runtime_error("cannot read description " + file(name));
  return b;
}

// A missing member, or one that is neither table nor array, gives an empty blob, so callers can
// loop over the result without checking.
bus::Blob member(const bus::Blob &b, const char *name) {
  auto a = b.find(name);
  return a && (a->type == bus::TABLE || a->type == bus::ARRAY) ? a->blob() : bus::Blob();
}

std::string text(const bus::Blob &b, const char *name) {
  auto a = b.find(name);
  return a && a->type == bus::STRING ? std::string(a->str()) : std::string();
}

// Copies a table, repeating each member named "{remote}" once per remote
// unit under its serial number.
void add_members(bus::Blob &out, bus::Range in, const std::vector<std::string> &remotes) {
  for (const bus::Attr &a : in) {
    if (a.type == bus::TABLE || a.type == bus::ARRAY) {
      bus::Blob inner;
      // Built once and shared by all remotes: the copies differ in their name only. The recursion
      // repeats a "{remote}" at any depth; with no remotes such a member vanishes.
      add_members(inner, a.children(), remotes);
      if (a.name == "{remote}") {
        for (const std::string &r : remotes) out.add_table(r, inner);
      } else if (a.type == bus::TABLE) {
        out.add_table(a.name, inner);
      } else {
        out.add_array(a.name, inner);
      }
    } else if (a.name != "{remote}") {
      // A plain value named "{remote}" is dropped; only tables and arrays are repeated.
      out.add(a);
    }
  }
}

struct instance {
  std::string name, type;
  bus::Blob methods;
};

// Adds an object, or the methods it lacks to the object of that name.
void merge(std::vector<instance> &out, const bus::Blob &object, const subst &s,
           const std::vector<std::string> &remotes) {
  bus::Blob parsed;
  // Expansion works on the JSON text, so it reaches names, keys and values alike. The words go in
  // unescaped and must not contain quotes or backslashes; an object that no longer parses is
  // skipped silently.
  if (!bus::from_json(expand(bus::to_json(object), s), parsed)) return;
  instance in;
  in.name = text(parsed, "name");
  in.type = text(parsed, "type");
  const bus::Blob methods = member(parsed, "methods");
  add_members(in.methods, methods.range(), remotes);
  for (instance &have : out) {
    if (have.name != in.name) continue;
    // The first object of a name wins: its type and its existing methods stay, and a later one
    // only adds methods not there yet. The order of objects in the description therefore matters.
    for (const bus::Attr &m : in.methods)
      if (!have.methods.find(m.name)) have.methods.add(m);
    return;
  }
  out.push_back(std::move(in));
}

// Empty parts are left out so that no stray comma breaks the JSON: "a", "" and "b" give "a,b".
std::string join(const std::vector<std::string> &parts) {
  std::string out;
  for (const std::string &p : parts)
    if (!p.empty()) out += (out.empty() ? "" : ",") + p;
  return out;
}

std::string serial(const char *model, int n) {
  char sn[16];
  // serial("7J", 2) gives "7J2001000002", 12 characters, which fits the buffer with its
  // terminator. The two-digit padding keeps that length up to n = 99.
  std::snprintf(sn, sizeof sn, "%s20010000%02d", model, n);
  return sn;
}

}  // namespace

std::string file(const std::string &name) { return std::string(STATION_SOURCE_DIR) + "/tests/peers/" + name + ".json"; }

std::string objects(const std::string &name, const words &w) {
  bus::Blob d = load(name);
  std::vector<instance> out;
  const bus::Blob list = member(d, "objects");
  for (const bus::Attr &a : list) {
    if (a.type != bus::TABLE) continue;
    bus::Blob object = a.blob();
    std::string role = text(object, "role");
    if (role == "unit" || role == "point") {
      merge(out, object, {{"sn", w.sn}}, w.remotes);
    } else if (role == "remote") {
      // Here "{remote}" is already replaced by r before add_members runs, so a member of that name
      // appears once, under r, instead of once per remote.
      for (const std::string &r : w.remotes) merge(out, object, {{"sn", w.sn}, {"remote", r}}, w.remotes);
    } else if (role == "logical") {
      std::vector<std::string> seen;
      for (const outlet &o : w.outlets) {
        std::string lc = o.logical_word.empty() ? o.object_word : o.logical_word;
        bool repeated = false;
        for (const std::string &x : seen) repeated = repeated || x == lc;
        // Outlets sharing a logical word give one object, and "{pc}" is the first one's word. With
        // mennekesleft and schukoleft both behind schukomennekesleft, this role runs once with pc
        // mennekesleft, while "physical" below runs for both.
        if (repeated) continue;
        seen.push_back(lc);
        merge(out, object, {{"sn", w.sn}, {"lc", lc}, {"pc", o.object_word}}, w.remotes);
      }
    } else if (role == "physical") {
      for (const outlet &o : w.outlets)
        if (!o.logical_word.empty())
          merge(out, object, {{"sn", w.sn}, {"lc", o.logical_word}, {"pc", o.object_word}}, w.remotes);
    }
  }
  std::vector<std::string> parts;
  for (const instance &in : out) {
    bus::Blob o;
    o.add_string("name", in.name);
    if (!in.type.empty()) o.add_string("type", in.type);
    o.add_table("methods", in.methods);
    parts.push_back(bus::to_json(o));
  }
  return join(parts);
}

// Entries that are not strings are skipped. Each string is quoted but not escaped, so a list of a
// and b becomes "a","b".
std::string listen(const std::string &name) {
  std::string out;
  const bus::Blob list = member(load(name), "listen");
  for (const bus::Attr &a : list)
    if (a.type == bus::STRING) out += (out.empty() ? "\"" : ",\"") + std::string(a.str()) + "\"";
  return out;
}

std::vector<std::string> event_keys(const std::string &name) {
  std::vector<std::string> out;
  const bus::Blob events = member(load(name), "events");
  for (const bus::Attr &a : events) out.emplace_back(a.name);
  return out;
}

event event_of(const std::string &name, const std::string &key, const std::string &sn, const outlet &o,
               const std::string &data_json) {
  bus::Blob events = member(load(name), "events");
  auto e = events.find(key);
  if (!e || e->type != bus::TABLE) throw std::runtime_error("no event " + key + " in " + name);
  // An outlet without a logical word stands for itself, as in objects(), so event names match the
  // object names built there. With the default outlet both "{lc}" and "{pc}" become empty.
  std::string lc = o.logical_word.empty() ? o.object_word : o.logical_word;
  bus::Blob ev;
  bus::from_json(expand(bus::to_json(e->blob()), {{"sn", sn}, {"lc", lc}, {"pc", o.object_word}}), ev);
  bus::Blob data = member(ev, "data"), extra, merged;
  // Parsed after the expansion above: placeholders in data_json are not replaced, so callers pass
  // final values.
  bus::from_json(data_json, extra);
  // A member of extra replaces the whole member of that name in its place, nested tables included;
  // new ones follow at the end. Data {"a":1,"b":2} with {"b":3,"c":4} gives {"a":1,"b":3,"c":4}.
  for (const bus::Attr &a : data) {
    auto x = extra.find(a.name);
    merged.add(x ? *x : a);
  }
  for (const bus::Attr &x : extra)
    if (!data.find(x.name)) merged.add(x);
  return {text(ev, "event"), bus::to_json(merged)};
}

std::string send(const std::string &name, const std::string &key, const std::string &sn, const outlet &o,
                 const std::string &data_json) {
  event e = event_of(name, key, sn, o, data_json);
  return R"({"cmd":"send","event":")" + e.name + R"(","data":)" + e.data + "}";
}

// Objects are merged by name within one description only, since each objects() call starts its own
// list; the two results here are simply joined.
std::string point(const std::string &serial, const std::vector<outlet> &outlets) {
  words w{serial, outlets, {}};
  return join({objects("registry", w), objects("ac_controller", w)});
}

std::string polled_point(const std::string &serial, const std::vector<outlet> &outlets) {
  return objects("modbus_poller", {serial, outlets, {}});
}

namespace {

std::string services_but(const std::vector<std::string> &remote_serials, const char *left_out) {
  // Without outlets, objects with the role "logical" or "physical" yield nothing, and "{sn}"
  // becomes empty.
  words w{"", {}, remote_serials};
  std::vector<std::string> parts;
  for (const char *name : {"cellmond", "software_update", "uci", "service", "system", "netifd"})
    if (std::string(name) != left_out) parts.push_back(objects(name, w));
  return join(parts);
}

}  // namespace

// The empty string equals none of the names, so nothing is left out.
std::string services(const std::vector<std::string> &remote_serials) { return services_but(remote_serials, ""); }

std::string services_without_reader() {
  return join({services_but({}, "service"), R"({"name":"service","methods":{"list":[{"reply":{}}]}})"});
}

std::string owsd(const std::vector<std::string> &serials) { return objects("owsd", {"", {}, serials}); }

std::string description(const std::vector<std::string> &parts) { return R"({"objects":[)" + join(parts) + "]}"; }

int installation::logical_connectors() const {
  int n = 0;
  for (const point &p : points) n += p.logical;
  return n;
}

std::vector<installation> installations() {
  std::vector<installation> out;
  const std::string unit = "7J2001000001";
  const std::vector<outlet> two = {{"mennekesleft", "mennekesleft"}, {"mennekesright", "mennekesright"}};
  const char *ac = "ac_controller";

  // The AC controller of one side with a Mennekes and a Schuko socket.
  const std::string h = "7H2001000001";
  // Both outlets name the same logical word, hence 1 logical and 2 physical connectors. These
  // counts are written by hand and must follow the outlets given to point().
  out.push_back({"one AC point", h, "", {{h, 1, 2, "schukomennekesleft", ac, {"schukoleft", "schukomennekesleft"}}},
                 description({services(), point(h, {{"mennekesleft", "schukomennekesleft"},
                                                    {"schukoleft", "schukomennekesleft"}})})});
  out.push_back({"7J with two outlets", unit, "", {{unit, 2, 2, "mennekesleft", ac, two[1]}}, description({services(), point(unit, two)})});
  // The CCS object is listed first, yet the left CHAdeMO outlet takes
  // logical connector 0.
  const std::string a = "7A1901000001";
  out.push_back({"7A with CHAdeMO left", a, "180-ZMA180-H2C1-BYYP-3G-23-0000001-SW123",
                 {{a, 2, 2, "chademoleft", ac, {"chademoleft", "chademoleft"}}},
                 description({services(), point(a, {{"ccsright", "ccsright"}, {"chademoleft", "chademoleft"}})})});

  // Six units: the proxy lists five besides this one; each registers its
  // connectors under its own name.
  installation six{"six points via the proxy", unit, "", {{unit, 2, 2, "mennekesleft", ac, two[0]}}, ""};
  std::vector<std::string> remotes;
  // Starts at 2 because the unit itself has the serial ending in 01; the five remotes end in 02 to
  // 06.
  for (int n = 2; n <= 6; ++n) remotes.push_back(serial("7J", n));
  std::vector<std::string> parts = {services(remotes), owsd(remotes), point(unit, two)};
  for (const std::string &sn : remotes) {
    parts.push_back(point(sn, two));
    // Added in step with the parts, so the points keep the order of their objects, with the unit
    // first.
    six.points.push_back({sn, 2, 2, "mennekesleft", ac, two[1]});
  }
  six.description = description(parts);
  out.push_back(six);

  // Thirty points: the unit's own and 29 on its Modbus line, two logical
  // connectors each, as many as there are charge-point machines.
  installation thirty{"thirty points", unit, "", {{unit, 2, 2, "mennekesleft", ac, two[1]}}, ""};
  // Object word and logical word differ here, so logical connector 0 is "left" although its object
  // is mennekesleft.
  const std::vector<outlet> polled = {{"mennekesleft", "left"}, {"mennekesright", "right"}};
  parts = {services(), point(unit, two)};
  for (int n = 2; n <= 30; ++n) {
    std::string sn = serial("7K", n);
    parts.push_back(polled_point(sn, polled));
    // The probe alternates: even n takes the left outlet, odd n the right. With the unit's two, 30
    // points of 2 logical connectors make 60.
    thirty.points.push_back({sn, 2, 2, "left", "modbus_poller", polled[n % 2]});
  }
  thirty.description = description(parts);
  out.push_back(thirty);
  return out;
}

}  // namespace peers
