/*
 * Turns a list of scripted cases into structs and picks the one that answers a call, testing them
 * in list order, so a specific case must stand before a general one.
 */
#include "canned.h"

namespace bus {

std::vector<CannedCase> canned_cases(const Attr &list) {
  std::vector<CannedCase> out;
  for (const Attr &k : list.children()) {
    if (k.type != TABLE) continue;
    CannedCase c;
    for (const Attr &f : k.children()) {
      if (f.name == "match" && f.type == TABLE) c.match = f.blob();
      // Only a table counts as a reply: without one has_reply stays false, which tells "no data"
      // from an empty table.
      if (f.name == "reply" && f.type == TABLE) {
        c.reply = f.blob();
        c.has_reply = true;
      }
      if (f.name == "status") c.status = static_cast<int>(f.integer());
      if (f.name == "delay_ms") c.delay_ms = static_cast<int>(f.integer());
      if (f.name == "publish" && f.type == TABLE)
        for (const Attr &e : f.children()) {
          if (e.name == "event" && e.type == STRING) c.publish = e.str();
          if (e.name == "data" && e.type == TABLE) c.publish_data = e.blob();
        }
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool canned_matches(const Blob &match, const Blob &args) {
  // An empty match never enters this loop and so fits whatever arguments come, which makes it
  // usable as the last, catch-all case.
  for (const Attr &m : match) {
    bool found = false;
    for (const Attr &a : args)
      if (a.name == m.name && value_json(a) == value_json(m)) found = true;
    if (!found) return false;
  }
  return true;
}

const CannedCase *canned_pick(const std::vector<CannedCase> &cases, const Blob &args) {
  for (const CannedCase &c : cases)
    if (canned_matches(c.match, args)) return &c;
  return nullptr;
}

}  // namespace bus
