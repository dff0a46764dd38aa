// Local authorization: whether an idTag may start or stop a session or use a
// reserved connector, decided from the charging point's local list, its
// authorization cache and the connector's reservation list. Every check
// saves each list it consulted when that list changed.
#pragma once

#include <cstddef>
#include <string>

// Results besides the list statuses 0 to 3.
enum : int {
  AUTH_REFUSED_BY_CACHE = 4,
};

// The two-character groups of an even-length idTag in reverse order
// ("A1B2C3D4" -> "D4C3B2A1"); an empty or odd-length idTag is left as it is.
void swap_uid(std::string &idtag);

// The most characters an idTag of OCPP can have.
inline constexpr size_t kIdTagMax = 20;
// Why an idTag cannot be sent to the central system, as the reason word of
// the authorization events: "idtag_too_long" (more than kIdTagMax
// characters) or "idtag_invalid" (empty, or not UTF-8 text); nullptr when
// it can be sent.
const char *idtag_unsendable(const std::string &idtag);
// The number of characters of UTF-8 text; -1 when it is not UTF-8.
long utf8_length(const std::string &text);
// The length the idTag rules count: characters, or bytes when the text is
// not UTF-8.
size_t idtag_length(const std::string &text);
// Whether an idTag the central system sent is longer than an idTag may be:
// more than kIdTagMax characters (bytes when it is not UTF-8 text). The
// one length rule of every idTag and parentIdTag it sends.
bool idtag_too_long(const std::string &idtag);
// Why the card or start uid `uid` cannot become an idTag, checked on the
// form the central system would get ("PAY" uids as they are, others
// byte-swapped when `swap` is set), with a warning that names the uid and
// says why; nullptr (and no log) when it can. Every way a uid comes in to
// be authorized asks this before anything is sent or shown.
const char *uid_refused_as_idtag(const std::string &uid, bool swap);

// 0 accepted; 1 or 2 the local list's status; 3 expired in the cache; 4 in
// the cache with status 1 or 2; -127 not decided locally.
int check_local_plugin_authorization(int cp, const char *idtag);
// 0 when stop_idtag may end the session of package connector pkg_connector
// (1 to 3); else 1 or 2 from the local list, 4 when the cache refuses, or
// the cache's family result.
int check_local_plugout_authorization(int cp, int pkg_connector, const char *stop_idtag);
// 0, 1 or 2: the idTag's status in the connector's reservation list; -127
// for anything else.
int check_reserved_authorization(int cp, int lc, const char *idtag);
// The family result of idtag against the reservation's owner when the local
// list or the cache accepts it; 1 or 2 when the local list refuses; 4 when
// the cache refuses with 1 or 2; else the cache's status.
int check_reserved_family_authorization(int cp, int lc, const char *idtag);

// Saves the lists of a charging point when they changed ("remote.dot",
// "cached.dot", and "reserved_<lc>.dot" for lc >= 0).
void authorization_save_remote_if_changed(int cp);
void authorization_save_cached_if_changed(int cp);
void authorization_save_reserved_if_changed(int cp, int lc);

// A reservation is one record: the logical connector's reservation list
// ("reserved_<lc>.dot") and its reservation_id in the point's package,
// changed and stored together by the calls below.
// True when logical connector lc holds reservation `id` (any when 0) and its
// list holds an entry whose expiry lies ahead.
bool reservation_live(int cp, int lc, int id = 0);
// Ends the reservation of logical connector lc: the list emptied and saved,
// reservation_id 0, the package committed.
void reservation_clear(int cp, int lc);
// Brings the record of logical connector lc to one piece at start: a list
// without an id, an id without a live list, are ended together.
void reservation_settle(int cp, int lc);
