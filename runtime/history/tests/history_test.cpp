#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "history.h"

#include "../../util/tests/log_record.h"

namespace {

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int cp = 0; cp < events_max_cp; ++cp) events_reset(cp);
  }
  static std::string text_at(int cp, int i) {
    const history_event *e = events_at(cp, i);
    return e ? e->text : "<none>";
  }
};

TEST_F(History, LimitKeepsTheFiftyNewest) {
  for (int i = 1; i <= 100; ++i)
    EXPECT_EQ(events_add(3, ("e" + std::to_string(i)).c_str(), "all", "all"), i);
  EXPECT_EQ(events_count(3), 100);
  EXPECT_EQ(events_add(3, "e101", "all", "all"), 50);
  EXPECT_EQ(text_at(3, 0), "e52");
  EXPECT_EQ(text_at(3, 49), "e101");
  EXPECT_EQ(events_count(2), 0) << "histories are per charging point";
}

TEST_F(History, DropFindRemove) {
  struct {
    int entries, n, left;
  } drops[] = {{3, 0, 2}, {3, 5, 0}, {3, 2, 0}, {4, 1, 2}};
  for (auto d : drops) {
    events_clear(0);
    for (int i = 0; i < d.entries; ++i) events_add(0, std::to_string(i).c_str(), "all", "all");
    events_drop_oldest(0, d.n);
    EXPECT_EQ(events_count(0), d.left) << d.entries << " drop " << d.n;
  }

  events_clear(0);
  events_add(0, "boot state", "7A0000000001.ccsleft", "all");
  events_add(0, "available state", "7A0000000001.ccsright", "all");
  events_add(0, "boot state", "7A0000000001.ccsright", "all");
  const history_event *e = events_find(0, "boot state");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->logical_connector, "7A0000000001.ccsleft") << "the oldest match";
  EXPECT_EQ(events_find(0, "boot"), nullptr);
  EXPECT_EQ(events_remove(0, "missing"), -1);
  EXPECT_EQ(events_count(0), 3);
  EXPECT_EQ(events_remove(0, "boot state"), 0);
  EXPECT_EQ(events_find(0, "boot state")->logical_connector, "7A0000000001.ccsright");
  EXPECT_EQ(events_remove_all(0, "7A0000000001.ccsright"), 1);
  EXPECT_EQ(events_count(0), 0);
  EXPECT_EQ(events_remove_all(0, "7A0000000001.ccsright"), 0);
}

TEST_F(History, LongTextsAreCutAndStillFound) {
  std::string longtext(100, 'x');
  std::string longname(50, 'n');
  events_add(1, longtext.c_str(), longname.c_str(), longname.c_str());
  const history_event *e = events_at(1, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text, std::string(64, 'x'));
  EXPECT_EQ(e->logical_connector.size(), 32u);
  EXPECT_EQ(e->physical_connector.size(), 32u);
  EXPECT_NE(events_find(1, longtext.c_str()), nullptr);
  EXPECT_EQ(events_remove_all(1, longname.c_str()), 1);
}

TEST_F(History, OutOfRangeChargingPoint) {
  EXPECT_EQ(events_add(-1, "x", "all", "all"), -1);
  EXPECT_EQ(events_add(events_max_cp, "x", "all", "all"), -1);
  EXPECT_EQ(events_count(events_max_cp), 0);
  EXPECT_EQ(events_find(99, "x"), nullptr);
  EXPECT_EQ(events_remove(99, "x"), -1);
  events_dump(99);
}

TEST_F(History, Iso8601) {
  struct {
    int64_t t;
    size_t size;
    const char *text;
  } cases[] = {
      {0, 128, "1970-01-01T00:00:00Z"},
      {1700000000, 128, "2023-11-14T22:13:20Z"},
      {1700000000, 21, "2023-11-14T22:13:20Z"},
      {1700000000, 20, ""},  // no room for the terminator
      {INT64_MAX, 128, ""},
  };
  for (auto c : cases) {
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    int n = events_time_iso8601(c.t, buf, c.size);
    EXPECT_STREQ(buf, c.text) << c.t;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
  }
}

TEST(EventsLog, DumpLines) {
  events_set_serial_lookup([](int cp) { return cp == 4 ? std::string("7K0300000001") : std::string(); });
  events_clear(4);
  events_add(4, "boot state", "7K0300000001.mennekes", "all");
  events_add(4, "bootnotification", "all", "all");
  const_cast<history_event *>(events_at(4, 0))->time = 10;
  const_cast<history_event *>(events_at(4, 1))->time = 20;
  LogRecord rec;
  events_dump(4);
  EXPECT_EQ(rec.at(LOG_INFO),
            (std::vector<std::string>{"events 7K0300000001", "event [boot state]", "date 10",
                                      "lc [7K0300000001.mennekes]", "pc [all]",
                                      "event [bootnotification]", "date 20", "lc [all]", "pc [all]"}));
  events_clear(4);
  events_set_serial_lookup(nullptr);
}

}  // namespace
