// Connector types from serial number and factory code, the mappings between
// logical/physical connectors and OCPP ids.
#include "connectors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

// The ids of one physical connector, as the caller sees them.
std::vector<int> l2o(int lc, int pc, int type, int kind, int conversion) {
  std::array<int, 5> ids;
  ids.fill(7);
  int n = logical_connector2ocpp_connectors(lc, pc, type, kind, conversion, ids);
  EXPECT_EQ(ids[static_cast<size_t>(n)], -1) << "type " << type << " kind " << kind;
  return std::vector<int>(ids.begin(), ids.begin() + n);
}

// The ids of every listed pair for kinds 1 to 6, one row per pair, for the
// default, just-one-physical and just-logical presentations.
struct pair_ids {
  int lc, pc;
  std::vector<int> def, one, logical;
};
struct l2o_row {
  std::vector<int> types;
  std::vector<pair_ids> pairs;
};
const l2o_row kLogicalToOcpp[] = {
    {{0}, {{0, 0, {2, 1}, {2}, {1}}, {0, 1, {1, 2}, {1}, {1}}}},
    {{1}, {{0, 0, {1}, {1}, {1}}}},
    {{2},
     {{0, 0, {2, 1}, {2}, {1}},
      {0, 1, {1, 2}, {1}, {1}},
      {1, 0, {3, 4}, {3}, {2}},
      {1, 1, {4, 3}, {4}, {2}}}},
    {{3}, {{0, 0, {2, 3}, {2}, {2}}, {0, 1, {3, 2}, {3}, {2}}, {1, 0, {1}, {1}, {1}}}},
    {{4}, {{0, 0, {1}, {1}, {1}}, {1, 0, {2}, {2}, {2}}}},
    {{5}, {{0, 0, {1}, {1}, {1}}, {1, 0, {2, 3}, {2}, {2}}, {1, 1, {3, 2}, {3}, {2}}}},
    {{6}, {{0, 0, {1, 2}, {1}, {1}}, {0, 1, {2, 1}, {2}, {1}}}},
    {{7, 12, 16}, {{0, 0, {1}, {1}, {1}}}},
    {{8, 13, 17}, {{0, 0, {2}, {2}, {2}}, {1, 0, {1}, {1}, {1}}}},
    {{9, 10, 14}, {{0, 0, {1}, {1}, {1}}, {1, 0, {2}, {2}, {2}}}},
    {{11}, {{0, 0, {2}, {2}, {2}}, {1, 0, {3}, {3}, {3}}, {2, 0, {1}, {1}, {1}}}},
    {{15}, {{0, 0, {3}, {3}, {3}}, {1, 0, {1}, {1}, {1}}, {2, 0, {2}, {2}, {2}}}},
};

bool in(int t, std::initializer_list<int> s) { return std::find(s.begin(), s.end(), t) != s.end(); }

TEST(ConnectorMapping, LogicalToOcppEveryKind) {
  int covered = 0;
  for (const auto &row : kLogicalToOcpp)
    for (int type : row.types) {
      ++covered;
      for (int lc = 0; lc < 3; ++lc)
        for (int pc = 0; pc < 2; ++pc) {
          const pair_ids *p = nullptr;
          for (const auto &x : row.pairs)
            if (x.lc == lc && x.pc == pc) p = &x;
          // Kind 0 gives id 0 for every listed pair (type 3 also lists 11).
          bool listed0 = p || (type == 3 && lc == 1 && pc == 1);
          for (int conv : {0, 1, 2})
            EXPECT_EQ(l2o(lc, pc, type, 0, conv), listed0 ? std::vector<int>{0} : std::vector<int>{})
                << "type " << type << " lc " << lc << " pc " << pc << " conv " << conv;
          std::vector<int> none;
          for (int kind = 1; kind <= 6; ++kind) {
            EXPECT_EQ(l2o(lc, pc, type, kind, 0), p ? p->def : none) << type << lc << pc << kind;
            EXPECT_EQ(l2o(lc, pc, type, kind, 1), p ? p->one : none) << type << lc << pc << kind;
            EXPECT_EQ(l2o(lc, pc, type, kind, 2), p ? p->logical : none) << type << lc << pc << kind;
          }
          // Kind 7: the default answers as kinds 1 to 6; the other two give
          // kind 0's answer except on types 12, 13, 16 and 17.
          EXPECT_EQ(l2o(lc, pc, type, 7, 0), p ? p->def : none);
          bool keeps = in(type, {12, 13, 16, 17});
          EXPECT_EQ(l2o(lc, pc, type, 7, 1), keeps ? (p ? p->one : none) : l2o(lc, pc, type, 0, 1))
              << type << lc << pc;
          EXPECT_EQ(l2o(lc, pc, type, 7, 2),
                    keeps ? (p ? p->logical : none) : l2o(lc, pc, type, 0, 2))
              << type << lc << pc;
        }
    }
  EXPECT_EQ(covered, kConnectorTypes);
}

TEST(ConnectorMapping, TypeTwoAndUnknownModelIds) {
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

std::vector<int> o2l(int id, int kind, int type) {
  std::array<int, 3> lcs;
  int n = ocpp_connector2logical_connectors(id, kind, type, lcs);
  return std::vector<int>(lcs.begin(), lcs.begin() + n);
}

class OcppMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    connectors_set_conversion_type_source([] { return g_conversion; });
  }
  void TearDown() override { connectors_set_conversion_type_source(nullptr); }
};

// OCPP ids 0 to 4 -> logical connectors, for the kinds that share the base
// table: default presentation, just-logical presentation.
using lcs5 = std::array<std::vector<int>, 5>;
const struct {
  std::vector<int> types;
  lcs5 def, logical;
} kOcppToLogical[] = {
    {{0, 6}, {{{0}, {0}, {0}, {}, {}}}, {{{0}, {0}, {}, {}, {}}}},
    {{1}, {{{0, 1, 0}, {0}, {}, {}, {}}}, {{{0, 1, 0}, {0}, {}, {}, {}}}},
    {{2}, {{{0, 1, 0}, {0}, {0}, {1}, {1}}}, {{{0, 1, 0}, {0}, {1}, {}, {}}}},
    {{3}, {{{0, 1, 0}, {1}, {0}, {0}, {}}}, {{{0, 1, 0}, {1}, {0}, {}, {}}}},
    {{8, 13, 17}, {{{0, 1, 0}, {1}, {0}, {}, {}}}, {{{0, 1, 0}, {1}, {0}, {}, {}}}},
    {{4, 9, 10, 14}, {{{0, 1, 0}, {0}, {1}, {}, {}}}, {{{0, 1, 0}, {0}, {1}, {}, {}}}},
    {{5}, {{{0, 1, 0}, {0}, {1}, {1}, {}}}, {{{0, 1, 0}, {0}, {1}, {}, {}}}},
    {{7, 12, 16}, {{{0}, {0}, {}, {}, {}}}, {{{0}, {0}, {}, {}, {}}}},
    {{11}, {{{0, 1, 0}, {2}, {0}, {1}, {}}}, {{{0, 1, 0}, {2}, {0}, {1}, {}}}},
    {{15}, {{{0, 1, 0}, {1}, {2}, {0}, {}}}, {{{0, 1, 0}, {1}, {2}, {0}, {}}}},
};

// OCPP ids 0 to 4 -> physical connector (-1 none), base of kinds other
// than 4 and 5: default presentation, just-logical presentation.
const struct {
  std::vector<int> types;
  std::array<int, 5> def, logical;
} kOcppToPhysical[] = {
    {{0}, {0, 1, 0, -1, -1}, {0, 0, -1, -1, -1}},
    {{1, 7, 12, 16}, {0, 0, -1, -1, -1}, {0, 0, -1, -1, -1}},
    {{2}, {0, 1, 0, 0, 1}, {0, 0, 0, -1, -1}},
    {{3, 5}, {0, 0, 0, 1, -1}, {0, 0, 0, -1, -1}},
    {{4, 8, 9, 10, 13, 14, 17}, {0, 0, 0, -1, -1}, {0, 0, 0, -1, -1}},
    {{6}, {0, 0, 1, -1, -1}, {0, 0, -1, -1, -1}},
    {{11, 15}, {0, 0, 0, 0, -1}, {0, 0, 0, 0, -1}},
};

TEST_F(OcppMapping, OcppToLogicalEveryKind) {
  int covered = 0;
  for (const auto &row : kOcppToLogical)
    for (int type : row.types) {
      ++covered;
      for (int kind = 0; kind < kOcppToLogicalKinds; ++kind)
        for (int id = 0; id < kOcppIds; ++id) {
          std::vector<int> def = row.def[static_cast<size_t>(id)];
          std::vector<int> jl = row.logical[static_cast<size_t>(id)];
          if (kind == 4 && id == 0) {
            if (!in(type, {1, 15})) def.clear();
            if (in(type, {4, 5, 8, 13, 17})) jl.clear();
          } else if (kind == 5 && id == 0) {
            if (in(type, {3, 4, 5, 8, 13, 17})) def.clear();
            if (in(type, {4, 5, 8, 13, 17})) jl.clear();
          } else if (kind == 9 && id >= 1) {
            if (in(type, {3, 4, 5, 8})) def.clear();
            if (in(type, {1, 4, 5, 8})) jl.clear();
          }
          for (int conv : {0, 1, 3}) {
            g_conversion = conv;
            EXPECT_EQ(o2l(id, kind, type), def) << "type " << type << " kind " << kind << " id " << id;
          }
          g_conversion = 2;
          EXPECT_EQ(o2l(id, kind, type), jl) << "type " << type << " kind " << kind << " id " << id;
        }
    }
  EXPECT_EQ(covered, kConnectorTypes);
}

TEST_F(OcppMapping, OcppToPhysicalEveryKind) {
  int covered = 0;
  for (const auto &row : kOcppToPhysical)
    for (int type : row.types) {
      ++covered;
      for (int kind = 0; kind < kOcppToLogicalKinds; ++kind)
        for (int id = 0; id < kOcppIds; ++id) {
          int def = row.def[static_cast<size_t>(id)], jl = row.logical[static_cast<size_t>(id)];
          if (kind == 4 && id == 0) def = jl = -1;
          if (kind == 5 && id == 0) {
            if (!in(type, {0, 6, 7, 12, 16})) def = -1;
            jl = -1;
          }
          for (int conv : {0, 1, 3}) {
            g_conversion = conv;
            EXPECT_EQ(ocpp_connector2physical_connector(id, kind, type), def)
                << "type " << type << " kind " << kind << " id " << id;
          }
          g_conversion = 2;
          EXPECT_EQ(ocpp_connector2physical_connector(id, kind, type), jl)
              << "type " << type << " kind " << kind << " id " << id;
        }
    }
  EXPECT_EQ(covered, kConnectorTypes);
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
