#include "uci_chargingpoint.h"

#include <string>

#include "korvanta.h"
#include "log.h"
#include "root.h"

UCIPKG_DEFINE_SLOTTED(uci_chargingpoint, UCI_CHARGINGPOINT_COMMON, common,
                      UCI_CHARGINGPOINT_CONNECTOR, connector)

namespace {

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
  ucix_context *uci = ucipkg::open_config_package(package);
  if (!uci) return nullptr;
  auto *ctx = ucipkg::slotted_open<uci_chargingpoint_ctx>(uci, package, "common",
                                                          uci_chargingpoint_load_common);
  load_release(ctx);
  return ctx;
}

int uci_chargingpoint_add_connector(uci_chargingpoint_ctx *ctx, const char *section) {
  return ucipkg::slotted_add(ctx, section, "connector", uci_chargingpoint_load_connector);
}
