// The handlers of the central system's good replies: registration, the
// authorization cache, transaction ids and the signals to the charge-point
// machines. Each returns 1: the next message may go.
#include <cstring>
#include <ctime>

#include "authorization.h"
#include "chargingpoint.h"
#include "heartbeat_interval.h"
#include "log.h"
#include "onliner.h"
#include "restore.h"
#include "soap_internal.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"

namespace {

// Turns a parsed reply into local state. A handler gets the call's soap_async and the response
// object, and relies on what the request builder left in a.io: pending_idtag, logicalconnector and
// fsm_index, since the reply itself names neither tag nor connector. The authorize, start and stop
// handlers pass their idTagInfo through take_idtaginfo, which caches the tag and returns the
// status, and then signal the machine or update the stored transaction. lc_of gives the
// connector's index from 0, while the uci calls number connectors from 1, hence their lc + 1.
constexpr time_t kDefaultExpiry = 2145916799;  // 2037-12-31 23:59:59 UTC

// Negative when the name matches no connector of the point; callers test for that before they use
// lc + 1, or they would address connector 0.
int lc_of(const soap_async &a) { return cp_lc_index_by_name(a.cp, a.io->logicalconnector.c_str()); }

bool online(const soap_async &a) { return uci_chargingpoint_rt_common_online_get(cp_uci_rt(a.cp)); }

void set_rejected_reason(const soap_async &a, const char *reason) {
  int lc = lc_of(a);
  if (lc >= 0) uci_chargingpoint_rt_connector_rejected_reason_set(cp_uci_rt(a.cp), lc + 1, reason);
}

// The idTagInfo of a reply into the authorization cache; its status (a
// reply without one counts as Invalid).
int take_idtaginfo(soap_async &a, const cs__IdTagInfo *info) {
  // A null info gives Invalid, 3, which passes the 0 to 4 test below, so the tag is still cached,
  // with that status and the default expiry.
  int st = info ? static_cast<int>(info->status) : cs__AuthorizationStatus__Invalid;
  LOGINFO("status %d", st);
  time_t expiry = kDefaultExpiry;
  if (info && info->expiryDate) {
    expiry = *info->expiryDate;
    char b[32];
    LOGINFO("expiry date %s", ctime_r(&expiry, b));
  } else {
    LOGINFO("ExpiryDate: NULL -> default inf date: 31-12-2037 23:59:59");
  }
  const std::string *parent = info ? info->parentIdTag : nullptr;
  if (parent) LOGINFO("parentIdTag %s", parent->c_str());
  std::string idtag = a.io->pending_idtag;
  // The swap works on a copy: pending_idtag keeps the form that was sent, and the cache gets the
  // swapped one.
  if (uci_talvend_internal_swap_uid_get()) swap_uid(idtag);
  // A tag or parent that is too long skips the cache but not the answer: the caller still acts on
  // the status.
  if (idtag_too_long(idtag) || (parent && idtag_too_long(*parent))) {
    LOGERR("idTag longer than %d characters: not cached", static_cast<int>(kIdTagMax));
    return st;
  }
  if (st >= 0 && st <= 4) {
    whitelist_insert(cp_cached_whitelist(a.cp), idtag.c_str(), parent ? parent->c_str() : nullptr, expiry,
                     whitelist_status_from_ocpp(st));
    authorization_save_cached_if_changed(a.cp);
  }
  return st;
}

}  // namespace

// Works in a fixed order: heartbeat interval, clock check, registration state, and last
// queue_boot_answer, which a triggered answer skips when the point was already accepted.
int boot_notification_cb(soap_async &a, void *resp) {
  auto *r = static_cast<cs__BootNotificationResponse *>(resp);
  int cp = a.cp;
#if TALVEND_OCPP == 15
  const int interval = r->heartbeatInterval;
#else
  const int interval = r->interval;
#endif
  LOGINFO("bootNotification interval %d", interval);
  // Only an accepted answer gives the heartbeat interval; the others' is
  // the wait before the next BootNotification.
  if (r->status == cs__RegistrationStatus__Accepted && interval > 0)
    uci_talvend_internal_heartbeat_interval_set(static_cast<uint16_t>(interval & 0xffff));
  ws_clock_check(r->currentTime, 20);
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  // The flag is cleared as soon as it is seen, so it covers this one answer.
  if (uci_chargingpoint_rt_common_triggered_bootnotification_get(rt)) {
    uci_chargingpoint_rt_common_triggered_bootnotification_set(rt, false);
    // Asked by the central system of an accepted point: the registration
    // stays as it is. Before acceptance it is the registration's answer
    // like any other.
    if (queue_registration_accepted(cp)) {
      LOGINFO("triggered bootnotification response");
      return 1;
    }
    LOGINFO("triggered bootnotification response: the point's registration answer");
  }
  uci_chargingpoint_ctx *cfg = cp_uci(cp);
  bool registered = uci_chargingpoint_common_already_registered_get(cfg);
  LOGINFO("already registered %d", registered ? 1 : 0);
  if (registered) {
    // An already registered point restarts its deferred status timer; the cancel drops a wait
    // still running from an earlier answer.
    loop::Timeout &t = cp_deferred_status_timer(cp);
    t.cb = deferred_status_on_boot_cb;
    t.cancel();
    LOGINFO("deferred_status_on_boot %d", cp);
    t.set(100);
    if (r->status == cs__RegistrationStatus__Rejected) {
      LOGINFO("todo: peticion de baja...");
      uci_chargingpoint_common_already_registered_set(cfg, false);
    }
  } else if (r->status == cs__RegistrationStatus__Accepted) {
    uci_chargingpoint_common_already_registered_set(cfg, true);
    uci_chargingpoint_commit(cfg);
    set_all_rkh_states_of_chargingpoint(cp, 100);
  } else if (r->status == cs__RegistrationStatus__Rejected) {
    LOGINFO("bootNotification rejected! %s", a.io->chargeBoxId.c_str());
  }
  // The queue opens to the point's requests, or retries after the interval.
  registration answer = r->status == cs__RegistrationStatus__Accepted ? registration::accepted : registration::rejected;
#if TALVEND_OCPP != 15
  if (r->status == cs__RegistrationStatus__Pending) answer = registration::pending;  // no Pending in 1.5
#endif
  // An interval of zero or less is handed over as 0. A status that is neither accepted nor, in
  // 1.6, pending has become rejected by here.
  queue_boot_answer(cp, answer, interval > 0 ? (interval & 0xffff) : 0);
  return 1;
}

int status_notification_cb(soap_async &, void *) { return 1; }
int metervalues_cb(soap_async &, void *) { return 1; }
int fw_status_notification_cb(soap_async &, void *) { return 1; }
int diag_status_notification_cb(soap_async &, void *) { return 1; }
int data_transfer_cb(soap_async &, void *) { return 1; }

int heartbeat_cb(soap_async &, void *resp) {
  ws_clock_check(static_cast<cs__HeartbeatResponse *>(resp)->currentTime, 40);
  return 1;
}

// A refusal by the central system is final. An acceptance is checked again locally, by the
// machine's state: against a reservation in auth_plugin, with check_local_plugout_authorization in
// auth_plugout. In another state, or without a known connector, no signal is posted.
int authorize_cb(soap_async &a, void *resp) {
  auto *r = static_cast<cs__AuthorizeResponse *>(resp);
  int st = take_idtaginfo(a, r->idTagInfo);
  int fsm = a.io->fsm_index;
  if (st != cs__AuthorizationStatus__Accepted) {
    ws_post_signal(fsm, "REJECTED");
    return 1;
  }
  const char *state = ws_machine_state(fsm);
  int lc = lc_of(a);
  const std::string &idtag = a.io->pending_idtag;
  if (state && std::strcmp(state, "auth_plugin") == 0 && lc >= 0) {
    int rid = uci_chargingpoint_connector_reservation_id_get(cp_uci(a.cp), lc + 1);
    // Without a reservation c stays 0 and the tag is accepted at once; the family check runs for a
    // nonzero reservation id.
    int c = 0;
    if (rid != 0) {
      LOGINFO("rid %d", rid);
      c = check_reserved_family_authorization(a.cp, lc, idtag.c_str());
    }
    if (c == 0) {
      uci_chargingpoint_connector_session_uid_set(cp_uci(a.cp), lc + 1, idtag.c_str());
      set_rejected_reason(a, "none");
      ws_post_signal(fsm, "ACCEPTED");
    } else if (c == 1 || c == 2 || c == 4) {
      set_rejected_reason(a, "blocked_tag");
      ws_post_signal(fsm, "BLACKLISTED");
    } else if (c == 3 || c == -127) {
      set_rejected_reason(a, "inactive_tag");
      ws_post_signal(fsm, "REJECTED");
    }
  } else if (state && std::strcmp(state, "auth_plugout") == 0 && lc >= 0) {
    int c = check_local_plugout_authorization(a.cp, lc + 1, idtag.c_str());
    if (c == 0) {
      LOGINFO("whitelist acepted!");
      set_rejected_reason(a, "none");
      ws_post_signal(fsm, "ACCEPTED");
    } else if (c == 1 || c == 2 || c == 4) {
      LOGINFO("whitelist blacklisted!");
      set_rejected_reason(a, "blocked_tag");
      ws_post_signal(fsm, "BLACKLISTED");
    } else {
      LOGINFO("whitelist expired/non exist!");
      set_rejected_reason(a, "inactive_tag");
      ws_post_signal(fsm, "REJECTED");
    }
  } else {
    LOGINFO("Authorize response at unknown state!");
  }
  return 1;
}

int start_transaction_cb(soap_async &a, void *resp) {
  auto *r = static_cast<cs__StartTransactionResponse *>(resp);
  const int64_t started = ws_in_flight_start_time(a.cp);
  int st = take_idtaginfo(a, r->idTagInfo);
  int lc = lc_of(a);
  uci_chargingpoint_ctx *cfg = cp_uci(a.cp);
  // The tag is cached by now, but without a connector there is nowhere to store the transaction
  // id.
  if (lc < 0) return 1;
  LOGINFO("transactionId %d", r->transactionId);
  // Stored so that record_tid can fill it into later meter and stop records that carry 0.
  uci_chargingpoint_connector_transaction_id_set(cfg, lc + 1, r->transactionId);
  uci_chargingpoint_commit(cfg);
  // The idTag as the session holds it (it went out swapped under swap_uid).
  std::string idtag = a.io->pending_idtag;
  // rfind with position 0 is a prefix test: a tag that starts with PAY is kept as it is.
  if (idtag.rfind("PAY", 0) != 0 && uci_talvend_internal_swap_uid_get()) swap_uid(idtag);
  ws_start_answered(a.cp, lc, idtag, st, started);
  return 1;
}

int stop_transaction_cb(soap_async &a, void *resp) {
  auto *r = static_cast<cs__StopTransactionResponse *>(resp);
  int fsm = a.io->fsm_index;
  if (!r->idTagInfo) {
    LOGINFO("stopTransaction response idTagInfo NULL!! -> Rejected?!");
    if (online(a)) ws_post_signal(fsm, "REJECTED");
    return 1;
  }
  int st = take_idtaginfo(a, r->idTagInfo);
  int lc = lc_of(a);
  // Offline, the machine gets no signal, but the cache and the stored transaction id are still
  // updated.
  if (online(a)) {
    if (st == cs__AuthorizationStatus__Accepted) {
      if (lc >= 0)
        uci_chargingpoint_connector_session_uid_set(cp_uci(a.cp), lc + 1, a.io->pending_idtag.c_str());
      ws_post_signal(fsm, "ACCEPTED");
    } else {
      ws_post_signal(fsm, "REJECTED");
    }
  }
  LOGINFO("clean transactionId");
  if (lc >= 0) {
    // 0 stands for no transaction. The id is cleared whether the tag was accepted or not.
    uci_chargingpoint_connector_transaction_id_set(cp_uci(a.cp), lc + 1, 0);
    uci_chargingpoint_commit(cp_uci(a.cp));
  }
  return 1;
}
