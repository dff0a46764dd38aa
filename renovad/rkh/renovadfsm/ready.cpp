#include "events.h"
#include "files.h"
#include "log.h"
#include "renovadfsm.h"
#include "spawn.h"
#include "uci_renovad.h"

namespace renovad {

// The second restart after a new image: the flag goes off first, so the
// image is finished once.
static void deferred_installed_cb(loop::Timeout &) {
  RenovadFsm &fsm = renovadfsm;
  uci_renovad_sysupgrade_booting_from_sysupgrade_set(false);
  uci_renovad_commit();
  LOGINFO("reboot in %lld ms", static_cast<long long>(kRebootDelayMs));
  fsm.reboot_tmo.cb = [](loop::Timeout &) {
    RenovadFsm &f = renovadfsm;
    abandon_child(f.reboot);
    f.reboot.cb = [](loop::Process &, int) {};
    start_child(f.reboot, {"reboot"});
  };
  fsm.reboot_tmo.set(kRebootDelayMs);
}

static void entry_ready(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("entry_ready");
  if (uci_renovad_sysupgrade_booting_from_sysupgrade_get() && !fsm.deferred_installed_tmo.pending() &&
      !fsm.reboot_tmo.pending()) {
    LOGINFO("fixes after sysupgrade: korv release and set all lcs as available");
    // Runs in the background; only its start matters here.
    abandon_child(fsm.fixes);
    fsm.fixes.cb = [](loop::Process &, int) {};
    start_child(fsm.fixes, {"fixes_after_sysupgrade.sh"});
    send_installed("ok");
    fsm.deferred_installed_tmo.cb = deferred_installed_cb;
    fsm.deferred_installed_tmo.set(kDeferredInstalledMs);
  }
  state_word("ready");
  remove_files_in("/etc/renovad/opkgs");
  replay_waiting_request();
}

static void exit_ready(hsm::Machine &) { LOGINFO("exit_ready"); }

// The address an image update works with, fixed as it starts: requests
// during the update may change url, not this update.
static void take_url(hsm::Machine &m, const hsm::Event &) { fsm_of(m).image_url = uci_renovad_common_url_get(); }

static constexpr hsm::Row ready_rows[] = {
    {OPKG_UPDATE, hsm::always, hsm::no_action, &opkg},
    {UPGRADE_FROM_LOCAL_DIR, hsm::always, take_url, &sysupgrade_verifying},
    {SYSUPGRADE, hsm::always, take_url, &sysupgrade},
    {INSTALL_FROM_LOCAL_DIR, hsm::always, take_url, &local_dir},
};

constinit const hsm::State ready = {
    .name = "ready",
    .parent = &check_warnings,
    .entry = entry_ready,
    .exit = exit_ready,
    .rows = ready_rows,
};

}  // namespace renovad
