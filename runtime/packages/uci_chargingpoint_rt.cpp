#include "uci_chargingpoint_rt.h"

#include <sys/stat.h>

#include <string>

#include "log.h"
#include "root.h"

UCIPKG_DEFINE_SLOTTED(uci_chargingpoint_rt, UCI_CHARGINGPOINT_RT_COMMON, common,
                      UCI_CHARGINGPOINT_RT_CONNECTOR, connector)

uci_chargingpoint_rt_ctx *uci_chargingpoint_rt_init(const char *package) {
  ucix_context *uci = ucipkg::open_runtime_package(package);
  if (!uci) return nullptr;
  return ucipkg::slotted_open<uci_chargingpoint_rt_ctx>(
      uci, package, "common", [](ucipkg::handle &h, const char *section, uci_chargingpoint_rt_common &rec) {
        h.zero_missing = true;
        uci_chargingpoint_rt_load_common(h, section, rec);
      });
}

int uci_chargingpoint_rt_add_connector(uci_chargingpoint_rt_ctx *ctx, const char *section) {
  if (!ctx || !section) return -1;
  LOGINFO("sizeof conn struct: %d", static_cast<int>(sizeof(uci_chargingpoint_rt_connector)));
  LOGINFO("calloc accepted");
  return ucipkg::slotted_add(ctx, section, "connector", uci_chargingpoint_rt_load_connector);
}

int uci_chargingpoint_rt_set_savedir(uci_chargingpoint_rt_ctx *ctx, const char *dir) {
  if (!ctx || !dir || !*dir) return -1;
  std::string d = station::path(dir);
  return ucix_set_savedir(ctx->h.uci, d.c_str());
}

int uci_chargingpoint_rt_commit_if_large(uci_chargingpoint_rt_ctx *ctx, const char *sn) {
  if (!ctx) return -1;
  if (!sn) sn = "";
  struct stat st {};
  std::string delta = ucix_change_file(ctx->h.uci, ctx->h.package.c_str());
  if (::stat(delta.c_str(), &st) != 0) {
    LOGINFO("stat error on sn %s", sn);
    return -1;
  }
  if (st.st_size <= uci_chargingpoint_rt_commit_size) return 0;
  LOGINFO("commit rt file %s", sn);
  uci_chargingpoint_rt_commit(ctx);
  return 1;
}
