#include "uci_chargingpoint.h"

#include <string>

#include "korvanta.h"
#include "log.h"
#include "root.h"

UCI_CHARGINGPOINT_COMMON(UCIPKG_DEF_FIXED, uci_chargingpoint, common)
UCI_CHARGINGPOINT_CONNECTOR(UCIPKG_DEF_SLOT, uci_chargingpoint, connector)

namespace {

void load_common(ucipkg::handle &ucipkg_h, const char *ucipkg_sec, uci_chargingpoint_common &ucipkg_rec) {
  UCI_CHARGINGPOINT_COMMON(UCIPKG_LOAD, uci_chargingpoint, common)
}

void load_connector(ucipkg::handle &ucipkg_h, const char *ucipkg_sec,
                    uci_chargingpoint_connector &ucipkg_rec) {
  UCI_CHARGINGPOINT_CONNECTOR(UCIPKG_LOAD, uci_chargingpoint, connector)
}

// The release of the unit's own charging point comes from the maker
// package; another unit's is "unknown" until that unit reports it.
void load_release(uci_chargingpoint_ctx *ctx) {
  const ucipkg::option o{"release", 64, 0};
  std::string host = station::hostname().substr(0, 16);
  bool own = ctx->h.package.size() >= 12 && host.size() >= 12 &&
             ctx->h.package.compare(0, 12, host, 0, 12) == 0;
  const char *maker = uci_korvanta_release_get();
  // An empty maker release is not written: "unknown" is replaced at a later start.
  std::string own_release = maker && *maker ? maker : "unknown";
  std::string value;
  const char *pkg = ctx->h.package.c_str();
  if (ucix_get_option_string(ctx->h.uci, pkg, "common", "release", value) != 0) {
    ucipkg::load<ucipkg::type_string>(ctx->h, "common", o, own ? own_release : std::string("unknown"),
                                      ctx->fixed->release);
    return;
  }
  ctx->fixed->release = ucipkg::type_string::make(value, o.width);
  if (own && value == "unknown" && own_release != "unknown")
    uci_chargingpoint_common_release_set(ctx, own_release.c_str());
}

}  // namespace

uci_chargingpoint_ctx *uci_chargingpoint_init(const char *package) {
  if (!ucipkg::valid_package_name(package)) {
    LOGERR("invalid package name\n");
    return nullptr;
  }
  ucipkg::touch_package_file("/etc/config", package);
  ucix_context *uci = ucix_init(package);
  if (!uci) {
    LOGINFO("/etc/config/%s is missing or corrupt\n", package);
    return nullptr;
  }
  auto *ctx = new uci_chargingpoint_ctx;
  ctx->h.uci = uci;
  ctx->h.package = package;
  ctx->h.savedir = station::path("/tmp/.uci");
  ctx->section[0] = "common";
  ctx->fixed = std::make_unique<uci_chargingpoint_common>();
  ucix_add_section(uci, package, "common", "common");
  load_common(ctx->h, "common", *ctx->fixed);
  load_release(ctx);
  return ctx;
}

int uci_chargingpoint_add_connector(uci_chargingpoint_ctx *ctx, const char *section) {
  if (!ctx || !section) return -1;
  int slot = 1;
  while (slot <= ctx->slots && ctx->slot[static_cast<size_t>(slot)]) ++slot;
  if (slot > ctx->slots) {
    LOGERR("%s: no slot left for connector %s\n", ctx->h.package.c_str(), section);
    return -1;
  }
  std::string name = std::string(section).substr(0, 32);
  if (ucix_add_section(ctx->h.uci, ctx->h.package.c_str(), name.c_str(), "connector") != 0) {
    LOGERR("%s: cannot add section %s\n", ctx->h.package.c_str(), name.c_str());
    return -1;
  }
  auto rec = std::make_unique<uci_chargingpoint_connector>();
  load_connector(ctx->h, name.c_str(), *rec);
  ctx->section[static_cast<size_t>(slot)] = name;
  ctx->slot[static_cast<size_t>(slot)] = std::move(rec);
  ucipkg::save(ctx->h);
  return slot;
}

int uci_chargingpoint_save(uci_chargingpoint_ctx *ctx) {
  return ctx ? ucix_save(ctx->h.uci, ctx->h.package.c_str()) : 1;
}

int uci_chargingpoint_commit(uci_chargingpoint_ctx *ctx) {
  return ctx ? ucix_commit(ctx->h.uci, ctx->h.package.c_str()) : 1;
}

void uci_chargingpoint_free(uci_chargingpoint_ctx *ctx) {
  if (!ctx) return;
  ucix_cleanup(ctx->h.uci);
  delete ctx;
}
