#include <errno.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "external_ip.h"
#include "connectors.h"
#include "ftp.h"
#include "log.h"
#include "onliner.h"
#include "root.h"
#include "chargingpoint.h"
#include "talvend.h"
#include "talvend_invokes.h"
#include "talvend_subscriptions.h"
#include "talvendfsm.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

#ifndef TALVEND_BUILD_ID
#define TALVEND_BUILD_ID "0.0"
#endif

namespace talvend_fsm {

namespace {

talvend_context &daemon() { return *talvendfsm.ctx; }

constexpr int kStepMs = 10;
constexpr int kSimTimeoutMs = 3000;
constexpr int kRenovadTimeoutMs = 3000;
constexpr int kRestartDelayMs = 30000;

// Identity options of the unit.
void init_identity() {
  uci_talvend_internal_sw_version_set(TALVEND_BUILD_ID);
  if (std::strlen(uci_talvend_internal_chargePointVendor_get()) <= 3)
    uci_talvend_internal_chargePointVendor_set("KORVANTA ENERGY");
  std::string host = station::hostname();
  uci_talvend_internal_chargeBoxSerialNumber_set(host.substr(0, 63).c_str());
  LOGINFO("chargeBoxSerialNumber %s", uci_talvend_internal_chargeBoxSerialNumber_get());
}

// The address toward the central system, for the SOAP backend's From
// header. false when the URL does not parse.
bool init_external_address(bus::Context &ctx) {
  backend_url_parts url;
  if (backend_url_parse(uci_talvend_internal_backend_url_get(), url) != 0) {
    LOGERR("dont die, at init state forever?");
    uci_talvend_rt_internal_chargingpoints_set(0);
    return false;
  }
  std::string ip = external_ip_toward(ctx, url.host);
  if (!ip.empty()) uci_talvend_rt_internal_talvend_external_ip_set(ip.c_str());
  return true;
}

}  // namespace

static void entry_init(hsm::Machine &m) {
  auto &fsm = static_cast<TalvendFsm &>(m);
  LOGINFO("%s", __func__);
  bus::Context &ctx = *daemon().ubus;
  init_identity();

  std::string offline = station::path("/home/talvend/offline/");
  if (access(offline.c_str(), F_OK) == 0) LOGVERBOSE("pathname already exists");
  if (mkdir_p(offline.c_str(), 0700) != 0) {
    LOGWARN("mkdir %s error: %d", offline.c_str(), errno);
    LOGWARN("sleep 30 & restart app");
    std::this_thread::sleep_for(std::chrono::milliseconds(kRestartDelayMs / loop::time_scale()));
    exit(-1);
  }

  talvend_subscribe_unit(ctx, station::hostname());

  if (onliner_json_backend()) {
    uci_talvend_rt_internal_talvend_external_ip_set("0.0.0.0");
  } else {
    if (talvend_soap_services_init() != 0) {
      LOGINFO("unable to listen on services -> exit and retry!");
      exit(-1);
    }
    ftp_init();
    if (!init_external_address(ctx)) return;
  }

  LOGINFO("get iccid&imsi");
  std::string iccid, imsi;
  ubus_get_sim_info_invoke(ctx, kSimTimeoutMs, iccid, imsi);
  uci_talvend_rt_internal_iccid_set(iccid.c_str());
  uci_talvend_rt_internal_imsi_set(imsi.c_str());

  uint8_t automatic = 0;
  if (ubus_renovad_get_configuration_invoke(ctx, kRenovadTimeoutMs, automatic) == bus::STATUS_OK)
    renovad_auto_set(automatic);

  rkh_tmr_init(&fsm.timer, &event_TIMEOUT_STATE);
  fsm.timer.period = 0;
  rkh_tmr_start(&fsm.timer, &fsm, kStepMs);
}

static void exit_init(hsm::Machine &m) { rkh_tmr_stop(&static_cast<TalvendFsm &>(m).timer); }

static constexpr hsm::Row init_rows[] = {
    {TIMEOUT_STATE, hsm::always, hsm::no_action, &discovery},
};

constinit const hsm::State init = {
    .name = "init",
    .entry = entry_init,
    .exit = exit_init,
    .rows = init_rows,
};

}  // namespace talvend_fsm
