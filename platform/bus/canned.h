// Canned replies of a scripted bus object (the test peer ubus-peer and the
// stand-ins of the outside daemons): per method a list of cases, the first
// whose "match" members all equal the call's arguments answering.
//   [{"match": {"id": 1}, "reply": {...}, "status": 0, "delay_ms": 0,
//     "publish": {"event": "x.fsm", "data": {...}}}, ...]
// "publish" names an event that ubus-peer sends when the case answers (just
// before its reply), as a daemon announces what a call changed.
#pragma once

#include <string>
#include <vector>

#include "blob.h"

namespace bus {

struct CannedCase {
  Blob match;
  Blob reply;
  bool has_reply = false;
  int status = 0;
  int delay_ms = 0;
  std::string publish;  // event to send when the case answers ("" none)
  Blob publish_data;
};

// Reads the cases of one method (an array of tables; other members are
// skipped).
std::vector<CannedCase> canned_cases(const Attr &list);

// True when every member of match is in args with the same value.
bool canned_matches(const Blob &match, const Blob &args);

// The first case that matches the arguments, or nullptr.
const CannedCase *canned_pick(const std::vector<CannedCase> &cases, const Blob &args);

}  // namespace bus
