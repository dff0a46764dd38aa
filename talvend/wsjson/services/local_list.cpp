// The central system's requests on the local authorization list and the
// authorization cache: SendLocalList, GetLocalListVersion, ClearCache.
#include <rapidjson/document.h>

#include <cctype>
#include <cstring>

#include "authorization.h"
#include "chargingpoint.h"
#include "log.h"
#include "services.h"
#include "uci_talvend.h"
#include "whitelist.h"
#include "wsjson.h"

namespace {

// Used when an entry has no expiryDate or one that does not parse. The value lies below
// 2147483647, so it also fits a signed 32-bit time.
constexpr int64_t kDefaultExpiry = 2145916799;  // 2037-12-31 23:59:59 UTC
// Limits the entries of one request, not the size of the stored list: 50 entries pass, 51 are
// refused.
constexpr size_t kListMax = 50;

// The charging point of the connection, -1 (logged) when it has none.
int point_of(const ubox_io &io) {
  // The range test has to come first, because io.cp is the index for the calls after it. On -1 the
  // handlers in this file return without sending an answer.
  if (io.cp < 0 || io.cp >= kChargingPoints || cp_serial(io.cp).empty() || !cp_remote_whitelist(io.cp)) {
    LOGERR("Wrong chargeboxId");
    return -1;
  }
  return io.cp;
}

// Upper case, then byte-swapped when swap_uid is on.
std::string stored_tag(const char *text) {
  std::string t = text ? text : "";
  // toupper is undefined for negative values, which bytes above 0x7F give where char is signed,
  // hence the cast to unsigned char.
  for (char &c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (uci_talvend_internal_swap_uid_get()) swap_uid(t);
  return t;
}

// The list status of an OCPP authorization status; -1 removes the idTag.
int list_status(const char *s) {
  // The position in this table is the number handed to whitelist_insert, so the order must stay:
  // "Blocked" gives 1, "Expired" gives 3. The comparison is case-sensitive, and a null status ends
  // at -1 like an unlisted one.
  static const char *const names[] = {"Accepted", "Blocked", "ConcurrentTx", "Expired"};
  for (int i = 0; i < 4; ++i)
    if (s && std::strcmp(s, names[i]) == 0) return i;
  return -1;
}

const char *text_member(const rapidjson::Value &o, const char *k) {
  // FindMember asserts that it is called on an object, so a list entry that is a number or a text
  // has to be turned away here. The returned text belongs to the document and lives as long as it
  // does.
  if (!o.IsObject()) return nullptr;
  auto it = o.FindMember(k);
  return it != o.MemberEnd() && it->value.IsString() ? it->value.GetString() : nullptr;
}

void answer_status(ubox_io &io, const std::string &id, const char *action, const char *status) {
  // The status is put in unescaped, so it must be text that needs no JSON escaping; the callers
  // here pass literals.
  ws_send_callresult(io, id, action, std::string(R"({"status":")") + status + "\"}");
}

void method_send_local_list(const std::string &payload, ubox_io &io, const std::string &id) {
  if (!ws_validate(payload, "SendLocalList", false)) {
    LOGERR("Validation SendLocalList Tx failed");
    return;
  }
  LOGDEBUG("INCOMING: SendLocalList");
  int cp = point_of(io);
  if (cp < 0) return;
  rapidjson::Document d;
  d.Parse(payload.c_str(), payload.size());
  if (d.HasParseError() || !d.IsObject()) return;
  whitelist *list = cp_remote_whitelist(cp);
  const std::string &sn = cp_serial(cp);
  auto v = d.FindMember("listVersion");
  auto u = d.FindMember("updateType");
  // IsInt holds for integers that fit a signed 32-bit int, so a listVersion of 2147483648 is
  // answered Failed before the list is touched.
  if (v == d.MemberEnd() || !v->value.IsInt() || u == d.MemberEnd() || !u->value.IsString()) {
    LOGERR("send local list: listVersion beyond 32 bits");
    answer_status(io, id, "SendLocalList", "Failed");
    return;
  }
  int version = v->value.GetInt();
  bool full = std::strcmp(u->value.GetString(), "Full") == 0;
  // Static, because entries may refer to it for the rest of the handler. An absent list counts as
  // an empty one: a Full update then just clears, a differential one just moves the version.
  static const rapidjson::Value empty(rapidjson::kArrayType);
  auto it = d.FindMember("localAuthorizationList");
  const rapidjson::Value &entries = it != d.MemberEnd() && it->value.IsArray() ? it->value : empty;
  // More than the list takes at once: refused whole, the list unchanged.
  if (entries.Size() > kListMax) {
    LOGERR("send local list of %u entries, at most %zu", entries.Size(), kListMax);
    answer_status(io, id, "SendLocalList", "Failed");
    return;
  }
  // Equal versions pass: with 7 stored, 7 is applied again and 6 gets VersionMismatch. A Full
  // update skips the test and may therefore lower the version.
  if (!full && whitelist_list_version(list) > version) {
    LOGINFO("%s version mismatch", "method_send_local_list");
    answer_status(io, id, "SendLocalList", "VersionMismatch");
    return;
  }
  if (full) {
    // The old entries must go before the loop inserts the new ones, or tags left out of the
    // request would survive a Full update.
    whitelist_clear(list);
    whitelist_init(list);
    whitelist_save(list, sn.c_str(), "remote.dot");
  }
  whitelist_set_list_version(list, version);
  for (const auto &e : entries.GetArray()) {
    const char *tag = text_member(e, "idTag");
    // An unusable entry is skipped by itself; the entries after it are still applied.
    if (!tag || !*tag || idtag_too_long(tag)) continue;
    std::string idtag = stored_tag(tag);
    LOGDEBUG("idTag: %s", idtag.c_str());
    // Takes the place of an absent idTagInfo. It yields no status, so such an entry ends as a
    // removal of its tag.
    static const rapidjson::Value none(rapidjson::kObjectType);
    auto info_it = e.FindMember("idTagInfo");
    const rapidjson::Value &info = info_it != e.MemberEnd() && info_it->value.IsObject() ? info_it->value : none;
    const char *status = text_member(info, "status");
    LOGDEBUG("Status: %s", status ? status : "");
    int64_t expiry = kDefaultExpiry;
    const char *date = text_member(info, "expiryDate");
    time_t t = 0;
    if (date && ws_parse_datetime(date, &t) == 0) {
      expiry = t;
      LOGDEBUG("expiry date %s", date);
    } else {
      LOGDEBUG("error getting expiry date");
      LOGDEBUG("ExpiryDate: NULL -> default inf date: 31-12-2037 23:59:59");
    }
    const char *parent_text = text_member(info, "parentIdTag");
    std::string parent;
    if (parent_text && *parent_text) {
      // Converted like the idTag itself, so that parent and tag are held in the same form.
      parent = stored_tag(parent_text);
      LOGDEBUG("ParentTag: %s", parent.c_str());
    } else {
      LOGDEBUG("ParentTag: NULL");
    }
    // Removal depends on the status alone, not on the update type. After a Full update the list
    // starts empty, so a removal there matters just for a tag given earlier in the same request.
    int st = list_status(status);
    if (st < 0)
      whitelist_remove(list, idtag.c_str());
    else if (whitelist_insert(list, idtag.c_str(), parent.empty() ? nullptr : parent.c_str(), expiry, st) != 0)
      LOGERR("idTag %s not stored", idtag.c_str());
  }
  // One save after the loop covers the whole request instead of one per entry.
  if (whitelist_is_dirty(list)) whitelist_save(list, sn.c_str(), "remote.dot");
  answer_status(io, id, "SendLocalList", "Accepted");
}

void method_get_local_list_version(const std::string &, ubox_io &io, const std::string &id) {
  LOGDEBUG("INCOMING: GetLocalListVersion");
  int cp = point_of(io);
  if (cp < 0) return;
  // Reported as it stands when the local list is switched off.
  int version = -1;
  if (uci_talvend_internal_local_auth_list_enabled_get()) {
    whitelist *list = cp_remote_whitelist(cp);
    if (whitelist_list_version(list) >= 1) {
      LOGDEBUG("listVersion");
      version = whitelist_list_version(list);
    } else {
      LOGDEBUG("whitelist items");
      // With no stored version of at least 1, a number is derived from the item count: 5 items
      // give 4, while 1 or 0 items give 0.
      version = whitelist_count(list) > 0 ? whitelist_count(list) - 1 : 0;
    }
  }
  LOGDEBUG("listversion %d", version);
  ws_send_callresult(io, id, "GetLocalListVersion", "{\"listVersion\":" + std::to_string(version) + "}");
}

void method_clear_cache(const std::string &, ubox_io &io, const std::string &id) {
  LOGDEBUG("INCOMING: ClearCache");
  int cp = point_of(io);
  if (cp < 0) return;
  whitelist *cache = cp_cached_whitelist(cp);
  whitelist_clear(cache);
  whitelist_init(cache);
  // The emptied cache is written out too, otherwise cached.dot would still hold the old tags. The
  // list in remote.dot is not touched.
  whitelist_save(cache, cp_serial(cp).c_str(), "cached.dot");
  answer_status(io, id, "ClearCache", "Accepted");
}

}  // namespace

// The handlers have internal linkage, so they are reached through this registration; until it has
// run, the three actions have no handler from here.
void ws_local_list_services_register() {
  ws_register_request_handler("SendLocalList", method_send_local_list);
  ws_register_request_handler("GetLocalListVersion", method_get_local_list_version);
  ws_register_request_handler("ClearCache", method_clear_cache);
}
