// ubus-peer: a scriptable bus peer for integration tests.
//   ubus-peer [-s <socket>] -c <config.json> [-l <log.jsonl>]
//
// The configuration registers objects whose methods answer with canned
// replies, and names the events to record:
//   {"objects": [{"name": "x", "type": "t",
//                 "methods": {"m": [{"match": {"id": 1}, "reply": {...},
//                                    "status": 0, "delay_ms": 0,
//                                    "publish": {"event": .., "data": {..}}},
//                                   ...]}}],
//    "listen": ["pattern", ...]}
// The first case whose "match" members all equal the call's arguments
// answers (no case: status 0 without data). A case with "publish":
// {"event": .., "data": {..}} also sends that event as it answers, just
// before the reply (after its delay). Every call and recorded event
// is appended to the log (standard output without -l) as one JSON line:
//   {"type":"call","object":..,"method":..,"args":{..}}
//   {"type":"event","event":..,"data":{..}}
// Commands, one JSON object per line on standard input:
//   {"cmd":"send","event":..,"data":{..}}
//   {"cmd":"call","object":..,"method":..,"data":{..},"timeout":ms}
//       -> {"type":"reply","object":..,"method":..,"status":n,"data":{..}}
//   {"cmd":"subscribe","object":..}   (notifications are logged as "notify")
//   {"cmd":"notify","object":..,"kind":..,"data":{..}}
//   {"cmd":"exit"}
// When the objects are registered the log gets {"type":"ready"}.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bus.h"
#include "canned.h"
#include "log.h"
#include "loop.h"

namespace {

FILE *logf = stdout;
bus::Context ctx;

void record(const bus::Blob &line) {
  std::string s = bus::to_json(line);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), logf);
  std::fflush(logf);
}

using Case = bus::CannedCase;

struct PeerMethod {
  std::string name;
  std::vector<Case> cases;
};

struct PeerObject {
  bus::Object obj;
  std::vector<PeerMethod> methods;
};

std::list<PeerObject> objects;
// Deferred replies waiting for their delay.
struct Delayed {
  bus::Request req;
  const Case *c;
  loop::Timeout t;
};
std::list<std::unique_ptr<Delayed>> delayed;
loop::Timeout sweeper;

// The event a case announces as it answers.
void publish(const Case &k) {
  if (!k.publish.empty()) ctx.send_event(k.publish, k.publish_data);
}

int handle(bus::Context &c, bus::Request &req, const std::string &method, const bus::Blob &msg,
           const PeerObject &po) {
  bus::Blob line;
  line.add_string("type", "call");
  line.add_string("object", po.obj.name);
  line.add_string("method", method);
  line.add_table("args", msg);
  record(line);
  const PeerMethod *pm = nullptr;
  for (const PeerMethod &m : po.methods)
    if (m.name == method) pm = &m;
  if (pm == nullptr) return bus::STATUS_METHOD_NOT_FOUND;
  if (const Case *kp = bus::canned_pick(pm->cases, msg)) {
    const Case &k = *kp;
    if (k.delay_ms > 0) {
      c.defer(req);
      auto d = std::make_unique<Delayed>();
      d->req = req;
      d->c = &k;
      Delayed *dp = d.get();
      d->t.cb = [dp](loop::Timeout &) {
        publish(*dp->c);
        if (dp->c->has_reply) ctx.reply(dp->req, dp->c->reply);
        ctx.complete(dp->req, dp->c->status);
        dp->c = nullptr;  // done: freed by the sweeper
        if (!sweeper.pending()) sweeper.set(0);
      };
      d->t.set(k.delay_ms);
      delayed.push_back(std::move(d));
      return 0;
    }
    publish(k);
    if (k.has_reply) c.reply(req, k.reply);
    return k.status;
  }
  return bus::STATUS_OK;
}

bool load_config(const std::string &file, std::vector<std::string> &listen) {
  std::ifstream in(file);
  if (!in) {
    LOGERR("ubus-peer: cannot read %s", file.c_str());
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  bus::Blob cfg;
  if (!bus::from_json(ss.str(), cfg)) {
    LOGERR("ubus-peer: %s is not a JSON object", file.c_str());
    return false;
  }
  for (const bus::Attr &a : cfg) {
    if (a.name == "listen" && a.type == bus::ARRAY) {
      for (const bus::Attr &p : a.children())
        if (p.type == bus::STRING) listen.emplace_back(p.str());
    }
    if (a.name != "objects" || a.type != bus::ARRAY) continue;
    for (const bus::Attr &o : a.children()) {
      if (o.type != bus::TABLE) continue;
      PeerObject &po = objects.emplace_back();
      bus::Blob ob = o.blob();
      if (auto n = ob.find("name")) po.obj.name = n->str();
      if (auto t = ob.find("type")) po.obj.type = t->str();
      auto ms = ob.find("methods");
      if (!ms || ms->type != bus::TABLE) continue;
      for (const bus::Attr &m : ms->children()) {
        PeerMethod &pm = po.methods.emplace_back();
        pm.name = m.name;
        pm.cases = bus::canned_cases(m);
      }
    }
  }
  for (PeerObject &po : objects) {
    PeerObject *pp = &po;
    for (const PeerMethod &pm : po.methods) {
      po.obj.methods.push_back(bus::Method{
          pm.name, {}, [pp](bus::Context &c, bus::Request &r, const std::string &m, const bus::Blob &msg) {
            return handle(c, r, m, msg, *pp);
          }});
    }
  }
  return true;
}

uint32_t object_id(std::string_view name) {
  uint32_t id = 0;
  if (ctx.lookup_id(std::string(name), id) != bus::STATUS_OK) return 0;
  return id;
}

void command(const std::string &text) {
  bus::Blob cmd;
  if (!bus::from_json(text, cmd)) {
    LOGERR("ubus-peer: command is not a JSON object: %s", text.c_str());
    return;
  }
  auto str = [&](const char *n) {
    auto a = cmd.find(n);
    return a && a->type == bus::STRING ? std::string(a->str()) : std::string();
  };
  auto data = [&] {
    auto a = cmd.find("data");
    return a && a->type == bus::TABLE ? a->blob() : bus::Blob();
  };
  std::string what = str("cmd");
  if (what == "send") {
    ctx.send_event(str("event"), data());
  } else if (what == "call") {
    auto t = cmd.find("timeout");
    int timeout = t ? static_cast<int>(t->integer()) : 3000;
    bus::Blob reply;
    uint32_t id = object_id(str("object"));
    int st = id ? ctx.invoke(id, str("method"), data(), [&](const bus::Blob &r) { reply = r; }, timeout)
                : bus::STATUS_NOT_FOUND;
    bus::Blob line;
    line.add_string("type", "reply");
    line.add_string("object", str("object"));
    line.add_string("method", str("method"));
    line.add_int("status", st);
    line.add_table("data", reply);
    record(line);
  } else if (what == "subscribe") {
    uint32_t id = object_id(str("object"));
    std::string name = str("object");
    int st = id ? ctx.subscribe(
                      id,
                      [name](bus::Context &, uint32_t, const std::string &type, const bus::Blob &m) {
                        bus::Blob line;
                        line.add_string("type", "notify");
                        line.add_string("object", name);
                        line.add_string("kind", type);
                        line.add_table("data", m);
                        record(line);
                      },
                      [name](bus::Context &, uint32_t) {
                        bus::Blob line;
                        line.add_string("type", "gone");
                        line.add_string("object", name);
                        record(line);
                      })
                : bus::STATUS_NOT_FOUND;
    bus::Blob line;
    line.add_string("type", "subscribed");
    line.add_string("object", name);
    line.add_int("status", st);
    record(line);
  } else if (what == "notify") {
    for (PeerObject &po : objects)
      if (po.obj.name == str("object")) ctx.notify(po.obj, str("kind"), data());
  } else if (what == "exit") {
    loop::end();
  } else {
    LOGERR("ubus-peer: unknown command \"%s\"", what.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string socket, config, logfile;
  int opt;
  while ((opt = getopt(argc, argv, "s:c:l:")) != -1) {
    switch (opt) {
      case 's': socket = optarg; break;
      case 'c': config = optarg; break;
      case 'l': logfile = optarg; break;
      default:
        std::fprintf(stderr, "Usage: %s [-s <socket>] -c <config.json> [-l <log.jsonl>]\n", argv[0]);
        return 1;
    }
  }
  log_init(LOG_OUTPUT_ENV, "ubus-peer");
  if (!logfile.empty()) {
    logf = std::fopen(logfile.c_str(), "a");
    if (!logf) {
      LOGERR("ubus-peer: cannot open %s", logfile.c_str());
      return 1;
    }
  }
  std::vector<std::string> listen;
  if (!config.empty() && !load_config(config, listen)) return 1;
  loop::init();
  if (ctx.connect(socket) != bus::STATUS_OK) {
    LOGERR("ubus-peer: cannot connect to the bus");
    return 1;
  }
  ctx.on_disconnect = [](bus::Context &) { loop::end(); };
  for (PeerObject &po : objects) {
    int st = ctx.add_object(po.obj);
    if (st != bus::STATUS_OK) {
      LOGERR("ubus-peer: cannot add object \"%s\": %s", po.obj.name.c_str(), bus::strerror(st));
      return 1;
    }
  }
  for (const std::string &p : listen) {
    ctx.register_event_handler(p, [](bus::Context &, const std::string &ev, const bus::Blob &m) {
      bus::Blob line;
      line.add_string("type", "event");
      line.add_string("event", ev);
      line.add_table("data", m);
      record(line);
    });
  }
  sweeper.cb = [](loop::Timeout &) { delayed.remove_if([](auto &d) { return d->c == nullptr; }); };

  // Commands from standard input, one per line.
  std::string inbuf;
  loop::Fd in;
  in.fd = 0;
  in.cb = [&](loop::Fd &f, unsigned) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) {
        inbuf.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) f.remove();  // no more commands; keep serving
      break;
    }
    size_t nl;
    while ((nl = inbuf.find('\n')) != std::string::npos) {
      std::string line = inbuf.substr(0, nl);
      inbuf.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") != std::string::npos) command(line);
    }
  };
  in.add(loop::READ);
  bus::Blob ready;
  ready.add_string("type", "ready");
  record(ready);
  loop::run();
  in.remove();
  delayed.clear();
  ctx.disconnect();
  loop::done();
  return 0;
}
