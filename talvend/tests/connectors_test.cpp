// Connector types from serial number and factory code, the mappings between
// logical/physical connectors and OCPP ids.
#include "connectors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../../runtime/util/tests/log_record.h"
#include "test_root.h"

namespace {

std::string set_at(std::string code, size_t pos, const char *text) {
  code.replace(pos - 1, strlen(text), text);
  return code;
}

// zefra180 (older layout): AC socket at 6, left at 12-13, right at 14-15.
const std::string k180 = "180-ZMA180-H2C1-BYYP-3G-23-0000001-SW123";
// zefra60: AC socket at 10, left at 12-13, right at 14-15.
const std::string k60 = "G60-Z60AMM-H1C1-L0-3---YNY---------SW060";
const std::string k20 = "V01-Z150-C1C2-S0S6-YY";

using ConnectorType = TempRoot;

TEST_F(ConnectorType, EveryRowOfTheTable) {
  struct {
    const char *serial;
    std::string code;
    int type;
  } rows[] = {
      {"7K0300000001", "", 2},
      {"7F0000000001", "", 3},
      {"7J0300000001", set_at(k20, 13, "S5"), 5},
      {"7H0300000001", set_at(k20, 13, "N5"), 5},
      {"7J0300000001", set_at(k20, 13, "S6"), 4},
      {"7L0000000001", "", 1},
      {"7N0000000001", "", 1},
      {"7E0000000001", "", 6},
      {"7D0000000001", "", 7},
      {"7C0000000001", "", 8},
      {"7B0000000001", set_at(k20, 10, "NNC1"), 7},
      {"7B0000000001", set_at(k20, 10, "C1NN"), 7},
      {"7B0000000001", set_at(k20, 10, "CNNC"), 9},  // "NN" at 11-12 is no row
      {"7B0000000001", set_at(k20, 10, "C1C2"), 9},
      {"7A0000000001", set_at(k180, 12, "H1N-"), 13},
      {"7A0000000001", set_at(set_at(k180, 12, "H1N-"), 6, "N"), 12},
      {"7A0000000001", set_at(k180, 6, "N"), 10},
      {"7A0000000001", k180, 11},
      {"7G0000000001", set_at(k60, 12, "H1N-"), 17},
      {"7G0000000001", set_at(set_at(k60, 12, "H1N-"), 10, "N"), 16},
      {"7G0000000001", set_at(k60, 10, "N"), 14},
      {"7G0000000001", k60, 15},
      {"7M0000000001", "", 0},
      {"", "", 0},
  };
  for (const auto &r : rows) {
    unit(r.serial, r.code);
    EXPECT_EQ(getConnectorTypeFromSnFc(r.serial), r.type) << r.serial << " " << r.code;
  }
}

// "LP:ids" for every listed pair of a type, as the Part's table writes it.
std::string render_l2o(int type, int kind, int conversion) {
  std::string out;
  for (int l = 0; l < 3; ++l)
    for (int p = 0; p < 2; ++p) {
      std::array<int, 5> ids;
      int n = logical_connector2ocpp_connectors(l, p, type, kind, conversion, ids);
      if (n == 0) continue;
      if (!out.empty()) out += ";";
      out += std::to_string(l) + std::to_string(p) + ":";
      for (int k = 0; k < n; ++k) out += (k ? "," : "") + std::to_string(ids[k]);
      EXPECT_EQ(ids[n], -1);
    }
  return out;
}

TEST(ConnectorMapping, LogicalToOcppForKindsOneToSix) {
  struct {
    int type;
    const char *def, *one, *logical;
  } rows[] = {
      {0, "00:2,1;01:1,2", "00:2;01:1", "00:1;01:1"},
      {1, "00:1", "00:1", "00:1"},
      {2, "00:2,1;01:1,2;10:3,4;11:4,3", "00:2;01:1;10:3;11:4", "00:1;01:1;10:2;11:2"},
      {3, "00:2,3;01:3,2;10:1", "00:2;01:3;10:1", "00:2;01:2;10:1"},
      {4, "00:1;10:2", "00:1;10:2", "00:1;10:2"},
      {5, "00:1;10:2,3;11:3,2", "00:1;10:2;11:3", "00:1;10:2;11:2"},
      {6, "00:1,2;01:2,1", "00:1;01:2", "00:1;01:1"},
      {7, "00:1", "00:1", "00:1"},
      {12, "00:1", "00:1", "00:1"},
      {16, "00:1", "00:1", "00:1"},
      {8, "00:2;10:1", "00:2;10:1", "00:2;10:1"},
      {13, "00:2;10:1", "00:2;10:1", "00:2;10:1"},
      {17, "00:2;10:1", "00:2;10:1", "00:2;10:1"},
      {9, "00:1;10:2", "00:1;10:2", "00:1;10:2"},
      {10, "00:1;10:2", "00:1;10:2", "00:1;10:2"},
      {14, "00:1;10:2", "00:1;10:2", "00:1;10:2"},
      {11, "00:2;10:3;20:1", "00:2;10:3;20:1", "00:2;10:3;20:1"},
      {15, "00:3;10:1;20:2", "00:3;10:1;20:2", "00:3;10:1;20:2"},
  };
  for (const auto &r : rows)
    for (int kind = 1; kind <= 6; ++kind) {
      EXPECT_EQ(render_l2o(r.type, kind, 0), r.def) << "type " << r.type << " kind " << kind;
      EXPECT_EQ(render_l2o(r.type, kind, 1), r.one) << "type " << r.type << " kind " << kind;
      EXPECT_EQ(render_l2o(r.type, kind, 2), r.logical) << "type " << r.type << " kind " << kind;
      // Kind 7: the default keeps its answer, the other two give id 0 except
      // on types 12, 13, 16 and 17.
      EXPECT_EQ(render_l2o(r.type, 7, 0), r.def);
    }
  for (int type = 0; type < kConnectorTypes; ++type) {
    bool keeps = type == 12 || type == 13 || type == 16 || type == 17;
    for (int conv : {1, 2})
      EXPECT_EQ(render_l2o(type, 7, conv) == render_l2o(type, 0, conv), !keeps) << type;
  }
}

TEST(ConnectorMapping, KindZeroGivesIdZeroForEveryListedPair) {
  for (int type = 0; type < kConnectorTypes; ++type)
    for (int conv : {0, 1, 2}) {
      std::string r = render_l2o(type, 0, conv);
      std::string base = render_l2o(type, 1, conv);
      size_t pairs = std::count(base.begin(), base.end(), ':') + (type == 3 ? 1 : 0);
      EXPECT_EQ(static_cast<size_t>(std::count(r.begin(), r.end(), ':')), pairs) << type;
      for (size_t at = r.find(':'); at != std::string::npos; at = r.find(':', at + 1)) {
        EXPECT_EQ(r[at + 1], '0') << type << " " << r;
        EXPECT_TRUE(at + 2 == r.size() || r[at + 2] == ';') << type << " " << r;
      }
    }
  std::array<int, 5> ids;
  EXPECT_EQ(logical_connector2ocpp_connectors(1, 1, 3, 0, 0, ids), 1);  // type 3 pair 11
  EXPECT_EQ(ids[0], 0);
}

TEST(ConnectorMapping, PartExamples) {
  std::array<int, 5> ids;
  ASSERT_EQ(logical_connector2ocpp_connectors(1, 1, 2, 6, 0, ids), 2);
  EXPECT_EQ(ids[0], 4);
  EXPECT_EQ(ids[1], 3);
  EXPECT_EQ(ids[2], -1);
  ASSERT_EQ(logical_connector2ocpp_connectors(1, 1, 2, 6, 1, ids), 1);
  EXPECT_EQ(ids[0], 4);
  ASSERT_EQ(logical_connector2ocpp_connectors(1, 1, 2, 6, 2, ids), 1);
  EXPECT_EQ(ids[0], 2);
  // Unknown model: type 0 gives lc 0 two physical connectors.
  ASSERT_EQ(logical_connector2ocpp_connectors(0, 0, 0, 1, 0, ids), 2);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);
}

TEST(ConnectorMapping, IndexesOutsideTheTablesGiveNothing) {
  std::array<int, 5> ids;
  std::array<int, 3> lcs;
  struct {
    int lc, pc, type, kind;
  } bad[] = {{3, 0, 0, 1}, {-1, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 18, 1}, {0, 0, -1, 1}, {0, 0, 0, 8}};
  for (auto b : bad) {
    EXPECT_EQ(logical_connector2ocpp_connectors(b.lc, b.pc, b.type, b.kind, 0, ids), 0);
    EXPECT_EQ(ids[0], -1);
  }
  connectors_set_conversion_type_source([] { return 0; });
  EXPECT_EQ(ocpp_connector2logical_connectors(5, 1, 2, lcs), 0);
  EXPECT_EQ(ocpp_connector2logical_connectors(-1, 1, 2, lcs), 0);
  EXPECT_EQ(ocpp_connector2logical_connectors(1, 10, 2, lcs), 0);
  EXPECT_EQ(ocpp_connector2physical_connector(5, 1, 2), -1);
  EXPECT_EQ(ocpp_connector2physical_connector(1, 1, 18), -1);
  connectors_set_conversion_type_source(nullptr);
}

int g_conversion = 0;

// "a,b/c/-/..." for OCPP ids 0..4.
std::string render_o2l(int type, int kind) {
  std::string out;
  for (int id = 0; id < kOcppIds; ++id) {
    std::array<int, 3> lcs;
    int n = ocpp_connector2logical_connectors(id, kind, type, lcs);
    if (id) out += "/";
    if (n == 0) out += "-";
    for (int k = 0; k < n; ++k) out += (k ? "," : "") + std::to_string(lcs[k]);
  }
  return out;
}

std::string render_o2p(int type, int kind) {
  std::string out;
  for (int id = 0; id < kOcppIds; ++id) {
    int p = ocpp_connector2physical_connector(id, kind, type);
    out += (id ? "/" : "") + (p < 0 ? std::string("-") : std::to_string(p));
  }
  return out;
}

class OcppMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    connectors_set_conversion_type_source([] { return g_conversion; });
  }
  void TearDown() override { connectors_set_conversion_type_source(nullptr); }
};

const std::map<int, std::pair<const char *, const char *>> kO2LBase = {
    {0, {"0/0/0/-/-", "0/0/-/-/-"}},          {6, {"0/0/0/-/-", "0/0/-/-/-"}},
    {1, {"0,1,0/0/-/-/-", "0,1,0/0/-/-/-"}},  {2, {"0,1,0/0/0/1/1", "0,1,0/0/1/-/-"}},
    {3, {"0,1,0/1/0/0/-", "0,1,0/1/0/-/-"}},  {8, {"0,1,0/1/0/-/-", "0,1,0/1/0/-/-"}},
    {13, {"0,1,0/1/0/-/-", "0,1,0/1/0/-/-"}}, {17, {"0,1,0/1/0/-/-", "0,1,0/1/0/-/-"}},
    {4, {"0,1,0/0/1/-/-", "0,1,0/0/1/-/-"}},  {9, {"0,1,0/0/1/-/-", "0,1,0/0/1/-/-"}},
    {10, {"0,1,0/0/1/-/-", "0,1,0/0/1/-/-"}}, {14, {"0,1,0/0/1/-/-", "0,1,0/0/1/-/-"}},
    {5, {"0,1,0/0/1/1/-", "0,1,0/0/1/-/-"}},  {7, {"0/0/-/-/-", "0/0/-/-/-"}},
    {12, {"0/0/-/-/-", "0/0/-/-/-"}},         {16, {"0/0/-/-/-", "0/0/-/-/-"}},
    {11, {"0,1,0/2/0/1/-", "0,1,0/2/0/1/-"}}, {15, {"0,1,0/1/2/0/-", "0,1,0/1/2/0/-"}},
};

const std::map<int, std::pair<const char *, const char *>> kO2PBase = {
    {0, {"0/1/0/-/-", "0/0/-/-/-"}},  {1, {"0/0/-/-/-", "0/0/-/-/-"}},
    {7, {"0/0/-/-/-", "0/0/-/-/-"}},  {12, {"0/0/-/-/-", "0/0/-/-/-"}},
    {16, {"0/0/-/-/-", "0/0/-/-/-"}}, {2, {"0/1/0/0/1", "0/0/0/-/-"}},
    {3, {"0/0/0/1/-", "0/0/0/-/-"}},  {5, {"0/0/0/1/-", "0/0/0/-/-"}},
    {4, {"0/0/0/-/-", "0/0/0/-/-"}},  {8, {"0/0/0/-/-", "0/0/0/-/-"}},
    {9, {"0/0/0/-/-", "0/0/0/-/-"}},  {10, {"0/0/0/-/-", "0/0/0/-/-"}},
    {13, {"0/0/0/-/-", "0/0/0/-/-"}}, {14, {"0/0/0/-/-", "0/0/0/-/-"}},
    {17, {"0/0/0/-/-", "0/0/0/-/-"}}, {6, {"0/0/1/-/-", "0/0/-/-/-"}},
    {11, {"0/0/0/0/-", "0/0/0/0/-"}}, {15, {"0/0/0/0/-", "0/0/0/0/-"}},
};

bool in(int t, std::initializer_list<int> s) { return std::find(s.begin(), s.end(), t) != s.end(); }

// The base with OCPP id 0 (or ids 1 and up) taken away.
std::string without(std::string base, bool id0, bool rest) {
  std::string out;
  size_t start = 0;
  for (int id = 0; id < kOcppIds; ++id) {
    size_t end = base.find('/', start);
    std::string cell = base.substr(start, end == std::string::npos ? end : end - start);
    if ((id == 0 && id0) || (id > 0 && rest)) cell = "-";
    out += (id ? "/" : "") + cell;
    start = end + 1;
  }
  return out;
}

TEST_F(OcppMapping, EveryKindOfBothTables) {
  for (int type = 0; type < kConnectorTypes; ++type)
    for (int kind = 0; kind < kOcppToLogicalKinds; ++kind) {
      std::string def = kO2LBase.at(type).first, jl = kO2LBase.at(type).second;
      std::string pdef = kO2PBase.at(type).first, pjl = kO2PBase.at(type).second;
      if (kind == 4) {
        def = without(def, !in(type, {1, 15}), false);
        jl = without(jl, in(type, {4, 5, 8, 13, 17}), false);
        pdef = without(pdef, true, false);
        pjl = without(pjl, true, false);
      } else if (kind == 5) {
        def = without(def, in(type, {3, 4, 5, 8, 13, 17}), false);
        jl = without(jl, in(type, {4, 5, 8, 13, 17}), false);
        pdef = without(pdef, !in(type, {0, 6, 7, 12, 16}), false);
        pjl = without(pjl, true, false);
      } else if (kind == 9) {
        def = without(def, false, in(type, {3, 4, 5, 8}));
        jl = without(jl, false, in(type, {1, 4, 5, 8}));
      }
      for (int conv : {0, 1, 3}) {
        g_conversion = conv;
        EXPECT_EQ(render_o2l(type, kind), def) << "type " << type << " kind " << kind;
        EXPECT_EQ(render_o2p(type, kind), pdef) << "type " << type << " kind " << kind;
      }
      g_conversion = 2;
      EXPECT_EQ(render_o2l(type, kind), jl) << "type " << type << " kind " << kind;
      EXPECT_EQ(render_o2p(type, kind), pjl) << "type " << type << " kind " << kind;
    }
}

// Every id a logical/physical pair is shown as leads back to that pair.
TEST_F(OcppMapping, FirstIdLeadsBackToItsConnector) {
  for (int type = 0; type < kConnectorTypes; ++type)
    for (int l = 0; l < 3; ++l)
      for (int p = 0; p < 2; ++p)
        for (int conv : {0, 2}) {
          std::array<int, 5> ids;
          if (logical_connector2ocpp_connectors(l, p, type, 6, conv, ids) == 0) continue;
          g_conversion = conv;
          std::array<int, 3> lcs;
          int n = ocpp_connector2logical_connectors(ids[0], 6, type, lcs);
          EXPECT_TRUE(std::find(lcs.begin(), lcs.begin() + n, l) != lcs.begin() + n)
              << "type " << type << " lc " << l << " pc " << p << " conv " << conv;
          if (conv == 0) {
            EXPECT_EQ(ocpp_connector2physical_connector(ids[0], 6, type), p)
                << "type " << type << " lc " << l << " pc " << p;
          }
        }
}

TEST_F(OcppMapping, ThirdIdOfTypeEightIsAWrongConnector) {
  std::array<int, 3> lcs;
  g_conversion = 0;
  EXPECT_EQ(ocpp_connector2logical_connectors(3, 4, 8, lcs), 0);
  EXPECT_EQ(lcs[0], -1);
}

using ConversionSetting = TempRoot;

TEST_F(ConversionSetting, ReadFromTheBackendLinkPackage) {
  std::ofstream(root_ / "etc/config/talvend")
      << "config internal 'internal'\n\toption connectors_conversion_type '2'\n";
  EXPECT_EQ(connectors_conversion_type(), 2);
  std::array<int, 3> lcs;
  EXPECT_EQ(ocpp_connector2logical_connectors(2, 1, 0, lcs), 0);  // just-logical type 0
  std::filesystem::remove(root_ / "etc/config/talvend");
  EXPECT_EQ(connectors_conversion_type(), 0);
  EXPECT_EQ(ocpp_connector2logical_connectors(2, 1, 0, lcs), 1);
}

TEST(ConnectorMapping, LogsEachIdCopied) {
  std::array<int, 5> ids;
  LogRecord rec;
  ASSERT_EQ(logical_connector2ocpp_connectors(1, 1, 2, 6, 0, ids), 2);
  auto lines = rec.at(LOG_DEBUG);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "cids[0] = 4\n"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "cids[1] = 3\n"), lines.end());
}

}  // namespace
