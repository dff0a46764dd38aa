// The rules reader: only recipes with "if" and "then" arrays (and nested
// within bounds) are subscribed.
#include <gtest/gtest.h>

#include <string>

#include "korvrule.h"
#include "skyrelay.h"
#include "testing.h"

TEST(Korvrule, RecipesWithoutArraysAreNotSubscribed) {
  testkit::TempRoot root{"korvrule"};
  testkit::BusBroker broker{root};
  ASSERT_TRUE(broker.start());
  ASSERT_TRUE(broker.connect(skyrelay::ubus()));
  // Recipe paths in the package are system paths, resolved under the root.
  root.write("r/good.json", R"({"time":{},"if":[{"event":"7J2001000001.notice"},)"
                                               R"({"match":{}},"not an object"],"then":[]})");
  root.write("r/bad_if.json", R"({"time":{},"if":{"event":"x.fsm"},"then":[]})");
  root.write("r/bad_then.json", R"({"if":[{"event":"y.fsm"}],"then":{}})");
  // Nested far too deep: not read, not followed.
  root.write("r/deep.json", R"({"if":[{"event":"z.fsm"},)" + std::string(100000, '[') + std::string(100000, ']') +
                                R"(],"then":[]})");
  root.write("etc/config/korvrule-rules",
             "config rule\n\toption recipe /r/good.json\nconfig rule\n\toption recipe /r/bad_if.json\n"
             "config rule\n\toption recipe /r/bad_then.json\nconfig rule\n\toption recipe /r/missing.json\n"
             "config rule\n\toption recipe /r/deep.json\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(skyrelay::ruleng_bus_register_events(), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid JSON recipe at 'if' key!"), std::string::npos) << err;
  EXPECT_NE(err.find("Invalid JSON recipe at 'then' key!"), std::string::npos) << err;
  skyrelay::ubus().disconnect();
}
