#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "events.h"
#include "feed.h"
#include "files.h"
#include "log.h"
#include "renovadfsm.h"
#include "root.h"
#include "spawn.h"
#include "uci_renovad.h"

namespace renovad {

// A flash that failed leaves the old image running: the flag goes off, so
// no "installed" "ok" and no restart follow.
void flash_failed() {
  uci_renovad_sysupgrade_booting_from_sysupgrade_set(false);
  uci_renovad_commit();
}

// Flag on and committed, the preserve list in place, then sysupgrade.
int start_flash(loop::Process &p, const std::string &image_sys_path) {
  uci_renovad_sysupgrade_booting_from_sysupgrade_set(true);
  uci_renovad_commit();
  LOGINFO("smash sysupgrade.conf with rootfsupgrade.conf");
  if (copy_file("/etc/rootfsupgrade.conf", "/etc/sysupgrade.conf") != 0)
    LOGERR("cp /etc/rootfsupgrade.conf /etc/sysupgrade.conf: %s", strerror(errno));
  LOGINFO("sysupgrade -v %s", image_sys_path.c_str());
  return start_child(p, {"sysupgrade", "-v", station::path(image_sys_path)});
}

static void sysupgrade_upgrade_complete_cb(loop::Process &, int status) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    LOGERR("sysupgrade upgrade failed!");
    flash_failed();
    send_installed("failed");
    post(event_ANY_WARNING);
    return;
  }
  LOGINFO("sysupgrade upgrade ok!");
  send_installed("ok");
  post(event_SYSUPGRADE_DONE);
}

static void entry_sysupgrade_upgrading(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("entry_sysupgrade_upgrading");
  state_word("sysupgrade_upgrading");
  send_installing();
  LOGINFO("start sysupgrade upgrade");
  fsm.step.cb = sysupgrade_upgrade_complete_cb;
  // The image verified is the one flashed: still a file of ours in the
  // folder in use.
  const std::string image = image_path(fsm.image_url);
  if (image.empty() || !in_place(last_component(fsm.image_url)) || start_flash(fsm.step, image) != 0)
    sysupgrade_upgrade_complete_cb(fsm.step, 1 << 8);
}

static void exit_sysupgrade_upgrading(hsm::Machine &) { LOGINFO("exit_sysupgrade_upgrading"); }

constinit const hsm::State sysupgrade_upgrading = {
    .name = "sysupgrade_upgrading",
    .parent = &sysupgrade,
    .entry = entry_sysupgrade_upgrading,
    .exit = exit_sysupgrade_upgrading,
};

}  // namespace renovad
