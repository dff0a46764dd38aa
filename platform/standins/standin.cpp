// standin: one daemon of the station that lies outside this system (the
// display, the card reader, the modem service, ...), standing in for it in
// the simulated station. It answers the calls the station's daemons make to
// that daemon with the replies of a description, and sends that daemon's
// events when asked through its control object "sim.<daemon>".
//   standin [-s <socket>] [-c <description.json>] <daemon>
// Without -c the description built in for <daemon> is used. The process
// takes the daemon's name, so the service list shows it under that name.
//
// A description:
//   {"defaults": {"connector": "mennekes"},
//    "objects": [{"name": "hmi", "type": "hmi", "models": ["7A", "7B"],
//                 "methods": {"get_configuration": [{"match": {...},
//                              "reply": {...}, "status": 0}, ...]}}],
//    "events": {"start_button": {"event": "hmi.start_button", "data": {...}}},
//    "uci": ["cellmond.cellmond=cellmond", "cellmond.cellmond.iccid=89..."],
//    "listen": ["hmi.display_message"]}
// An object with "models" is registered only on units whose serial number
// starts with one of them. A method answers with its first case whose
// "match" members all equal the call's arguments (no case: status 0, no
// data). In object and event names and in the text members of event data,
// "{sn}" stands for the unit's serial number and "{connector}" for the
// connector word (the default's, or the one the control call gives).
// "uci" lists the settings that the daemon writes into its own package at
// start (saved and committed, the package made when missing); "listen" the
// events addressed to the daemon, which it logs.
//
// Control: "sim.<daemon>" method "send" {"event": <key of "events">,
// "data": {members replacing the description's}, "connector": <word>}.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "bus.h"
#include "canned.h"
#include "descriptions.h"
#include "log.h"
#include "loop.h"
#include "root.h"
#include "uci.h"

namespace {

struct StandinObject {
  bus::Object obj;
  std::vector<std::pair<std::string, std::vector<bus::CannedCase>>> methods;
};

bus::Context ctx;
std::string daemon_name;
std::list<StandinObject> objects;
bus::Blob events;         // key -> {"event": name, "data": {...}}
std::vector<std::string> listened;  // event patterns to log
std::string connector;    // default connector word
StandinObject control;

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string expand(const std::string &text, const std::string &word) {
  return replace_all(replace_all(text, "{sn}", station::hostname()), "{connector}", word);
}

int answer(bus::Context &c, bus::Request &req, const StandinObject &so, const std::string &method,
           const bus::Blob &msg) {
  LOGINFO("%s %s %s", so.obj.name.c_str(), method.c_str(), bus::to_json(msg).c_str());
  for (const auto &[name, cases] : so.methods) {
    if (name != method) continue;
    const bus::CannedCase *k = bus::canned_pick(cases, msg);
    if (k == nullptr) return bus::STATUS_OK;
    if (k->has_reply) c.reply(req, k->reply);
    return k->status;
  }
  return bus::STATUS_METHOD_NOT_FOUND;
}

// Connector words are plain lower-case words ("mennekes", "ccsleft").
bool valid_word(std::string_view w) {
  return !w.empty() && w.size() <= 32 && w.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
}

// Sends the event named by "event" of a control call.
int emit_event(bus::Context &c, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {
      {"event", bus::STRING}, {"data", bus::TABLE}, {"connector", bus::STRING}};
  for (const bus::Attr &a : msg)
    for (const bus::Policy &p : policy)
      if (a.name == p.name && a.type != p.type) return bus::STATUS_INVALID_ARGUMENT;
  auto a = bus::parse(msg, policy);
  if (!a[0]) return bus::STATUS_INVALID_ARGUMENT;
  std::string word = a[2] ? std::string(a[2]->str()) : connector;
  if (a[2] && !valid_word(word)) return bus::STATUS_INVALID_ARGUMENT;
  auto ev = events.find(a[0]->str());
  if (!ev || ev->type != bus::TABLE) return bus::STATUS_NOT_FOUND;
  bus::Blob def = ev->blob();
  auto name = def.find("event");
  if (!name || name->type != bus::STRING) return bus::STATUS_NOT_FOUND;
  auto base = def.find("data");
  bus::Blob given = a[1] ? a[1]->blob() : bus::Blob();
  bus::Blob data;
  // The description's members in their order, each replaced by a given one;
  // given members it does not have come after.
  if (base && base->type == bus::TABLE) {
    for (const bus::Attr &m : base->children()) {
      if (auto g = given.find(m.name))
        data.add(*g);
      else if (m.type == bus::STRING)
        data.add_string(m.name, expand(std::string(m.str()), word));
      else
        data.add(m);
    }
  }
  for (const bus::Attr &g : given)
    if (!(base && base->type == bus::TABLE && base->blob().find(g.name))) data.add(g);
  const std::string event = expand(std::string(name->str()), word);
  LOGINFO("event %s %s", event.c_str(), bus::to_json(data).c_str());
  return c.send_event(event, data);
}

// Control method "send": the event of the description, asked for by key.
int emit(bus::Context &c, bus::Request &, const std::string &, const bus::Blob &msg) {
  int st = emit_event(c, msg);
  if (st == bus::STATUS_INVALID_ARGUMENT) LOGWARN("send: invalid arguments %s", bus::to_json(msg).c_str());
  if (st == bus::STATUS_NOT_FOUND) LOGWARN("send: no such event %s", bus::to_json(msg).c_str());
  return st;
}

// Writes the daemon's settings into its package, as the daemon does on the
// board; a setting that fails is logged and the others still written.
void write_settings(const bus::Attr &list) {
  for (const bus::Attr &e : list.children()) {
    if (e.type != bus::STRING) continue;
    const std::string expr(e.str());
    auto c = uci::make_context();
    uci::Ptr ptr;
    int r = uci::parse_ptr(expr, ptr);
    if (r == uci::OK && !ptr.has_value) r = uci::ERR_INVAL;
    if (r == uci::OK) {
      const std::string file = c->confdir + "/" + ptr.package;
      if (::access(file.c_str(), F_OK) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(c->confdir, ec);
        std::ofstream(file).flush();
      }
      r = uci::lookup(*c, ptr);
    }
    if (r == uci::OK && !(ptr.o && !ptr.o->is_list && ptr.o->value == ptr.value) &&
        !(ptr.option.empty() && ptr.s && ptr.s->type == ptr.value)) {
      r = uci::set(*c, ptr);
      if (r == uci::OK) r = uci::save(*c, ptr.package);
      if (r == uci::OK) r = uci::commit(*c, ptr.package);
    }
    if (r != uci::OK) LOGERR("cannot write %s: %s %s", expr.c_str(), uci::error_text(r), c->error.c_str());
  }
}

bool load(const std::string &text, const std::string &source) {
  bus::Blob cfg;
  if (!bus::from_json(text, cfg)) {
    LOGERR("%s is not a JSON object", source.c_str());
    return false;
  }
  if (auto d = cfg.find("defaults"); d && d->type == bus::TABLE) {
    bus::Blob defaults = d->blob();
    if (auto c = defaults.find("connector"); c && c->type == bus::STRING) connector = c->str();
  }
  if (auto e = cfg.find("events"); e && e->type == bus::TABLE) events = e->blob();
  if (auto u = cfg.find("uci"); u && u->type == bus::ARRAY) write_settings(*u);
  if (auto l = cfg.find("listen"); l && l->type == bus::ARRAY)
    for (const bus::Attr &p : l->children())
      if (p.type == bus::STRING) listened.push_back(expand(std::string(p.str()), connector));
  const std::string sn = station::hostname();
  auto os = cfg.find("objects");
  if (!os) return true;
  for (const bus::Attr &o : os->children()) {
    if (o.type != bus::TABLE) continue;
    bus::Blob ob = o.blob();
    if (auto models = ob.find("models"); models && models->type == bus::ARRAY) {
      bool ours = false;
      for (const bus::Attr &m : models->children())
        if (m.type == bus::STRING && sn.compare(0, m.str().size(), m.str()) == 0) ours = true;
      if (!ours) continue;
    }
    StandinObject &so = objects.emplace_back();
    if (auto n = ob.find("name")) so.obj.name = expand(std::string(n->str()), connector);
    if (auto t = ob.find("type")) so.obj.type = t->str();
    auto ms = ob.find("methods");
    if (!ms || ms->type != bus::TABLE) continue;
    for (const bus::Attr &m : ms->children()) {
      so.methods.emplace_back(std::string(m.name), bus::canned_cases(m));
    }
  }
  for (StandinObject &so : objects) {
    StandinObject *sp = &so;
    for (const auto &[name, cases] : so.methods)
      so.obj.methods.push_back(bus::Method{
          name, {}, [sp](bus::Context &c, bus::Request &r, const std::string &m, const bus::Blob &msg) {
            return answer(c, r, *sp, m, msg);
          }});
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string socket, file;
  int opt;
  while ((opt = getopt(argc, argv, "s:c:")) != -1) {
    switch (opt) {
      case 's': socket = optarg; break;
      case 'c': file = optarg; break;
      default: optind = argc + 1; break;
    }
  }
  if (optind != argc - 1) {
    std::fprintf(stderr, "Usage: %s [-s <socket>] [-c <description.json>] <daemon>\n", argv[0]);
    return 1;
  }
  daemon_name = argv[optind];
  log_init(LOG_OUTPUT_SYSLOG, daemon_name.c_str());
  log_set_level(LOG_LEVEL_INFO);
  std::string text;
  if (!file.empty()) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
      LOGERR("cannot read %s", file.c_str());
      return 1;
    }
    text = ss.str();
  } else {
    const char *builtin = standins::description(daemon_name);
    if (builtin == nullptr) {
      LOGERR("no description for %s", daemon_name.c_str());
      return 1;
    }
    text = builtin;
  }
  if (!load(text, file.empty() ? daemon_name : file)) return 1;
  prctl(PR_SET_NAME, daemon_name.substr(0, 15).c_str(), 0, 0, 0);

  loop::init();
  if (ctx.connect(socket) != bus::STATUS_OK) {
    LOGERR("failed to connect to ubus");
    return 1;
  }
  ctx.on_disconnect = [](bus::Context &) {
    LOGERR("ubus connection lost");
    loop::end();
  };
  control.obj.name = "sim." + daemon_name;
  control.obj.type = "sim";
  control.obj.methods = {{"send", {{"event", bus::STRING}, {"data", bus::TABLE}, {"connector", bus::STRING}}, emit}};
  objects.push_back(std::move(control));
  for (StandinObject &so : objects) {
    int st = ctx.add_object(so.obj);
    if (st != bus::STATUS_OK) {
      LOGERR("cannot add object \"%s\": %s", so.obj.name.c_str(), bus::strerror(st));
      return 1;
    }
  }
  for (const std::string &p : listened) {
    int r = ctx.register_event_handler(p, [](bus::Context &, const std::string &ev, const bus::Blob &m) {
      LOGINFO("received %s %s", ev.c_str(), bus::to_json(m).c_str());
    });
    if (r < 0) LOGERR("cannot listen to %s: %s", p.c_str(), bus::strerror(-r));
  }
  LOGINFO("standing in for %s", daemon_name.c_str());
  loop::run();
  ctx.disconnect();
  loop::done();
  log_deinit();
  return 0;
}
