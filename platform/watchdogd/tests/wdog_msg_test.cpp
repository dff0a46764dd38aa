#include "wdog_msg.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace wdog;

TEST(WdogMsg, FieldsSitAtTheirOffsets) {
  wdog_msg m;
  m.command = 3;
  m.error = -7;
  m.id = 42;
  m.pid = 1234;
  m.timeout = 180000;
  m.ack = 5001;
  m.next_ack = -1;
  m.label = "fernscan";
  wdog_buf b;
  b.fill(0xee);
  wdog_msg_encode(m, b);
  struct {
    size_t off;
    int32_t v;
  } fields[] = {{0, 3}, {4, -7}, {8, 42}, {12, 1234}, {16, 180000}, {20, 5001}, {24, -1}};
  for (auto f : fields) {
    int32_t v;
    std::memcpy(&v, b.data() + f.off, 4);
    EXPECT_EQ(v, f.v) << "offset " << f.off;
  }
  EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 28), "fernscan");
  for (size_t i = 28 + 8; i < WDOG_MSG_SIZE; i++) ASSERT_EQ(b[i], 0) << i;

  const wdog_msg d = wdog_msg_decode(b.data());
  EXPECT_EQ(d.command, 3);
  EXPECT_EQ(d.id, 42);
  EXPECT_EQ(d.next_ack, -1);
  EXPECT_EQ(d.label, "fernscan");
}

TEST(WdogMsg, LabelIsCutTo47CharactersAndTerminated) {
  const std::string long_label(60, 'x');
  wdog_msg m;
  m.label = long_label;
  wdog_buf b;
  wdog_msg_encode(m, b);
  EXPECT_EQ(b[28 + 46], 'x');
  EXPECT_EQ(b[28 + 47], 0);
  EXPECT_EQ(wdog_msg_decode(b.data()).label, std::string(47, 'x'));

  // A peer's label without any terminator is read to the field's end, no further.
  std::memset(b.data() + 28, 'y', WDOG_LABEL_SIZE);
  b[76] = 'z';
  EXPECT_EQ(wdog_msg_decode(b.data()).label, std::string(48, 'y'));
}
