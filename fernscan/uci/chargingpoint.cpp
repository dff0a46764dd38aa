#include "chargingpoint.h"

#include <cstring>

#include "log.h"
#include "root.h"

namespace fernscan {

unsigned model_of(const char *sn) {
  if (sn && strncmp(sn, "7K", 2) == 0) return M_7K;
  if (sn && strncmp(sn, "7L", 2) == 0) return M_7L;
  return M_OTHER;
}

int tod_parse(const char *text) {
  int h = 0, m = 0, s = 0;
  if (!text || sscanf(text, "%d:%d:%d", &h, &m, &s) != 3) return -1;
  long long v = static_cast<long long>(h) * 3600 + static_cast<long long>(m) * 60 + s;
  // A text beyond the range of the value reads as unset.
  if (v < 0 || v > 0x7fffffff) return -1;
  return static_cast<int>(v);
}

std::string tod_format(int seconds) {
  if (seconds == -1) return "";
  if (seconds < 0) seconds = 0;
  seconds %= 86400;
  char buf[16];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return buf;
}

namespace {

// Re-reads an option into out; 1 when it differs from the cache (which
// then takes it), 0 when equal or missing.
template <class T>
int reread(ucipkg::handle &h, const char *section, const char *name, typename T::value &cache,
           typename T::value *out) {
  typename T::value v{};
  if (T::read(h.uci, h.package.c_str(), section, name, v) != 0) {
    if (out) *out = cache;
    return 0;
  }
  if (out) *out = v;
  if (v == cache) return 0;
  cache = v;
  return 1;
}

}  // namespace

#define FS_DEF_REREAD_FIXED(P, S, name, type, width, def, models)                                     \
  int UCIPKG_FN(P, S, name, get)(P##_ctx * ctx, UCIPKG_T(type)::value * out) {                        \
    if (!ctx || !ctx->fixed) return 0;                                                                \
    return reread<UCIPKG_T(type)>(ctx->h, ctx->section[0].c_str(), #name, ctx->fixed->name, out);     \
  }
#define FS_DEF_REREAD_SLOT(P, S, name, type, width, def, models)                                      \
  int UCIPKG_FN(P, S, name, get)(P##_ctx * ctx, int slot, UCIPKG_T(type)::value * out) {              \
    auto *r = ucipkg::slot_record(ctx, slot);                                                         \
    if (!r) return 0;                                                                                 \
    return reread<UCIPKG_T(type)>(ctx->h, ctx->section[static_cast<size_t>(slot)].c_str(), #name,     \
                                  r->name, out);                                                      \
  }
#define FS_DEF_SETADD_FIXED(P, S, name, type, width, def, models)                                     \
  int UCIPKG_FN(P, S, name, set)(P##_ctx * ctx, UCIPKG_T(type)::arg v) {                              \
    if (!ctx || !ctx->fixed) return -1;                                                               \
    return ucipkg::set<UCIPKG_T(type)>(ctx->h, ctx->section[0].c_str(), UCIPKG_OPT(name, width, 0),   \
                                       ctx->fixed->name, v, UCIPKG_FNAME(P, S, name, set));           \
  }                                                                                                   \
  int UCIPKG_FN(P, S, name, add)(P##_ctx * ctx, UCIPKG_T(type)::arg v) {                              \
    if (!ctx || !ctx->fixed) return -1;                                                               \
    return ucipkg::add<UCIPKG_T(type)>(ctx->h, ctx->section[0].c_str(), UCIPKG_OPT(name, width, 0),   \
                                       ctx->fixed->name, v, UCIPKG_FNAME(P, S, name, add));           \
  }
#define FS_DEF_SETADD_SLOT(P, S, name, type, width, def, models)                                      \
  int UCIPKG_FN(P, S, name, set)(P##_ctx * ctx, int slot, UCIPKG_T(type)::arg v) {                    \
    auto *r = ucipkg::slot_record(ctx, slot, UCIPKG_FNAME(P, S, name, set));                          \
    if (!r) return -1;                                                                                \
    return ucipkg::set<UCIPKG_T(type)>(ctx->h, ctx->section[static_cast<size_t>(slot)].c_str(),       \
                                       UCIPKG_OPT(name, width, 0), r->name, v,                        \
                                       UCIPKG_FNAME(P, S, name, set));                                \
  }                                                                                                   \
  int UCIPKG_FN(P, S, name, add)(P##_ctx * ctx, int slot, UCIPKG_T(type)::arg v) {                    \
    auto *r = ucipkg::slot_record(ctx, slot, UCIPKG_FNAME(P, S, name, add));                          \
    if (!r) return -1;                                                                                \
    return ucipkg::add<UCIPKG_T(type)>(ctx->h, ctx->section[static_cast<size_t>(slot)].c_str(),       \
                                       UCIPKG_OPT(name, width, 0), r->name, v,                        \
                                       UCIPKG_FNAME(P, S, name, add));                                \
  }
// Loads an option of the model (models column) into ucipkg_rec.
#define FS_LOAD_MODEL(P, S, name, type, width, def, models)                                           \
  if (ucipkg_model & (models))                                                                        \
    ucipkg::load<UCIPKG_T(type)>(ucipkg_h, ucipkg_sec, UCIPKG_OPT(name, width, 0), def, ucipkg_rec.name); \
  else                                                                                                \
    ucipkg_rec.name = UCIPKG_T(type)::value(def);

FS_CP_COMMON(FS_DEF_REREAD_FIXED, uci_chargingpoint, common)
FS_CP_COMMON(FS_DEF_SETADD_FIXED, uci_chargingpoint, common)
FS_CP_CONNECTOR_REREAD(FS_DEF_REREAD_SLOT, uci_chargingpoint, connector)
FS_CP_CONNECTOR_REREAD(FS_DEF_SETADD_SLOT, uci_chargingpoint, connector)
FS_CP_CONNECTOR(UCIPKG_DEF_SLOT, uci_chargingpoint, connector)

UCIPKG_DEFINE_SLOTTED(uci_chargingpoint_rt, FS_CP_RT_COMMON, common, FS_CP_RT_CONNECTOR, connector)

static void load_common(ucipkg::handle &ucipkg_h, const char *ucipkg_sec, uci_chargingpoint_common &ucipkg_rec,
                        unsigned ucipkg_model) {
  FS_CP_COMMON(FS_LOAD_MODEL, uci_chargingpoint, common)
}

static void load_connector(ucipkg::handle &ucipkg_h, const char *ucipkg_sec,
                           uci_chargingpoint_connector &ucipkg_rec) {
  const unsigned ucipkg_model = M_ALL;
  FS_CP_CONNECTOR_ALL(FS_LOAD_MODEL, uci_chargingpoint, connector)
}

uci_chargingpoint_ctx *uci_chargingpoint_init(const char *package) {
  ucix_context *uci = ucipkg::open_config_package(package);
  if (!uci) return nullptr;
  auto *ctx = new uci_chargingpoint_ctx;
  ucipkg::open_handle(ctx->h, uci, package);
  ctx->model = model_of(package);
  ctx->section[0] = "common";
  ctx->fixed = std::make_unique<uci_chargingpoint_common>();
  ucix_add_section(uci, package, "common", "common");
  load_common(ctx->h, "common", *ctx->fixed, ctx->model);
  ucipkg::save(ctx->h);
  return ctx;
}

int uci_chargingpoint_connector_add(uci_chargingpoint_ctx *ctx, const char *word) {
  int slot = ucipkg::slotted_add(ctx, word, "connector", load_connector);
  if (slot < 0) return -1;
  ucipkg::slotted_commit(ctx);
  return slot;
}

int uci_chargingpoint_save(uci_chargingpoint_ctx *ctx) { return ucipkg::slotted_save(ctx); }
int uci_chargingpoint_commit(uci_chargingpoint_ctx *ctx) { return ucipkg::slotted_commit(ctx); }
void uci_chargingpoint_free(uci_chargingpoint_ctx *ctx) { ucipkg::slotted_free(ctx); }

uci_chargingpoint_rt_ctx *uci_chargingpoint_rt_init(const char *package) {
  ucix_context *uci = ucipkg::open_runtime_package(package);
  if (!uci) return nullptr;
  return ucipkg::slotted_open<uci_chargingpoint_rt_ctx>(uci, package, "common", uci_chargingpoint_rt_load_common);
}

int uci_chargingpoint_rt_connector_add(uci_chargingpoint_rt_ctx *ctx, const char *word) {
  return ucipkg::slotted_add(ctx, word, "connector", uci_chargingpoint_rt_load_connector);
}

std::string uci_chargingpoint_rt_delta_path(const uci_chargingpoint_rt_ctx *ctx) {
  return ctx ? ucix_change_file(ctx->h.uci, ctx->h.package.c_str()) : std::string();
}

}  // namespace fernscan
