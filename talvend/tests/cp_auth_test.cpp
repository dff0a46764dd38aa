// Authorization of a card on a free connector: the local lists, the four
// options, a reservation, "PAY" tags (sent to the central system online
// whatever the lists say, decided as a card's offline) and "00000000" tags
// and the byte swap, online and offline, seen in the state, the spools and
// the controller's open_authorization event.
#include <ctime>

#include "cp_scenario.h"

namespace {

using namespace cp_fsm;

// Where the card is known before it is presented. CACHE_EXPIRED puts it in the cache with an
// expiry ten seconds in the past, which the table expects to be treated like an unknown card.
enum list_kind { NONE, REMOTE, CACHE, CACHE_EXPIRED };
// Bits that are combined in a row's opts. DEFAULTS is 1 + 2 + 4, so both lists and the two local
// authorizations are on, while unknown ids and the byte swap are off.
enum opt : unsigned { LISTS = 1, OFFLINE_AUTH = 2, PREAUTH = 4, ALLOW_UNKNOWN = 8, SWAP = 16, DEFAULTS = 7 };

struct AuthCase {
  const char *tag;
  list_kind list;
  // The status stored with the card in its list. In the table 0 can be granted, while 1 and 2 in
  // the remote list give "blocked_tag".
  int status;
  bool online;
  unsigned opts;
  const char *reserved_for;  // the reservation's idTag, nullptr: none
  const char *state;          // where the machine ends
  const char *authorize;      // the idTag of a queued Authorize, "" none
  const char *reason;         // of the open_authorization, "" none
};

class Authorization : public CpScenario {};

// Each row sets up lists, options and link from scratch, presents the tag and follows the
// decision. For example A1B2C3D4 online with SWAP is in no list, so the machine waits in
// auth_plugin and the Authorize carries D4C3B2A1, the byte pairs in reverse order. PAY0001 with
// the same options goes out unchanged.
TEST_F(Authorization, DecisionTable) {
  const AuthCase cases[] = {
      {"CAFE0001", REMOTE, 0, false, DEFAULTS, nullptr, "wait_start_transaction", "", "notneeded"},
      {"CAFE0001", REMOTE, 0, true, DEFAULTS, nullptr, "wait_start_transaction", "", "notneeded"},
      {"CAFE0001", REMOTE, 0, true, LISTS | OFFLINE_AUTH, nullptr, "auth_plugin", "CAFE0001", ""},
      {"CAFE0001", REMOTE, 0, false, LISTS | PREAUTH, nullptr, "ready", "", "unauthorized_tag"},
      {"CAFE0001", REMOTE, 1, false, DEFAULTS, nullptr, "ready", "", "blocked_tag"},
      {"CAFE0001", REMOTE, 2, true, DEFAULTS, nullptr, "ready", "", "blocked_tag"},
      {"CAFE0001", CACHE, 1, true, DEFAULTS, nullptr, "auth_plugin", "CAFE0001", ""},
      {"CAFE0001", CACHE, 1, false, DEFAULTS, nullptr, "ready", "", "blocked_tag"},
      {"CAFE0001", CACHE_EXPIRED, 0, false, DEFAULTS, nullptr, "ready", "", "inactive_tag"},
      {"CAFE0001", NONE, 0, false, DEFAULTS, nullptr, "ready", "", "inactive_tag"},
      {"CAFE0001", NONE, 0, false, DEFAULTS | ALLOW_UNKNOWN, nullptr, "wait_start_transaction", "", "notneeded"},
      {"CAFE0001", NONE, 0, true, DEFAULTS, nullptr, "auth_plugin", "CAFE0001", ""},
      {"CAFE0001", NONE, 0, true, DEFAULTS | ALLOW_UNKNOWN, nullptr, "auth_plugin", "CAFE0001", ""},
      {"CAFE0001", REMOTE, 0, false, OFFLINE_AUTH | PREAUTH, nullptr, "ready", "", "unauthorized_tag"},
      // Offline, a payment reader's idTag is decided as a card's.
      {"PAY0001", REMOTE, 0, false, DEFAULTS, nullptr, "wait_start_transaction", "", "notneeded"},
      {"PAY0001", NONE, 0, false, DEFAULTS, nullptr, "ready", "", "inactive_tag"},
      {"PAY0001", REMOTE, 0, true, DEFAULTS, nullptr, "auth_plugin", "PAY0001", ""},
      {"PAY0001", NONE, 0, true, DEFAULTS | SWAP, nullptr, "auth_plugin", "PAY0001", ""},
      {"A1B2C3D4", NONE, 0, true, DEFAULTS | SWAP, nullptr, "auth_plugin", "D4C3B2A1", ""},
      {"00000000", REMOTE, 0, false, DEFAULTS, nullptr, "ready", "", "unauthorized_tag"},
      {"CAFE0001", NONE, 0, false, DEFAULTS, "CAFE0001", "wait_start_transaction", "", "notneeded"},
      {"CAFE0001", NONE, 0, false, DEFAULTS, "BEEF0001", "ready", "", "inactive_tag"},
  };
  start_idle();
  Fsm &m = machine(0);
  for (const AuthCase &c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " list " + std::to_string(c.list) + "/" + std::to_string(c.status) +
                 (c.online ? " online" : " offline") + " opts " + std::to_string(c.opts) +
                 (c.reserved_for ? std::string(" reserved for ") + c.reserved_for : std::string()));
    // The row before may have ended in a waiting state with its timer running, so the timer is
    // stopped before the machine is forced back.
    rkh_tmr_stop(&m.timer);
    // Entering available leads on to ready by itself, which the assertion below makes sure of
    // before the row starts.
    enter_state(m, available);
    settle(m);
    ASSERT_EQ(state(0), "ready");
    clear_spools();
    // All three lists are emptied and set up again, or a card from an earlier row could still
    // grant this one.
    for (whitelist *l : {cp_remote_whitelist(0), cp_cached_whitelist(0), cp_lc_reserved_whitelist(0, 0)}) {
      whitelist_clear(l);
      whitelist_init(l);
    }
    const int64_t later = time(nullptr) + 3600;
    if (c.list == REMOTE) whitelist_insert(cp_remote_whitelist(0), c.tag, nullptr, later, c.status);
    if (c.list == CACHE) whitelist_insert(cp_cached_whitelist(0), c.tag, nullptr, later, c.status);
    if (c.list == CACHE_EXPIRED) whitelist_insert(cp_cached_whitelist(0), c.tag, nullptr, time(nullptr) - 10, 0);
    // A reservation needs both parts: a nonzero id on the connector and the holder's tag in the
    // reserved list. Id 0 means none.
    uci_chargingpoint_connector_reservation_id_set(uci, 1, c.reserved_for ? 7 : 0);
    if (c.reserved_for) whitelist_insert(cp_lc_reserved_whitelist(0, 0), c.reserved_for, nullptr, later, 0);
    uci_talvend_internal_local_auth_list_enabled_set(c.opts & LISTS);
    uci_talvend_internal_local_authorize_offline_set(c.opts & OFFLINE_AUTH);
    uci_talvend_internal_local_preauthorize_online_set(c.opts & PREAUTH);
    uci_talvend_internal_AllowOfflineTxForUnknownId_set(c.opts & ALLOW_UNKNOWN);
    uci_talvend_internal_swap_uid_set(c.opts & SWAP);
    set_online(c.online);
    // The peer's log keeps growing over the rows. Searching from this position keeps the events of
    // earlier rows out of the checks.
    const size_t heard = peer.log().size();
    // The event carries no uid, so the point's uid must be in place before it is posted.
    uci_chargingpoint_rt_common_uid_set(rt, c.tag);
    post(0, event_UID);
    ASSERT_TRUE(testkit::pump_until(
        [&] { return peer.log().find("authorization_in_progress", heard) != std::string::npos; }));
    EXPECT_TRUE(wait_state(0, c.state)) << state(0);
    // The Authorize is looked for in the spool that matches the link, the online one or the
    // offline one.
    auto authorize = with(spool(c.online), "\"action\": \"/Authorize\"");
    if (*c.authorize) {
      ASSERT_EQ(authorize.size(), 1u);
      EXPECT_NE(authorize[0].find(std::string("\"idTag\": \"") + c.authorize + "\""), std::string::npos)
          << authorize[0];
    } else {
      EXPECT_EQ(authorize.size(), 0u);
    }
    // Rows without a reason end in auth_plugin, where the central system has yet to answer.
    if (*c.reason) {
      EXPECT_TRUE(testkit::pump_until([&] {
        return peer.log().find(std::string("\"reason\":\"") + c.reason + "\"", heard) != std::string::npos;
      })) << peer.log().substr(heard);
      EXPECT_NE(peer.log().find("open_authorization", heard), std::string::npos);
    }
  }
}

TEST_F(Authorization, NoReplyWithinTheWaitRejects) {
  start_idle();
  set_online(true);
  // With local authorization online switched off, the card has to be asked for at the central
  // system, which brings the machine to auth_plugin.
  uci_talvend_internal_local_preauthorize_online_set(false);
  uci_chargingpoint_rt_common_uid_set(rt, "CAFE0001");
  post(0, event_UID);
  ASSERT_TRUE(wait_state(0, "auth_plugin"));
  // The remaining time is in milliseconds. The bound lies 10 s under the 90 s, so a slow run still
  // passes.
  EXPECT_GT(machine(0).timer.tmo.remaining(), 80000) << "the Authorize waits 90 s";
  // The timeout is posted by hand instead of waiting for the 90 s to run out.
  post(0, event_CP_TIMEOUT_STATE);
  ASSERT_TRUE(wait_state(0, "ready"));
  // The unknown tag left its reason before the Authorize went out.
  EXPECT_TRUE(heard(R"("accepted":false,"reason":"inactive_tag")")) << peer.log();
}

TEST_F(Authorization, RejectedStartOnTwoSidedUnitRejectsTheOtherSide) {
  start_idle();
  set_online(true);
  uci_talvend_internal_local_preauthorize_online_set(false);
  // The uid belongs to the point, not to a side, so setting it once serves both machines.
  uci_chargingpoint_rt_common_uid_set(rt, "CAFE0001");
  post(0, event_UID);
  post(1, event_UID);
  ASSERT_TRUE(wait_state(0, "auth_plugin"));
  ASSERT_TRUE(wait_state(1, "auth_plugin"));
  // Only the left machine is given the rejection. The right one has to leave auth_plugin through
  // what the left one does.
  post(0, event_REJECTED);
  EXPECT_TRUE(wait_state(0, "ready"));
  EXPECT_TRUE(wait_state(1, "ready")) << "the other side is rejected too";
  EXPECT_TRUE(heard(R"("event":"7J2001000001.mennekesright.open_authorization")")) << peer.log();
}

}  // namespace
