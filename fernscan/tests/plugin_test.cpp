// The map plug-ins against the points simulator; a missing plug-in or
// entry point fails its calls.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cstring>
#include <string>

#include "holdings.h"
#include "modbus_link.h"
#include "pointsim.h"
#include "testing.h"

using namespace fernscan;

TEST(Plugins, MissingLibraryOrSymbolFailsCalls) {
  testkit::TempRoot root{"fsplug"};
  fstest::install_plugins(root);
  modbus_map none;
  EXPECT_EQ(modbus_map_open("/usr/lib/libmodbus_map_none.so", none), -1);
  uint8_t b[MODBUS_MAP_BUF_MAX] = {};
  EXPECT_EQ(map_get_input(none, nullptr, 1, 4, b, 1, 0, 0), -1);
  EXPECT_EQ(map_set_coil(none, nullptr, 1, 0, 0, 1, 1, 0, 0), -1);
  modbus_map partial;
  EXPECT_EQ(modbus_map_open("/usr/lib/libmodbus_map_partial.so", partial), -1);
  EXPECT_NE(partial.set_coil, nullptr);  // what resolved is kept
  EXPECT_EQ(partial.update_firmware, nullptr);
  EXPECT_EQ(map_update_firmware(partial, nullptr, 1, "/x"), -1);
  modbus_map_close(partial);
}

TEST(Plugins, ItemsOnTheWireMatchTheMap) {
  testkit::TempRoot root{"fsplug"};
  fstest::install_plugins(root);
  int port = fstest::free_port();
  fstest::PointSim sim{root, port};
  ASSERT_TRUE(sim.start({"1=7W1012345678:v1", "3=7K2012345678:v2"}));
  sim.command(R"({"cmd":"set","unit":3,"kind":"input","item":12,"value":[100,200,300,400,500,600]})");
  sim.command(R"({"cmd":"set","unit":1,"kind":"holding","item":19,"value":"secret-key"})");
  ASSERT_TRUE(sim.wait_log(R"("ok": true)", 2));
  modbus_map burgan, binna;
  ASSERT_EQ(modbus_map_open("/usr/lib/libmodbus_map_burgan.so", burgan), 0);
  ASSERT_EQ(modbus_map_open("/usr/lib/libmodbus_map_binna.so", binna), 0);
  modbus_t *ctx = modbus_open("127.0.0.1", port);
  ASSERT_NE(ctx, nullptr);

  uint8_t b[MODBUS_MAP_BUF_MAX] = {};
  ASSERT_EQ(map_get_input(binna, ctx, 3, 12, b, 2, 0, 10000), 0);
  EXPECT_EQ(le_s32(b), 100);
  EXPECT_EQ(le_s32(b + 20), 600);
  memset(b, 0, sizeof b);
  ASSERT_EQ(map_get_holding(burgan, ctx, 1, 19, b, 2, 0, 10000), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(b), "secret-key");
  char text[64] = {};
  ASSERT_EQ(burgan.get_serial_number(ctx, 1, text, 1, 0, 0), 0);
  EXPECT_STREQ(text, "7W1012345678");
  ASSERT_EQ(burgan.get_firmware_version(ctx, 1, text, 1, 0, 0), 0);
  EXPECT_STREQ(text, "v1");

  // Writes land on the item's registers for each logical connector.
  uint8_t cur[MODBUS_MAP_BUF_MAX] = {32, 0};
  ASSERT_EQ(map_set_misc(binna, ctx, 3, 1, 10, cur, 2, 0, 10000), 0);
  EXPECT_TRUE(sim.wait_log(R"("unit": 3, "address": 1061, "kind": "misc", "item": 10, "lc": 1, "values": [32])"));
  ASSERT_EQ(map_set_coil(binna, ctx, 3, 1, 2, 1, 2, 0, 10000), 0);
  EXPECT_TRUE(sim.wait_log(R"("kind": "coil", "item": 2, "lc": 1, "values": [1])"));
  // A broadcast is not awaited and reaches every unit.
  int32_t now = 1700000000;
  uint8_t clk[MODBUS_MAP_BUF_MAX] = {};
  memcpy(clk, &now, sizeof now);
  ASSERT_EQ(map_set_misc(burgan, ctx, 0, 0, 0, clk, 1, 0, 10000), 0);
  EXPECT_TRUE(sim.wait_log(R"("address": 1000, "kind": "misc", "item": 0)", 2));
  // Failing and missing units fail their exchanges.
  EXPECT_EQ(map_get_input(burgan, ctx, 2, 4, b, 1, 0, 0), -1);
  sim.command(R"({"cmd":"fail","unit":1,"on":true})");
  ASSERT_TRUE(sim.wait_log(R"("ok": true)", 3));
  EXPECT_EQ(map_get_input(burgan, ctx, 1, 4, b, 2, 0, 1000), -1);
  sim.command(R"({"cmd":"fail","unit":1,"on":false})");
  ASSERT_TRUE(sim.wait_log(R"("ok": true)", 4));

  // Firmware: chunks, CRC and commit; the point reports the result.
  std::string image(1000, 'F');
  image += "odd";
  std::string path = root.write("lib/firmware/img.bin", image);
  EXPECT_EQ(map_update_firmware(burgan, ctx, 1, path.c_str()), 0);
  EXPECT_TRUE(sim.wait_log(R"("kind": "flashed", "ok": true, "bytes": 1004)"));
  EXPECT_EQ(testkit::count(sim.log(), R"("kind": "fw", "item": 0)"), 5);

  // mbpoll reads the same registers as an outside master.
  testkit::Process mb;
  testkit::Process::Options o;
  o.out = root.path("mbpoll.out");
  ASSERT_TRUE(mb.start({"mbpoll", "-m", "tcp", "-p", std::to_string(port), "-a", "3", "-t", "4", "-r", "1061",
                        "-c", "1", "-0", "-1", "127.0.0.1"},
                       o));
  EXPECT_EQ(testkit::exit_code(mb.wait()), 0);
  EXPECT_NE(testkit::slurp(o.out).find("[1061]: \t32"), std::string::npos) << testkit::slurp(o.out);

  modbus_context_close(ctx);
  modbus_map_close(burgan);
  modbus_map_close(binna);
}
