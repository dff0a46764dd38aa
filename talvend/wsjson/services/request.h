// What the handlers of this folder share: the checks every central-system
// request starts with, and reading its members.
#pragma once

#include <rapidjson/document.h>

#include <string>

#include "chargingpoint.h"
#include "log.h"
#include "wsjson.h"

// Validates the payload against the action's schema (invalid_log logged on
// failure), logs "INCOMING: <incoming>", finds the connection's charging
// point ("Wrong chargeboxId" when it has none) and parses the payload into
// d. The point's index, or -1 when the request is to be left unanswered.
inline int ws_request_begin(const std::string &payload, const ubox_io &io, const char *action,
                            const char *invalid_log, const char *incoming, rapidjson::Document &d) {
  if (!ws_validate(payload, action, false)) {
    LOGERR("%s", invalid_log);
    return -1;
  }
  LOGDEBUG("INCOMING: %s", incoming);
  if (io.cp < 0 || io.cp >= kChargingPoints || cp_serial(io.cp).empty()) {
    LOGERR("Wrong chargeboxId");
    return -1;
  }
  d.Parse(payload.c_str(), payload.size());
  return d.HasParseError() || !d.IsObject() ? -1 : io.cp;
}

// A text member of an object, "" when absent or not a text.
inline std::string ws_member_text(const rapidjson::Value &o, const char *k) {
  if (!o.IsObject()) return "";
  auto it = o.FindMember(k);
  return it != o.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                                      : "";
}
