// Tables of the register map, the connector numbers and the transport choice.
#include <gtest/gtest.h>
#include <zlib.h>

#include "cptable.h"
#include "modbusmap.h"
#include "testing.h"
#include "transport.h"

using namespace regfeed;

TEST(RegfeedTransport, InterfaceChoosesTransport) {
  struct Case {
    const char *itf;
    bool rtu;
    const char *ip;
    int port;
  } cases[] = {
      {"", false, "0.0.0.0", 502},
      {"0.0.0.0:502", false, "0.0.0.0", 502},
      {"192.0.2.10", false, "192.0.2.10", 502},
      {"127.0.0.1:1502", false, "127.0.0.1", 1502},
      {"256.1.1.1", true, "", 0},
      {"1.2.3", true, "", 0},
      {"1.2.3.4.5", true, "", 0},
      {"1..2.3", true, "", 0},
      {"/dev/ttyS1", true, "", 0},
  };
  for (const Case &c : cases) {
    TransportChoice t = choose_transport(c.itf);
    EXPECT_EQ(t.rtu, c.rtu) << c.itf;
    if (c.rtu) {
      EXPECT_EQ(t.device, c.itf);
    } else {
      EXPECT_EQ(t.ip, c.ip) << c.itf;
      EXPECT_EQ(t.port, c.port) << c.itf;
    }
  }
}

std::vector<uint8_t> bytes(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(RegfeedTransport, TcpFramingByTheHeaderLength) {
  struct Case {
    const char *stream;
    int len;
  } cases[] = {
      {"", 0},
      {"0001000000", 0},                      // header incomplete
      {"000100000006010303ea", 0},            // request incomplete
      {"000100000006010303ea0001", 12},
      {"000100000006010303ea0001000200", 12},  // the next one incomplete
      {"000100000002012b", 8},                 // unit and function only
      {"000100000000", -1},
      {"000100000001", -1},
      {"0001000000fe", 0},                     // 254 after the header: the largest
      {"0001000000ff", -1},
      {"00010000ffff", -1},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> b = bytes(c.stream);
    EXPECT_EQ(tcp_frame_length(b.data(), b.size()), c.len) << c.stream;
  }
}

TEST(RegfeedTransport, RequestsTheLibraryWouldRefuseWithAFlush) {
  struct Case {
    const char *pdu;  // function code and data
    int exception;
  } cases[] = {
      {"0300000001", 0},         {"030000007d", 0},       {"030000007e", 3},  {"0300000000", 3},
      {"0400000000", 3},         {"04000000", 3},         {"0300000001ff", 3},  // a byte too many
      {"06000a0001", 0},         {"06000a00", 3},         {"06000a000100", 3},
      {"10000a0001020001", 0},   {"10000a00010200", 3},   {"10000a000103000100", 3},
      {"10000a0000000001", 3},   {"10000a007c" "f8", 3},  {"1000", 3},
      {"01000000c8", 0},  // not a map's code: answered by the dispatch
      {"", 3},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> tcp = bytes(std::string("00010000000001") + c.pdu);
    EXPECT_EQ(request_exception(tcp.data(), static_cast<int>(tcp.size()), 7), c.exception) << "TCP " << c.pdu;
    std::vector<uint8_t> rtu = bytes(std::string("01") + c.pdu + "ffff");  // the CRC is not looked at
    EXPECT_EQ(request_exception(rtu.data(), static_cast<int>(rtu.size()), 1), c.exception) << "RTU " << c.pdu;
  }
}

TEST(RegfeedMap, RequestMembership) {
  struct Case {
    int fc, addr, qty;
    bool map1, map2;
    Target want;
  } cases[] = {
      {4, 4490, 10, true, false, Target::main},
      {4, 4491, 10, true, false, Target::none},
      {3, 0, 125, true, false, Target::main},
      {16, 4499, 1, true, false, Target::main},
      {6, 4500, 0, true, false, Target::main},  // the library answers exception 2
      {6, 9019, 0, false, true, Target::map2},
      {6, 9020, 0, false, true, Target::none},
      {4, 9000, 7, false, true, Target::map2},
      {4, 9000, 7, true, false, Target::none},
      {3, 8000, 20, true, false, Target::map1},
      {3, 8000, 21, true, false, Target::none},
      {3, 8000, 20, false, true, Target::none},
      {6, 8020, 0, true, false, Target::map1},
      {1, 0, 1, true, false, Target::none},
      {23, 0, 1, true, false, Target::none},
      {17, 0, 0, true, false, Target::ident},
  };
  for (const Case &c : cases)
    EXPECT_EQ(request_target(c.fc, c.addr, c.qty, c.map1, c.map2), c.want)
        << "fc " << c.fc << " at " << c.addr << "+" << c.qty;
}

TEST(RegfeedMap, ConnectorNumbersBothWays) {
  // type -> (lc,pc) of n = 0..4, -1 = not defined
  const int slots[12][5][2] = {
      {{0, 0}, {0, 1}, {0, 0}, {-1, -1}, {-1, -1}}, {{0, 0}, {0, 0}, {-1, -1}, {-1, -1}, {-1, -1}},
      {{0, 0}, {0, 1}, {0, 0}, {1, 0}, {1, 1}},     {{0, 0}, {1, 0}, {0, 0}, {0, 1}, {-1, -1}},
      {{0, 0}, {1, 0}, {0, 0}, {-1, -1}, {-1, -1}}, {{0, 0}, {1, 0}, {0, 0}, {1, 1}, {-1, -1}},
      {{0, 0}, {0, 0}, {0, 1}, {-1, -1}, {-1, -1}}, {{0, 0}, {0, 0}, {-1, -1}, {-1, -1}, {-1, -1}},
      {{0, 0}, {1, 0}, {0, 0}, {-1, -1}, {-1, -1}}, {{0, 0}, {0, 1}, {0, 0}, {-1, -1}, {-1, -1}},
      {{0, 0}, {0, 0}, {1, 0}, {-1, -1}, {-1, -1}}, {{0, 0}, {2, 0}, {0, 0}, {1, 0}, {-1, -1}},
  };
  // type -> n of (0,0), (0,1), (1,0), (1,1)
  const int numbers[12][4] = {{2, 1, -1, -1}, {1, -1, -1, -1}, {2, 1, 3, 4},   {2, 3, 1, -1},
                              {2, -1, 1, -1}, {2, -1, 1, 3},   {1, 2, -1, -1}, {1, -1, -1, -1},
                              {2, -1, 1, -1}, {2, 1, -1, -1},  {1, -1, 2, -1}, {2, -1, 3, -1}};
  for (int t = 0; t < 12; ++t) {
    for (int n = 0; n < 5; ++n) {
      int lc = -1, pc = -1;
      bool ok = connector_to_slots(t, n, lc, pc);
      EXPECT_EQ(ok, slots[t][n][0] >= 0) << "type " << t << " n " << n;
      if (ok) {
        EXPECT_EQ((std::pair{lc, pc}), (std::pair{slots[t][n][0], slots[t][n][1]})) << t << " " << n;
      }
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slots_to_connector(t, i / 2, i % 2), numbers[t][i]) << t << " " << i;
    EXPECT_EQ(slots_to_connector(t, 0, 2), 0);
    EXPECT_EQ(slots_to_connector(t, 1, 4), 0);
  }
  EXPECT_EQ(connector_type("7J2001000001", "0123456789ABS5"), 5);
  EXPECT_EQ(connector_type("7H2001000001", "0123456789ABN5xx"), 5);
  EXPECT_EQ(connector_type("7J2001000001", "0123456789ABS4"), 4);
  EXPECT_EQ(connector_type("7J2001000001", ""), 4);
  EXPECT_EQ(connector_type("7D2001000001", ""), 7);
  EXPECT_EQ(connector_type("7G2001000001", ""), 0);
}

TEST(RegfeedMap, EncodingsCrcCostAndUid) {
  ASSERT_EQ(modbusmap_init_main(), 0);
  ASSERT_EQ(modbusmap_init_map2(), 0);
  uint16_t *in = maps.main->tab_input_registers;
  EXPECT_EQ(in[20], 2);
  EXPECT_EQ(maps.main->tab_registers[1003], 8);
  EXPECT_EQ(maps.map2->tab_registers[0], 0xFFFF);

  modbusmap_set_energy(0x12345678, 2);
  EXPECT_EQ(in[4], 0x5678);
  EXPECT_EQ(in[5], 0x1234);
  Modbusmap_set_plant_power(1, 0x00010002);
  EXPECT_EQ(maps.map2->tab_input_registers[2], 0x0001);
  EXPECT_EQ(maps.map2->tab_input_registers[3], 0x0002);

  Modbusmap_set_Accumu_Cost_Calculated(12.345, 1);
  EXPECT_FLOAT_EQ(bits_float(get32_lo(in, 106)), 12.35f);
  EXPECT_DOUBLE_EQ(round_cost(0.004), 0.0);
  EXPECT_DOUBLE_EQ(round_cost(1e300), 1e300);  // too large to round: kept

  modbusmap_update_crc();
  unsigned char bytes[8];
  for (int i = 0; i < 4; ++i) {
    bytes[2 * i] = in[104 + i] & 0xFF;
    bytes[2 * i + 1] = in[104 + i] >> 8;
  }
  EXPECT_EQ(get32_lo(in, 108), crc32(0, bytes, 8));

  F_Modbusmap_Set_UID_dir("ABCDEFGHIJKLMNOPQRSTUVWXY", 3);
  EXPECT_EQ(in[210], 'A' | ('B' << 8));
  EXPECT_EQ(in[219], 'S' | ('T' << 8));
  EXPECT_EQ(in[220], 0);
  F_Modbusmap_Set_UID_dir("XYZ", 3);
  EXPECT_EQ(in[211], 'Z');
  EXPECT_EQ(in[212], 0);  // nothing of the longer uid is left

  // Connectors without a register are ignored.
  modbusmap_set_status(5, 3);
  modbusmap_ack(0, 4);
  modbusmap_ack(4, 4);
  EXPECT_EQ(modbusmap_status_get(3), 0);
  modbusmap_ack(2, 18);
  EXPECT_EQ(maps.main->tab_registers[2001], 18);
  EXPECT_EQ(maps.main_shadow[2001], 18);
  modbusmap_free();
}

TEST(RegfeedMap, IdentificationBytes) {
  auto b = ident_bytes("7J2001000001");
  std::string s(b.begin(), b.end());
  EXPECT_EQ(s.substr(0, 12), "7J2001000001");
  EXPECT_EQ(s.substr(22, 7), "UNKNOWN");
  EXPECT_NE(b[12], 0);
  EXPECT_EQ(b[20], 0);
  auto other = ident_bytes("7G2001000001");
  for (int i = 12; i < 22; ++i) EXPECT_EQ(other[i], 0);
}

TEST(RegfeedTable, PublisherResolution) {
  cp_table_clear();
  int i = cp_table_store("7K2001000001");
  ASSERT_EQ(i, 0);
  ChargingPoint &cp = *cp_table_get(0);
  cp.lcs[0].name = "7K2001000001.schukomennekes";
  cp.lcs[0].pcs[0].name = "7K2001000001.mennekes";
  cp.lcs[0].pcs[1].name = "7K2001000001.schuko";
  cp.lcs[0].pc_count = 2;
  cp.lc_count = 1;
  Publisher p = resolve_publisher("7K2001000001.schukomennekes.fsm");
  EXPECT_EQ(p.cp, 0);
  EXPECT_EQ(p.lc, 0);
  p = resolve_publisher("7K2001000001.schuko.energy");
  EXPECT_EQ(p.lc, 0);
  EXPECT_EQ(p.pc, 1);
  EXPECT_EQ(resolve_publisher("7K2001000009.schuko.energy").cp, -1);
  EXPECT_EQ(resolve_publisher("7K2001000001.ccs.energy").lc, -1);
  EXPECT_EQ(resolve_publisher("7K20010000011.x.y").cp, -1);
  EXPECT_EQ(resolve_publisher("").cp, -1);
  for (int k = 1; k < kMaxCps; ++k) EXPECT_GE(cp_table_store("7K20010000" + std::to_string(10 + k)), 0);
  EXPECT_EQ(cp_table_store("7K2001000099"), -1);  // bounded: the surplus is ignored
  cp_table_clear();
}
