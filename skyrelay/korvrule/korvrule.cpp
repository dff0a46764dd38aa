#include "korvrule.h"

#include <cstdio>
#include <list>
#include <regex>
#include <vector>

#include "json_read.h"
#include "log.h"
#include "root.h"
#include "skyrelay.h"
#include "ucix.h"
#include "ubus_skyrelay.h"

namespace skyrelay {

namespace {

struct RegisteredEvent {
  std::string name;
  std::string last_payload;
};
std::vector<RegisteredEvent> register_events;

struct CapturedEvent {
  std::string name;
  std::string payload;
};
std::vector<CapturedEvent> proc_events;
unsigned dropped_events = 0;

bool valid_serial(const std::string &s) { return std::regex_match(s, std::regex("[0-9A-Z]{12}")); }
bool valid_word(const std::string &s) { return std::regex_match(s, std::regex("[a-z0-9_]+")); }

// Writes one recipe and appends its package lines; false when the names
// cannot safely become a path.
bool write_recipe(std::string &pkg, const std::string &object, const std::string &event) {
  size_t dot = object.find('.');
  std::string serial = dot == std::string::npos ? object : object.substr(0, dot);
  std::string word = dot == std::string::npos ? object : object.substr(dot + 1);
  if (!valid_serial(serial) || (dot != std::string::npos && !valid_word(word)) || !valid_word(event)) {
    LOGERR("recipe for %s.%s skipped: not a connector name", object.c_str(), event.c_str());
    return false;
  }
  json recipe;
  recipe["time"] = {{"event_period", 10}, {"execution_interval", 1}};
  recipe["if"] = json::array({json{{"event", object + "." + event}, {"match", json::object()}}});
  recipe["then"] = json::array({json{{"object", ""}, {"method", ""}, {"args", json::object()}}});
  std::string path = std::string(kRecipesDir) + "/recipe_" + word + "_" + event + ".json";
  if (!write_file(path, to_text(recipe, 1))) {
    LOGERR("cannot write %s", path.c_str());
    return false;
  }
  pkg += "config rule\n\toption recipe " + path + "\n";
  return true;
}

void ruleng_event_json_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  std::string payload = bus::to_json(msg);
  ch.update = true;
  int pc = find_pc(event);
  if (pc >= 0) {
    LOGINFO("connector type: %s\n", ch.pcs[static_cast<size_t>(pc)].name.c_str());
    if (event.find("close_authorization") != std::string::npos) ch.pcs[static_cast<size_t>(pc)].auth_pending = false;
  } else {
    LOGINFO("type not found\n");
  }
  RegisteredEvent *reg = nullptr;
  for (RegisteredEvent &r : register_events)
    if (r.name == event) reg = &r;
  if (!reg) {
    LOGINFO("Event not found");
    return;
  }
  reg->last_payload = payload;
  if (proc_events.size() >= kMaxRuleEvents) {
    ++dropped_events;
    LOGWARN("rule event %s dropped: %u events waiting already (%u dropped)", event.c_str(),
            static_cast<unsigned>(kMaxRuleEvents), dropped_events);
    return;
  }
  proc_events.push_back({event, payload});
}

}  // namespace

void gen_korvrule_files() {
  std::string pkg;
  const ChargingPoint &cp = charging_point_info;
  write_recipe(pkg, cp.serial, "notice");
  for (int l = 0; l < cp.lc_count; ++l) {
    const LogicalConnector &lc = cp.lcs[static_cast<size_t>(l)];
    write_recipe(pkg, lc.name, "fsm");
    for (int p = 0; p < lc.pc_count; ++p) {
      const std::string &pc = lc.pcs[static_cast<size_t>(p)];
      LOGINFO("GEN RECIPES FOR %s\n", pc.c_str());
      for (const char *ev : {"open_authorization", "close_authorization", "warning", "notice"})
        write_recipe(pkg, pc, ev);
    }
  }
  // The package is replaced whole, never left half written.
  if (!write_file("/etc/config/korvrule-rules", pkg)) LOGERR("ERROR");
}

int ruleng_bus_register_events() {
  register_events.clear();
  ucix_context *uci = ucix_init("korvrule-rules");
  if (!uci) {
    std::printf("DEBUG: %s(): \"failed to load uci\"\n", "ruleng_process_json");
    return 0;
  }
  // The valid rules, the last read first.
  std::list<json> rules;
  for (int n = 0;; ++n) {
    std::string section = "@rule[" + std::to_string(n) + "]";
    std::string path, type;
    // Without an option the read gives the section's type: none past the last.
    if (ucix_get_option_string(uci, "korvrule-rules", section.c_str(), nullptr, type) != 0) break;
    if (ucix_get_option_string(uci, "korvrule-rules", section.c_str(), "recipe", path) != 0) continue;
    std::string text = read_file(path);
    json r = json_depth_ok(text) ? json::parse(text, nullptr, false) : json();
    if (r.is_discarded() || !r.is_object()) continue;
    if (!r.contains("if") || !r["if"].is_array()) {
      std::fprintf(stderr, "ERROR: %s(): \"Invalid JSON recipe at 'if' key!\\n\"\n", "ruleng_process_json");
      continue;
    }
    if (!r.contains("then") || !r["then"].is_array()) {
      std::fprintf(stderr, "ERROR: %s(): \"Invalid JSON recipe at 'then' key!\\n\"\n", "ruleng_process_json");
      continue;
    }
    rules.push_front(std::move(r));
  }
  ucix_cleanup(uci);
  for (const json &r : rules) {
    for (const json &cond : r["if"]) {
      if (!cond.is_object() || !cond.contains("event") || !cond["event"].is_string()) continue;
      std::string ev = cond["event"].get<std::string>();
      std::printf("INFO: %s(): \"Register ubus event[%s]\"\n", "ruleng_bus_register_events", ev.c_str());
      if (register_events.size() >= kMaxRuleEvents) {
        LOGWARN("rule event %s not subscribed: %u events already", ev.c_str(), static_cast<unsigned>(kMaxRuleEvents));
        continue;
      }
      if (ubus().register_event_handler(ev, ruleng_event_json_cb) < 0) {
        std::fprintf(stderr, "ERROR: %s(): \"failed to register event handler\"\n", "ruleng_bus_register_events");
        return static_cast<int>(register_events.size());
      }
      register_events.push_back({ev, {}});
    }
  }
  return static_cast<int>(register_events.size());
}

void add_events_to_sample_msg(json &values) {
  for (const CapturedEvent &e : proc_events) {
    size_t dot = e.name.find('.');
    std::string key = dot == std::string::npos ? e.name : e.name.substr(dot + 1);
    json payload = json_depth_ok(e.payload) ? json::parse(e.payload, nullptr, false) : json(json::value_t::discarded);
    if (payload.is_discarded()) continue;
    json entry;
    entry[key] = std::move(payload);
    LOGINFO("%s", to_text(entry).c_str());
    values["events"].push_back(std::move(entry));
  }
  proc_events.clear();
  for (RegisteredEvent &r : register_events) r.last_payload.clear();
}

}  // namespace skyrelay
