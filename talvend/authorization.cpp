#include "authorization.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "chargingpoint.h"
#include "log.h"
#include "uci_chargingpoint.h"
#include "util.h"
#include "whitelist.h"

void swap_uid(std::string &idtag) {
  size_t n = idtag.size();
  if (n == 0 || n % 2 != 0) {
    LOGDEBUG("%s error %d", "swap_uid", static_cast<int>(n));
    return;
  }
  std::string out;
  out.reserve(n);
  for (size_t i = n; i >= 2; i -= 2) out.append(idtag, i - 2, 2);
  idtag = std::move(out);
}

long utf8_length(const std::string &text) {
  std::vector<uint32_t> points;
  return utf8_decode(text, points) ? static_cast<long>(points.size()) : -1;
}

size_t idtag_length(const std::string &text) {
  const long n = utf8_length(text);
  return n < 0 ? text.size() : static_cast<size_t>(n);
}

bool idtag_too_long(const std::string &idtag) { return idtag_length(idtag) > kIdTagMax; }

const char *idtag_unsendable(const std::string &idtag) {
  const long n = utf8_length(idtag);
  if (n <= 0) return "idtag_invalid";
  return static_cast<size_t>(n) > kIdTagMax ? "idtag_too_long" : nullptr;
}

const char *uid_refused_as_idtag(const std::string &uid, bool swap) {
  std::string sent = uid;
  if (swap && uid.rfind("PAY", 0) != 0) swap_uid(sent);
  const char *why = idtag_unsendable(sent);
  if (!why) return nullptr;
  const long n = utf8_length(sent);
  if (n < 0)
    LOGWARN("card %s refused: its uid is not text an idTag can carry", uid.c_str());
  else if (n == 0)
    LOGWARN("card refused: its uid is empty");
  else
    LOGWARN("card %s refused: its uid has %ld characters, an idTag at most %d", uid.c_str(), n,
            static_cast<int>(kIdTagMax));
  return why;
}

namespace {

void save_if_changed(whitelist *list, int cp, const char *file) {
  if (whitelist_is_dirty(list)) whitelist_save(list, cp_serial(cp).c_str(), file);
}

}  // namespace

void authorization_save_remote_if_changed(int cp) {
  save_if_changed(cp_remote_whitelist(cp), cp, "remote.dot");
}

void authorization_save_cached_if_changed(int cp) {
  save_if_changed(cp_cached_whitelist(cp), cp, "cached.dot");
}

void authorization_save_reserved_if_changed(int cp, int lc) {
  std::string file = "reserved_" + std::to_string(lc) + ".dot";
  save_if_changed(cp_lc_reserved_whitelist(cp, lc), cp, file.c_str());
}

bool reservation_live(int cp, int lc, int id) {
  const int rid = uci_chargingpoint_connector_reservation_id_get(cp_uci(cp), lc + 1);
  if (rid == 0 || (id != 0 && rid != id)) return false;
  const whitelist *list = cp_lc_reserved_whitelist(cp, lc);
  return whitelist_count(list) > 1 && whitelist_latest_expiry(list) > time(nullptr);
}

void reservation_clear(int cp, int lc) {
  whitelist *list = cp_lc_reserved_whitelist(cp, lc);
  const int rid = uci_chargingpoint_connector_reservation_id_get(cp_uci(cp), lc + 1);
  LOGINFO("reservation %d of lc %d ends", rid, lc);
  whitelist_clear(list);
  whitelist_init(list);
  whitelist_save(list, cp_serial(cp).c_str(), ("reserved_" + std::to_string(lc) + ".dot").c_str());
  uci_chargingpoint_connector_reservation_id_set(cp_uci(cp), lc + 1, 0);
  uci_chargingpoint_commit(cp_uci(cp));
}

void reservation_settle(int cp, int lc) {
  const bool held = uci_chargingpoint_connector_reservation_id_get(cp_uci(cp), lc + 1) != 0 ||
                    whitelist_count(cp_lc_reserved_whitelist(cp, lc)) > 1;
  if (held && !reservation_live(cp, lc)) reservation_clear(cp, lc);
}

int check_local_plugin_authorization(int cp, const char *idtag) {
  int status = whitelist_status(cp_remote_whitelist(cp), idtag);
  LOGDEBUG("local auth plugin on remote list: whitelist status %d", status);
  authorization_save_remote_if_changed(cp);
  if (status == WHITELIST_ACCEPTED || status == WHITELIST_BLOCKED ||
      status == WHITELIST_BLACKLISTED)
    return status;
  status = whitelist_status(cp_cached_whitelist(cp), idtag);
  LOGDEBUG("local auth plugin on cached list: whitelist status %d", status);
  authorization_save_cached_if_changed(cp);
  switch (status) {
    case WHITELIST_ACCEPTED:
      return 0;
    case WHITELIST_EXPIRED:
      return WHITELIST_EXPIRED;
    case WHITELIST_BLOCKED:
    case WHITELIST_BLACKLISTED:
      return AUTH_REFUSED_BY_CACHE;
    default:
      return WHITELIST_NOT_FOUND;
  }
}

int check_local_plugout_authorization(int cp, int pkg_connector, const char *stop_idtag) {
  const char *session = uci_chargingpoint_connector_session_uid_get(cp_uci(cp), pkg_connector);
  std::string session_uid = session ? session : "";
  std::string stop = stop_idtag ? stop_idtag : "";
  LOGDEBUG("session uid %s stop uid %s", session_uid.c_str(), stop.c_str());
  // An empty idTag is an unknown card, never the session's own: it goes on
  // to the lists, which do not hold it.
  if (!stop.empty() && session_uid == stop) return 0;
  std::string swapped = session_uid;
  swap_uid(swapped);
  LOGDEBUG("swaped session uid %s stop uid %s", swapped.c_str(), stop.c_str());
  if (!stop.empty() && swapped == stop) return 0;

  int result = whitelist_family_status(cp_remote_whitelist(cp), session_uid.c_str(), stop_idtag);
  LOGDEBUG("remote list: family whitelist status %s %s %d", session_uid.c_str(), stop.c_str(),
           result);
  authorization_save_remote_if_changed(cp);
  if (result == 0 || result == WHITELIST_BLOCKED || result == WHITELIST_BLACKLISTED) return result;

  result = whitelist_family_status(cp_cached_whitelist(cp), session_uid.c_str(), stop_idtag);
  LOGDEBUG("cached list: family whitelist status %s %s %d", session_uid.c_str(), stop.c_str(),
           result);
  authorization_save_cached_if_changed(cp);
  if (result == WHITELIST_BLOCKED || result == WHITELIST_BLACKLISTED) return AUTH_REFUSED_BY_CACHE;
  return result;
}

int check_reserved_authorization(int cp, int lc, const char *idtag) {
  int status = whitelist_status(cp_lc_reserved_whitelist(cp, lc), idtag);
  LOGDEBUG("reserved whitelist status %d", status);
  authorization_save_reserved_if_changed(cp, lc);
  if (status == WHITELIST_ACCEPTED || status == WHITELIST_BLOCKED ||
      status == WHITELIST_BLACKLISTED)
    return status;
  return WHITELIST_NOT_FOUND;
}

int check_reserved_family_authorization(int cp, int lc, const char *idtag) {
  const char *first = whitelist_first_tag(cp_lc_reserved_whitelist(cp, lc));
  std::string owner = first ? first : "";
  const char *tag = idtag ? idtag : "";

  whitelist *remote = cp_remote_whitelist(cp);
  int status = whitelist_status(remote, idtag);
  LOGDEBUG("remote list: whitelist status %s %d", tag, status);
  if (status == WHITELIST_ACCEPTED) {
    int result = whitelist_family_status(remote, first ? owner.c_str() : nullptr, idtag);
    LOGDEBUG("remote list: family whitelist status %s %s %d", owner.c_str(), tag, result);
    authorization_save_remote_if_changed(cp);
    return result;
  }
  authorization_save_remote_if_changed(cp);
  if (status == WHITELIST_BLOCKED || status == WHITELIST_BLACKLISTED) return status;

  whitelist *cached = cp_cached_whitelist(cp);
  status = whitelist_status(cached, idtag);
  LOGDEBUG("cached list: whitelist status %s %d", tag, status);
  if (status == WHITELIST_ACCEPTED) {
    int result = whitelist_family_status(cached, first ? owner.c_str() : nullptr, idtag);
    LOGDEBUG("cached list: family whitelist status %s %s %d", owner.c_str(), tag, result);
    authorization_save_cached_if_changed(cp);
    return result;
  }
  authorization_save_cached_if_changed(cp);
  if (status == WHITELIST_BLOCKED || status == WHITELIST_BLACKLISTED) return AUTH_REFUSED_BY_CACHE;
  return status;
}
