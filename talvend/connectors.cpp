#include "connectors.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "korvanta.h"
#include "log.h"
#include "root.h"
#include "serialnumber.h"
#include "ucix.h"

namespace {

// ---- the tables, built at compile time from the compact descriptions ----

// Logical-to-OCPP cells of one type: "LP:id,id;LP:id" ("00:2,1;01:1,2").
struct l2o_row {
  const char *def, *one, *logical;
};

// Index = connector type.
constexpr l2o_row kL2O[kConnectorTypes] = {
    /* 0 */ {"00:2,1;01:1,2", "00:2;01:1", "00:1;01:1"},
    /* 1 */ {"00:1", "00:1", "00:1"},
    /* 2 */ {"00:2,1;01:1,2;10:3,4;11:4,3", "00:2;01:1;10:3;11:4", "00:1;01:1;10:2;11:2"},
    /* 3 */ {"00:2,3;01:3,2;10:1", "00:2;01:3;10:1", "00:2;01:2;10:1"},
    /* 4 */ {"00:1;10:2", "00:1;10:2", "00:1;10:2"},
    /* 5 */ {"00:1;10:2,3;11:3,2", "00:1;10:2;11:3", "00:1;10:2;11:2"},
    /* 6 */ {"00:1,2;01:2,1", "00:1;01:2", "00:1;01:1"},
    /* 7 */ {"00:1", "00:1", "00:1"},
    /* 8 */ {"00:2;10:1", "00:2;10:1", "00:2;10:1"},
    /* 9 */ {"00:1;10:2", "00:1;10:2", "00:1;10:2"},
    /* 10 */ {"00:1;10:2", "00:1;10:2", "00:1;10:2"},
    /* 11 */ {"00:2;10:3;20:1", "00:2;10:3;20:1", "00:2;10:3;20:1"},
    /* 12 */ {"00:1", "00:1", "00:1"},
    /* 13 */ {"00:2;10:1", "00:2;10:1", "00:2;10:1"},
    /* 14 */ {"00:1;10:2", "00:1;10:2", "00:1;10:2"},
    /* 15 */ {"00:3;10:1;20:2", "00:3;10:1;20:2", "00:3;10:1;20:2"},
    /* 16 */ {"00:1", "00:1", "00:1"},
    /* 17 */ {"00:2;10:1", "00:2;10:1", "00:2;10:1"},
};

// OCPP-to-logical cells of one type for ids 0..4: "0,1,0/0/0/-/-".
struct o2l_row {
  const char *def, *logical;
};
constexpr o2l_row kO2L[kConnectorTypes] = {
    /* 0 */ {"0/0/0/-/-", "0/0/-/-/-"},
    /* 1 */ {"0,1,0/0/-/-/-", "0,1,0/0/-/-/-"},
    /* 2 */ {"0,1,0/0/0/1/1", "0,1,0/0/1/-/-"},
    /* 3 */ {"0,1,0/1/0/0/-", "0,1,0/1/0/-/-"},
    /* 4 */ {"0,1,0/0/1/-/-", "0,1,0/0/1/-/-"},
    /* 5 */ {"0,1,0/0/1/1/-", "0,1,0/0/1/-/-"},
    /* 6 */ {"0/0/0/-/-", "0/0/-/-/-"},
    /* 7 */ {"0/0/-/-/-", "0/0/-/-/-"},
    /* 8 */ {"0,1,0/1/0/-/-", "0,1,0/1/0/-/-"},
    /* 9 */ {"0,1,0/0/1/-/-", "0,1,0/0/1/-/-"},
    /* 10 */ {"0,1,0/0/1/-/-", "0,1,0/0/1/-/-"},
    /* 11 */ {"0,1,0/2/0/1/-", "0,1,0/2/0/1/-"},
    /* 12 */ {"0/0/-/-/-", "0/0/-/-/-"},
    /* 13 */ {"0,1,0/1/0/-/-", "0,1,0/1/0/-/-"},
    /* 14 */ {"0,1,0/0/1/-/-", "0,1,0/0/1/-/-"},
    /* 15 */ {"0,1,0/1/2/0/-", "0,1,0/1/2/0/-"},
    /* 16 */ {"0/0/-/-/-", "0/0/-/-/-"},
    /* 17 */ {"0,1,0/1/0/-/-", "0,1,0/1/0/-/-"},
};

// OCPP-to-physical cells of one type for ids 0..4.
constexpr o2l_row kO2P[kConnectorTypes] = {
    /* 0 */ {"0/1/0/-/-", "0/0/-/-/-"},
    /* 1 */ {"0/0/-/-/-", "0/0/-/-/-"},
    /* 2 */ {"0/1/0/0/1", "0/0/0/-/-"},
    /* 3 */ {"0/0/0/1/-", "0/0/0/-/-"},
    /* 4 */ {"0/0/0/-/-", "0/0/0/-/-"},
    /* 5 */ {"0/0/0/1/-", "0/0/0/-/-"},
    /* 6 */ {"0/0/1/-/-", "0/0/-/-/-"},
    /* 7 */ {"0/0/-/-/-", "0/0/-/-/-"},
    /* 8 */ {"0/0/0/-/-", "0/0/0/-/-"},
    /* 9 */ {"0/0/0/-/-", "0/0/0/-/-"},
    /* 10 */ {"0/0/0/-/-", "0/0/0/-/-"},
    /* 11 */ {"0/0/0/0/-", "0/0/0/0/-"},
    /* 12 */ {"0/0/-/-/-", "0/0/-/-/-"},
    /* 13 */ {"0/0/0/-/-", "0/0/0/-/-"},
    /* 14 */ {"0/0/0/-/-", "0/0/0/-/-"},
    /* 15 */ {"0/0/0/0/-", "0/0/0/0/-"},
    /* 16 */ {"0/0/-/-/-", "0/0/-/-/-"},
    /* 17 */ {"0/0/0/-/-", "0/0/0/-/-"},
};

constexpr bool one_of(int t, std::initializer_list<int> set) {
  for (int s : set)
    if (s == t) return true;
  return false;
}

struct tables {
  int8_t def[kLogicalToOcppKinds][kConnectorTypes][3][2][4];
  int8_t one[kLogicalToOcppKinds][kConnectorTypes][3][2][4];
  int8_t logical[kLogicalToOcppKinds][kConnectorTypes][3][2][4];
  int8_t def_l[kOcppToLogicalKinds][kConnectorTypes][kOcppIds][3];
  int8_t logical_l[kOcppToLogicalKinds][kConnectorTypes][kOcppIds][3];
  int8_t def_p[kOcppToLogicalKinds][kConnectorTypes][kOcppIds];
  int8_t logical_p[kOcppToLogicalKinds][kConnectorTypes][kOcppIds];
};

// Fills cells[lc][pc][] of one type from "LP:id,id;LP:id"; with zero set,
// every listed pair gets the single id 0.
constexpr void fill_l2o(int8_t (&cells)[3][2][4], const char *s, bool zero) {
  while (*s) {
    int lc = s[0] - '0', pc = s[1] - '0';
    s += 3;  // "LP:"
    int n = 0;
    while (*s && *s != ';') {
      if (*s != ',' && n < 4) cells[lc][pc][n++] = static_cast<int8_t>(*s - '0');
      ++s;
    }
    if (zero) {
      cells[lc][pc][0] = 0;
      for (int k = 1; k < 4; ++k) cells[lc][pc][k] = -1;
    }
    if (*s == ';') ++s;
  }
}

// Fills the 5 id cells from "a,b,c/d/-/..." into 3-entry lists.
constexpr void fill_o2l(int8_t (&cells)[kOcppIds][3], const char *s) {
  for (int id = 0; id < kOcppIds && *s; ++id) {
    int n = 0;
    while (*s && *s != '/') {
      if (*s >= '0' && *s <= '9' && n < 3) cells[id][n++] = static_cast<int8_t>(*s - '0');
      ++s;
    }
    if (*s == '/') ++s;
  }
}

constexpr void fill_o2p(int8_t (&cells)[kOcppIds], const char *s) {
  for (int id = 0; id < kOcppIds && *s; ++id) {
    if (*s >= '0' && *s <= '9') cells[id] = static_cast<int8_t>(*s - '0');
    while (*s && *s != '/') ++s;
    if (*s == '/') ++s;
  }
}

constexpr tables build() {
  tables t{};
  // -1 everywhere first.
  for (int k = 0; k < kLogicalToOcppKinds; ++k)
    for (int ty = 0; ty < kConnectorTypes; ++ty)
      for (int l = 0; l < 3; ++l)
        for (int p = 0; p < 2; ++p)
          for (int n = 0; n < 4; ++n)
            t.def[k][ty][l][p][n] = t.one[k][ty][l][p][n] = t.logical[k][ty][l][p][n] = -1;
  for (int k = 0; k < kOcppToLogicalKinds; ++k)
    for (int ty = 0; ty < kConnectorTypes; ++ty)
      for (int id = 0; id < kOcppIds; ++id) {
        t.def_p[k][ty][id] = t.logical_p[k][ty][id] = -1;
        for (int n = 0; n < 3; ++n) t.def_l[k][ty][id][n] = t.logical_l[k][ty][id][n] = -1;
      }

  for (int ty = 0; ty < kConnectorTypes; ++ty) {
    const l2o_row &r = kL2O[ty];
    // Kind 0: id 0 for every listed pair (type 3 also lists the pair 11).
    const char *extra = ty == 3 ? "11:0" : "";
    fill_l2o(t.def[0][ty], r.def, true);
    fill_l2o(t.one[0][ty], r.one, true);
    fill_l2o(t.logical[0][ty], r.logical, true);
    fill_l2o(t.def[0][ty], extra, true);
    fill_l2o(t.one[0][ty], extra, true);
    fill_l2o(t.logical[0][ty], extra, true);
    for (int k = 1; k <= 7; ++k) {
      fill_l2o(t.def[k][ty], r.def, false);
      bool keep = k != 7 || one_of(ty, {12, 13, 16, 17});
      if (keep) {
        fill_l2o(t.one[k][ty], r.one, false);
        fill_l2o(t.logical[k][ty], r.logical, false);
      } else {
        for (int l = 0; l < 3; ++l)
          for (int p = 0; p < 2; ++p)
            for (int n = 0; n < 4; ++n) {
              t.one[k][ty][l][p][n] = t.one[0][ty][l][p][n];
              t.logical[k][ty][l][p][n] = t.logical[0][ty][l][p][n];
            }
      }
    }

    for (int k = 0; k < kOcppToLogicalKinds; ++k) {
      fill_o2l(t.def_l[k][ty], kO2L[ty].def);
      fill_o2l(t.logical_l[k][ty], kO2L[ty].logical);
      fill_o2p(t.def_p[k][ty], kO2P[ty].def);
      fill_o2p(t.logical_p[k][ty], kO2P[ty].logical);
    }
    auto clear_l = [](int8_t(&cells)[kOcppIds][3], int from, int to) {
      for (int id = from; id <= to; ++id)
        for (int n = 0; n < 3; ++n) cells[id][n] = -1;
    };
    // Kind 4: id 0 maps to nothing.
    if (!one_of(ty, {1, 15})) clear_l(t.def_l[4][ty], 0, 0);
    if (one_of(ty, {4, 5, 8, 13, 17})) clear_l(t.logical_l[4][ty], 0, 0);
    // Kind 5.
    if (one_of(ty, {3, 4, 5, 8, 13, 17})) clear_l(t.def_l[5][ty], 0, 0);
    if (one_of(ty, {4, 5, 8, 13, 17})) clear_l(t.logical_l[5][ty], 0, 0);
    // Kind 9: ids 1 and up map to nothing.
    if (one_of(ty, {3, 4, 5, 8})) clear_l(t.def_l[9][ty], 1, 4);
    if (one_of(ty, {1, 4, 5, 8})) clear_l(t.logical_l[9][ty], 1, 4);
    // Physical: kind 4 id 0 none in both; kind 5 id 0 none except a few.
    t.def_p[4][ty][0] = t.logical_p[4][ty][0] = -1;
    if (!one_of(ty, {0, 6, 7, 12, 16})) t.def_p[5][ty][0] = -1;
    t.logical_p[5][ty][0] = -1;
  }
  return t;
}

constexpr tables kTables = build();

conversion_type_fn g_conversion_source = nullptr;

int read_conversion_type_from_file() {
  ucix_context *ctx = ucix_init("talvend");
  if (!ctx) return 0;
  int v = ucix_get_option_int_def(ctx, "talvend", "internal", "connectors_conversion_type", 0);
  ucix_cleanup(ctx);
  return v;
}

bool in(int v, int lo, int hi) { return v >= lo && v <= hi; }

// A file as stat sees it (absent: exists false).
struct file_id {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};
};

file_id id_of(const std::string &path) {
  file_id f;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return f;
  f = file_id{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return f;
}

bool same(const file_id &a, const file_id &b) {
  return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// Unchanged for a while: a file rewritten within the same clock tick would keep its times.
bool settled(const file_id &f) {
  if (!f.exists) return true;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<int64_t>(now.tv_sec) - f.ctime.tv_sec) * 1000000000 + (now.tv_nsec - f.ctime.tv_nsec) >
         100000000;
}

// The unit's factory code: the maker package is read again only when its
// file or its saved changes are not the ones read last (every message of a
// point whose connector type depends on it asks).
std::string factory_code() {
  static file_id conf_seen, delta_seen;
  static bool valid = false;
  static std::string code;
  file_id conf = id_of(station::path("/etc/config/korvanta"));
  file_id delta = id_of(uci_korvanta_change_file());
  if (valid && same(conf, conf_seen) && same(delta, delta_seen)) return code;
  uci_korvanta_init();
  code = uci_korvanta_factory_code_get();
  conf_seen = conf;
  delta_seen = delta;
  valid = settled(conf) && settled(delta);
  return code;
}

}  // namespace

const l2o_table &default_connectors = kTables.def;
const l2o_table &just_one_physical_connectors = kTables.one;
const l2o_table &just_logical_connectors = kTables.logical;
const o2l_table &default_locpp_connectors = kTables.def_l;
const o2l_table &just_logical_locpp_connectors = kTables.logical_l;
const o2p_table &default_pocpp_connectors = kTables.def_p;
const o2p_table &just_logical_pocpp_connectors = kTables.logical_p;

void connectors_set_conversion_type_source(conversion_type_fn fn) { g_conversion_source = fn; }

int connectors_conversion_type() {
  return g_conversion_source ? g_conversion_source() : read_conversion_type_from_file();
}

int getConnectorTypeFromSnFc(const char *serial) {
  LOGDEBUG("%s", __func__);
  std::string_view sn = serial ? serial : "";
  auto model = [&](const char *m) { return sn.size() >= 2 && sn.substr(0, 2) == m; };
  if (model("7K")) return 2;
  if (model("7F")) return 3;
  std::string fc;
  auto code = [&]() -> std::string_view {
    if (fc.empty()) fc = factory_code();
    return fc;
  };
  // Characters from..from+1 of the factory code (counting from 1) equal pair.
  auto pair_at = [&](size_t from, std::string_view pair) {
    std::string_view c = code();
    return c.size() >= from + 1 && c.substr(from - 1, 2) == pair;
  };
  if (model("7J") || model("7H")) return pair_at(13, "S5") || pair_at(13, "N5") ? 5 : 4;
  if (model("7L") || model("7N")) return 1;
  if (model("7E")) return 6;
  if (model("7D")) return 7;
  if (model("7C")) return 8;
  if (model("7B")) return pair_at(10, "NN") || pair_at(12, "NN") ? 7 : 9;
  if (model("7A")) {
    parse_zefra180_factorycode(code());
    int dc = zefra180_dc_connections();
    bool ac = zefra180_has_ac_socket();
    int t = dc == 1 && ac ? 13 : dc == 1 ? 12 : dc == 2 && !ac ? 10 : 11;
    LOGDEBUG("ZEFRA180 %i", t);
    return t;
  }
  if (model("7G")) {
    parse_zefra60_factorycode(code());
    int dc = zefra60_dc_connections();
    bool ac = zefra60_has_ac_socket();
    int t = dc == 1 && ac ? 17 : dc == 1 ? 16 : dc == 2 && !ac ? 14 : 15;
    LOGDEBUG("ZEFRA60 %i", t);
    return t;
  }
  return 0;
}

int logical_connector2ocpp_connectors(int lc, int pc, int connector_type, int kind,
                                      int conversion_type, std::array<int, 5> &ids) {
  ids.fill(-1);
  if (!in(lc, 0, 2) || !in(pc, 0, 1) || !in(connector_type, 0, kConnectorTypes - 1) ||
      !in(kind, 0, kLogicalToOcppKinds - 1)) {
    LOGERR("connector out of range: lc %d pc %d type %d kind %d", lc, pc, connector_type, kind);
    return 0;
  }
  const l2o_table *table = &default_connectors;
  if (conversion_type == 1) {
    table = &just_one_physical_connectors;
  } else if (conversion_type == 2) {
    table = &just_logical_connectors;
  } else {
    LOGDEBUG("lcid %d pcid %d", lc, pc);
  }
  const int8_t *cell = (*table)[kind][connector_type][lc][pc];
  int n = 0;
  while (n < 4 && cell[n] != -1) {
    ids[n] = cell[n];
    LOGDEBUG("cids[%d] = %d\n", n, ids[n]);
    ++n;
  }
  return n;
}

int ocpp_connector2logical_connectors(int ocpp_id, int kind, int connector_type,
                                      std::array<int, 3> &lcs) {
  lcs.fill(-1);
  if (!in(ocpp_id, 0, kOcppIds - 1) || !in(connector_type, 0, kConnectorTypes - 1) ||
      !in(kind, 0, kOcppToLogicalKinds - 1)) {
    LOGERR("ocpp connector out of range: id %d type %d kind %d", ocpp_id, connector_type, kind);
    return 0;
  }
  const o2l_table &table =
      connectors_conversion_type() == 2 ? just_logical_locpp_connectors : default_locpp_connectors;
  const int8_t *cell = table[kind][connector_type][ocpp_id];
  int n = 0;
  while (n < 3 && cell[n] != -1) {
    lcs[n] = cell[n];
    LOGDEBUG("cids[%d] = %d\n", n, lcs[n]);
    ++n;
  }
  return n;
}

int ocpp_connector2physical_connector(int ocpp_id, int kind, int connector_type) {
  if (!in(ocpp_id, 0, kOcppIds - 1) || !in(connector_type, 0, kConnectorTypes - 1) ||
      !in(kind, 0, kOcppToLogicalKinds - 1)) {
    LOGERR("ocpp connector out of range: id %d type %d kind %d", ocpp_id, connector_type, kind);
    return -1;
  }
  const o2p_table &table =
      connectors_conversion_type() == 2 ? just_logical_pocpp_connectors : default_pocpp_connectors;
  return table[kind][connector_type][ocpp_id];
}

