#include <sys/wait.h>

#include "events.h"
#include "log.h"
#include "renovadfsm.h"
#include "root.h"
#include "spawn.h"
#include "util.h"

namespace renovad {

static void opkg_upgrade_complete_cb(loop::Process &, int status) {
  renovadfsm.step_tmo.cancel();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    LOGERR("opkg upgrade failed!");
    // Packages that opkg refused are not kept for the next update.
    clear_update_folder();
    send_installed("failed");
    post(event_ANY_WARNING);
    return;
  }
  LOGINFO("opkg upgrade ok!");
  send_installed("ok");
  post(event_OPKG_UPGRADE_DONE);
}

static void add_opkg_upgrade() {
  RenovadFsm &fsm = renovadfsm;
  LOGINFO("start opkg upgrade");
  fsm.step.cb = opkg_upgrade_complete_cb;
  // The cache is the download folder the packages were fetched into: opkg
  // writes package names there, which must not be in a folder others can
  // write (no folder that can be used fails the step).
  const std::string folder = update_folder(true);
  if (folder.empty()) return opkg_upgrade_complete_cb(fsm.step, W_EXITCODE(1, 0));
  std::string cache = station::path(folder + "/");
  start_child(fsm.step, {"opkg", "--cache", cache, "--force-downgrade", "--force-overwrite", "upgrade"});
}

static void timeout_upgrade_cb(loop::Timeout &t) {
  RenovadFsm &fsm = renovadfsm;
  LOGERR("opkg upgrade: no end after %lld ms", static_cast<long long>(kUpgradeStepMs));
  abandon_child(fsm.step);
  if (--fsm.attempts <= 0) {
    clear_update_folder();
    send_installed("failed");
    post(event_ANY_WARNING);
    return;
  }
  t.set(kUpgradeStepMs);
  add_opkg_upgrade();
}

static void entry_opkg_upgrading(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("entry_opkg_upgrading");
  fsm.attempts = kAttempts;
  state_word("opkg_upgrading");
  send_installing();
  fsm.step_tmo.cb = timeout_upgrade_cb;
  fsm.step_tmo.set(kUpgradeStepMs);
  add_opkg_upgrade();
}

static void exit_opkg_upgrading(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("exit_opkg_upgrading");
  fsm.step_tmo.cancel();
  abandon_child(fsm.step);
}

constinit const hsm::State opkg_upgrading = {
    .name = "opkg_upgrading",
    .parent = &opkg,
    .entry = entry_opkg_upgrading,
    .exit = exit_opkg_upgrading,
};

}  // namespace renovad
