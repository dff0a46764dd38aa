// What the control command says an outlet did about a card, run as a
// process against the real broker and a scripted peer standing in for the
// outlets' connector objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing.h"

namespace {

constexpr const char *kSerial = "7J2001000001";
constexpr const char *kOffline = "the backend link is not connected to a central system";

// Outlets whose controllers answer get_fsm with the words given; nothing
// answers the card itself.
std::string outlets(const std::string &left, const std::string &right) {
  auto object = [](const std::string &word, const std::string &fsm) {
    return std::string(R"({"name":")") + kSerial + "." + word + R"(","type":"logicalconn_object","methods":{)" +
           R"("get_fsm":[{"reply":{"fsm":")" + fsm + R"("}}]}})";
  };
  return R"({"objects":[)" + object("mennekesleft", left) + "," + object("mennekesright", right) + "]}";
}

// Whichever the link's state, an outlet already authorized and waiting for
// its vehicle takes no notice of a card for that reason; another outlet
// that takes no notice keeps the link's cause.
TEST(ControlAnswer, ACardAnAuthorizedOutletIgnoresSaysWhy) {
  const struct {
    const char *what;
    const char *left, *right;  // the outlets' states before the card
    bool offline;              // the link is not connected
    const char *left_says, *right_says;
  } cases[] = {
      {"both authorized, link down", "waiting plug", "waiting plug", true,
       "left took no notice: it is already authorized and waits for a vehicle to plug in",
       "right took no notice: it is already authorized and waits for a vehicle to plug in"},
      {"both authorized, link up", "waiting plug", "waiting plug", false,
       "left took no notice: it is already authorized and waits for a vehicle to plug in",
       "right took no notice: it is already authorized and waits for a vehicle to plug in"},
      {"one authorized, link down", "waiting plug", "available", true,
       "left took no notice: it is already authorized and waits for a vehicle to plug in",
       "right took no notice (the backend link is not connected to a central system)"},
      {"none authorized, link up", "available", "charging", false, "left took no notice",
       "right took no notice"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempRoot root{"control"};
    testkit::BusBroker broker{root};
    testkit::BusPeer peer{root, broker};
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(peer.start(outlets(c.left, c.right))) << peer.errors();
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(STATION_SOURCE_DIR) + "/scripts/station-answer.py",
                                     "--ubus", testkit::ubus_program(), "--serial", kSerial,
                                     "--outlet", "left=mennekesleft", "--outlet", "right=mennekesright",
                                     "--what", "card SIM2"};
    if (c.offline) argv.insert(argv.end(), {"--offline", kOffline});
    argv.insert(argv.end(), {"--", "send", "sim.norvid.tag", R"({"tag_uid":"SIM2"})"});
    testkit::Process p;
    const std::string out = root.path("answer.out"), err = root.path("answer.err");
    ASSERT_TRUE(p.start(argv, {out, err, false, false}));
    EXPECT_EQ(testkit::exit_code(p.wait()), 0) << testkit::slurp(err);
    EXPECT_EQ(testkit::slurp(out), std::string("card SIM2: ") + c.left_says + "\ncard SIM2: " + c.right_says + "\n");
  }
}

}  // namespace
