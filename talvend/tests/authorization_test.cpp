// The four local authorization checks against the charging point's lists.
#include "authorization.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "chargingpoint.h"
#include "test_root.h"
#include "whitelist.h"

namespace {

const int64_t kFuture = time(nullptr) + 86400;
const char *kSerial = "7K0300000001";
constexpr int kAbsent = -127;

class Authorization : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    cp_table_clear();
    dir_ = cp_dir(kSerial);
    ASSERT_EQ(cp_set_serial(0, kSerial), 0);
    whitelist_init(cp_remote_whitelist(0));
    whitelist_init(cp_cached_whitelist(0));
    whitelist_init(cp_lc_reserved_whitelist(0, 1));
  }
  void TearDown() override {
    if (ctx_) uci_chargingpoint_free(ctx_);
    cp_table_clear();
    TempRoot::TearDown();
  }
  // Puts the tag in a list with a status; 3 means an expiry that has come,
  // kAbsent leaves the tag out.
  static void put(whitelist *l, const char *tag, int status, const char *parent = nullptr) {
    if (status == kAbsent) return;
    whitelist_insert(l, tag, parent, kFuture, status == 3 ? 0 : status);
    if (status == 3) {
      whitelist_insert(l, tag, parent, kFuture, 0);
      // Came due after it was stored.
      std::function<void(whitelist_entry *)> age = [&](whitelist_entry *e) {
        if (e->idtag == tag) e->expiry = time(nullptr) - 10;
        for (auto &c : e->children) age(c.get());
      };
      age(l->root.get());
    }
  }
  void session(const char *uid) {
    ctx_ = uci_chargingpoint_init((std::string(kSerial) + "o").c_str());
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(uci_chargingpoint_add_connector(ctx_, "1"), 1);
    ASSERT_EQ(uci_chargingpoint_connector_session_uid_set(ctx_, 1, uid), 0);
    cp_set_uci(0, ctx_);
  }
  std::filesystem::path dir_;
  uci_chargingpoint_ctx *ctx_ = nullptr;
};

TEST_F(Authorization, PluginDecisionTable) {
  // The tag's status in the local list and in the cache (3: expired since it
  // was stored) -> the check's result.
  struct {
    int remote, cached, expected;
  } rows[] = {
      {0, 0, 0},        {0, 1, 0},       {0, 2, 0},       {0, 3, 0},       {0, kAbsent, 0},
      {1, 0, 1},        {1, 1, 1},       {1, 2, 1},       {1, 3, 1},       {1, kAbsent, 1},
      {2, 0, 2},        {2, 1, 2},       {2, 2, 2},       {2, 3, 2},       {2, kAbsent, 2},
      {3, 0, 0},        {3, 1, 4},       {3, 2, 4},       {3, 3, 3},       {3, kAbsent, kAbsent},
      {kAbsent, 0, 0},  {kAbsent, 1, 4}, {kAbsent, 2, 4}, {kAbsent, 3, 3}, {kAbsent, kAbsent, kAbsent},
  };
  for (const auto &r : rows) {
    cp_table_clear();
    cp_set_serial(0, kSerial);
    whitelist_init(cp_remote_whitelist(0));
    whitelist_init(cp_cached_whitelist(0));
    put(cp_remote_whitelist(0), "TAG", r.remote);
    put(cp_cached_whitelist(0), "TAG", r.cached);
    cp_remote_whitelist(0)->changed = cp_cached_whitelist(0)->changed = 0;
    EXPECT_EQ(check_local_plugin_authorization(0, "TAG"), r.expected)
        << "remote " << r.remote << " cached " << r.cached;
    // An empty idTag is no tag of any list.
    EXPECT_EQ(check_local_plugin_authorization(0, ""), kAbsent);
    // A list that marked an expired entry was saved on the way.
    EXPECT_EQ(whitelist_is_dirty(cp_remote_whitelist(0)), 0);
    EXPECT_EQ(whitelist_is_dirty(cp_cached_whitelist(0)), 0);
  }
  whitelist saved;
  ASSERT_EQ(whitelist_load(&saved, kSerial, "cached.dot"), 0);
}

// The session's idTag (as the package holds it, "" when it holds none) and
// the stop idTag -> the plug-out result. The local list holds the family
// P -> S1, S2 and the lone OTHER; the cache is empty.
TEST_F(Authorization, PlugoutTable) {
  session("");
  put(cp_remote_whitelist(0), "S1", 0, "P");
  put(cp_remote_whitelist(0), "S2", 0, "P");
  put(cp_remote_whitelist(0), "OTHER", 0);
  struct {
    const char *session, *stop;
    int expected;
  } rows[] = {
      {"A1B2C3D4", "A1B2C3D4", 0},
      {"A1B2C3D4", "D4C3B2A1", 0},
      {"A1B2C3D4", "", kAbsent},
      {"A1B2C3D4", "S1", kAbsent},
      {"S1", "S2", 0},
      {"S1", "P", 0},
      {"S1", "OTHER", kAbsent},
      {"S1", "", kAbsent},
      {"", "", kAbsent},
      {"", "S1", kAbsent},
      {"", "OTHER", kAbsent},
      {"", "UNKNOWN", kAbsent},
  };
  for (const auto &r : rows) {
    ASSERT_EQ(uci_chargingpoint_connector_session_uid_set(ctx_, 1, r.session), 0);
    EXPECT_EQ(check_local_plugout_authorization(0, 1, r.stop), r.expected)
        << "session \"" << r.session << "\" stop \"" << r.stop << "\"";
  }
}

TEST_F(Authorization, PlugoutByTheSameOrTheByteSwappedCard) {
  session("A1B2C3D4");
  // No list holds anything: only the card itself ends the session.
  EXPECT_EQ(check_local_plugout_authorization(0, 1, "A1B2C3D4"), 0);
  EXPECT_EQ(check_local_plugout_authorization(0, 1, "D4C3B2A1"), 0);
  EXPECT_EQ(check_local_plugout_authorization(0, 1, "B2A1D4C3"), kAbsent);
  EXPECT_EQ(check_local_plugout_authorization(0, 1, "a1b2c3d4"), kAbsent);
}

TEST_F(Authorization, PlugoutByTheFamily) {
  session("S1");
  struct {
    const char *what;
    int remote_stop, cached_stop;  // the stop card's status in each list
    int expected;
  } cases[] = {
      {"family in the local list", 0, kAbsent, 0},
      {"family in the cache", kAbsent, 0, 0},
      {"blocked in the local list, family in the cache", 1, 0, 0},
      {"expired everywhere", 3, 3, kAbsent},
      {"unknown", kAbsent, kAbsent, kAbsent},
  };
  for (const auto &c : cases) {
    for (whitelist *l : {cp_remote_whitelist(0), cp_cached_whitelist(0)}) {
      whitelist_clear(l);
      whitelist_init(l);
    }
    put(cp_remote_whitelist(0), "S1", 0, "P");
    put(cp_cached_whitelist(0), "S1", 0, "P");
    put(cp_remote_whitelist(0), "S2", c.remote_stop, "P");
    put(cp_cached_whitelist(0), "S2", c.cached_stop, "P");
    cp_remote_whitelist(0)->changed = cp_cached_whitelist(0)->changed = 0;
    EXPECT_EQ(check_local_plugout_authorization(0, 1, "S2"), c.expected) << c.what;
    EXPECT_EQ(whitelist_is_dirty(cp_cached_whitelist(0)), 0) << c.what;
  }
  // A card of another family never ends the session.
  put(cp_remote_whitelist(0), "OTHER", 0);
  EXPECT_EQ(check_local_plugout_authorization(0, 1, "OTHER"), kAbsent);
}

TEST_F(Authorization, ReservedList) {
  whitelist *r = cp_lc_reserved_whitelist(0, 1);
  put(r, "OWNER", 0);
  put(r, "BLK", 1);
  put(r, "BL", 2);
  put(r, "OLD", 3);
  put(r, "ODD", 7);
  struct {
    const char *tag;
    int expected;
  } cases[] = {{"OWNER", 0},     {"BLK", 1},       {"BL", 2},
               {"OLD", kAbsent}, {"ODD", kAbsent}, {"NONE", kAbsent}};
  for (const auto &c : cases)
    EXPECT_EQ(check_reserved_authorization(0, 1, c.tag), c.expected) << c.tag;
  // The expired entry was marked and saved under the connector's file name.
  EXPECT_EQ(whitelist_is_dirty(r), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "reserved_1.dot"));
}

TEST_F(Authorization, ReservedFamilyDecisionTable) {
  struct {
    const char *what;
    const char *owner;   // first tag of the reservation list, or none
    int remote, cached;  // status of the presented tag
    bool in_family;      // the presented tag is in the owner's family
    int expected;
  } cases[] = {
      {"empty reservation, accepted locally", nullptr, 0, kAbsent, false, 0},
      {"owner's family, local list", "P", 0, kAbsent, true, 0},
      {"other family, local list", "P", 0, kAbsent, false, kAbsent},
      {"blocked locally", "P", 1, 0, true, 1},
      {"blacklisted locally", "P", 2, 0, true, 2},
      {"owner's family, cache", "P", kAbsent, 0, true, 0},
      {"other family, cache", "P", kAbsent, 0, false, kAbsent},
      {"expired locally, family in cache", "P", 3, 0, true, 0},
      {"cache refuses", "P", kAbsent, 2, true, 4},
      {"cache blocked", "P", kAbsent, 1, true, 4},
      {"cache expired", "P", kAbsent, 3, true, 3},
      {"unknown", "P", kAbsent, kAbsent, true, kAbsent},
  };
  for (const auto &c : cases) {
    for (whitelist *l :
         {cp_remote_whitelist(0), cp_cached_whitelist(0), cp_lc_reserved_whitelist(0, 2)}) {
      whitelist_clear(l);
      whitelist_init(l);
    }
    if (c.owner) put(cp_lc_reserved_whitelist(0, 2), c.owner, 0);
    const char *parent = c.in_family ? "P" : "Q";
    for (whitelist *l : {cp_remote_whitelist(0), cp_cached_whitelist(0)}) put(l, "P", 0);
    put(cp_remote_whitelist(0), "TAG", c.remote, parent);
    put(cp_cached_whitelist(0), "TAG", c.cached, parent);
    EXPECT_EQ(check_reserved_family_authorization(0, 2, "TAG"), c.expected) << c.what;
  }
}

TEST(SwapUid, PairsInReverseOrder) {
  struct {
    const char *in, *out;
  } cases[] = {{"A1B2C3D4", "D4C3B2A1"},
               {"A1", "A1"},
               {"", ""},
               {"A1B", "A1B"},
               {"0102030405060708", "0807060504030201"}};
  for (const auto &c : cases) {
    std::string s = c.in;
    swap_uid(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

}  // namespace

// Which idTags can be sent: at most 20 characters of UTF-8 text, counted as
// characters, not bytes.
TEST(IdTagSendable, LengthAndText) {
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  std::string twenty_wide;
  for (int i = 0; i < 20; ++i) twenty_wide += e_acute;
  const struct {
    std::string tag;
    const char *why;  // nullptr: sendable
    long length;
  } cases[] = {
      {"CAFE0001", nullptr, 8},
      {std::string(20, 'A'), nullptr, 20},
      {std::string(21, 'A'), "idtag_too_long", 21},
      {std::string(26, 'A'), "idtag_too_long", 26},
      {twenty_wide, nullptr, 20},
      {twenty_wide + "A", "idtag_too_long", 21},
      {"\xF0\x9F\x94\x8B", nullptr, 1},          // four bytes, one character
      {"", "idtag_invalid", 0},
      {"CAFE\xFF", "idtag_invalid", -1},          // no UTF-8 byte
      {"CAFE\xC3", "idtag_invalid", -1},          // cut short
      {"\xC3(", "idtag_invalid", -1},             // no continuation
      {"\xC0\xAF", "idtag_invalid", -1},          // overlong "/"
      {"\xED\xA0\x80", "idtag_invalid", -1},      // a surrogate
      {"\xF4\x90\x80\x80", "idtag_invalid", -1},  // past U+10FFFF
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tag));
    EXPECT_EQ(utf8_length(c.tag), c.length);
    const char *why = idtag_unsendable(c.tag);
    if (c.why) EXPECT_STREQ(why, c.why);
    else EXPECT_EQ(why, nullptr);
  }
}
