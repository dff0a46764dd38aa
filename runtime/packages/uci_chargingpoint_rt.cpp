#include "uci_chargingpoint_rt.h"

#include <sys/stat.h>

#include <string>

#include "log.h"
#include "root.h"

UCI_CHARGINGPOINT_RT_COMMON(UCIPKG_DEF_FIXED, uci_chargingpoint_rt, common)
UCI_CHARGINGPOINT_RT_CONNECTOR(UCIPKG_DEF_SLOT, uci_chargingpoint_rt, connector)

namespace {

void load_common(ucipkg::handle &ucipkg_h, const char *ucipkg_sec,
                 uci_chargingpoint_rt_common &ucipkg_rec) {
  UCI_CHARGINGPOINT_RT_COMMON(UCIPKG_LOAD, uci_chargingpoint_rt, common)
}

void load_connector(ucipkg::handle &ucipkg_h, const char *ucipkg_sec,
                    uci_chargingpoint_rt_connector &ucipkg_rec) {
  UCI_CHARGINGPOINT_RT_CONNECTOR(UCIPKG_LOAD, uci_chargingpoint_rt, connector)
}

}  // namespace

uci_chargingpoint_rt_ctx *uci_chargingpoint_rt_init(const char *package) {
  if (!ucipkg::valid_package_name(package)) {
    LOGERR("invalid package name\n");
    return nullptr;
  }
  ucipkg::touch_package_file("/tmp/.config", package);
  std::string confdir = station::path("/tmp/.config");
  ucix_context *uci = ucix_alloc(confdir.c_str(), nullptr);
  // Load now, so a corrupt file is reported here and not by every write.
  if (!uci || ucix_get_ptr(uci, package, nullptr, nullptr, nullptr) != 0) {
    LOGINFO("%s is missing or corrupt\n", package);
    ucix_cleanup(uci);
    return nullptr;
  }
  auto *ctx = new uci_chargingpoint_rt_ctx;
  ctx->h.uci = uci;
  ctx->h.package = package;
  ctx->h.savedir = station::path("/tmp/.uci");
  ctx->section[0] = "common";
  ctx->fixed = std::make_unique<uci_chargingpoint_rt_common>();
  ucix_add_section(uci, package, "common", "common");
  load_common(ctx->h, "common", *ctx->fixed);
  return ctx;
}

int uci_chargingpoint_rt_add_connector(uci_chargingpoint_rt_ctx *ctx, const char *section) {
  if (!ctx || !section) return -1;
  LOGINFO("sizeof conn struct: %d", static_cast<int>(sizeof(uci_chargingpoint_rt_connector)));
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
  auto rec = std::make_unique<uci_chargingpoint_rt_connector>();
  LOGINFO("calloc accepted");
  load_connector(ctx->h, name.c_str(), *rec);
  ctx->section[static_cast<size_t>(slot)] = name;
  ctx->slot[static_cast<size_t>(slot)] = std::move(rec);
  ucipkg::save(ctx->h);
  return slot;
}

int uci_chargingpoint_rt_set_savedir(uci_chargingpoint_rt_ctx *ctx, const char *dir) {
  if (!ctx || !dir || !*dir) return -1;
  std::string d = station::path(dir);
  if (ucix_set_savedir(ctx->h.uci, d.c_str()) != 0) return -1;
  ctx->h.savedir = d;
  return 0;
}

int uci_chargingpoint_rt_save(uci_chargingpoint_rt_ctx *ctx) {
  return ctx ? ucix_save(ctx->h.uci, ctx->h.package.c_str()) : 1;
}

int uci_chargingpoint_rt_commit(uci_chargingpoint_rt_ctx *ctx) {
  return ctx ? ucix_commit(ctx->h.uci, ctx->h.package.c_str()) : 1;
}

void uci_chargingpoint_rt_free(uci_chargingpoint_rt_ctx *ctx) {
  if (!ctx) return;
  ucix_cleanup(ctx->h.uci);
  delete ctx;
}

int uci_chargingpoint_rt_commit_if_large(uci_chargingpoint_rt_ctx *ctx, const char *sn) {
  if (!ctx) return -1;
  if (!sn) sn = "";
  struct stat st {};
  std::string delta = ctx->h.savedir + "/" + ctx->h.package;
  if (::stat(delta.c_str(), &st) != 0) {
    LOGINFO("stat error on sn %s", sn);
    return -1;
  }
  if (st.st_size <= uci_chargingpoint_rt_commit_size) return 0;
  LOGINFO("commit rt file %s", sn);
  uci_chargingpoint_rt_commit(ctx);
  return 1;
}
