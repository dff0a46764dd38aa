#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "events.h"
#include "feed.h"
#include "log.h"
#include "renovadfsm.h"
#include "root.h"
#include "spawn.h"

namespace renovad {

static void log_wait_status(int status) {
  if (WIFEXITED(status))
    LOGINFO("Exited normally with status %d\n", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    LOGINFO("Exited due to receiving signal %d\n", WTERMSIG(status));
  else if (WIFSTOPPED(status))
    LOGINFO("Stopped due to receiving signal %d\n", WSTOPSIG(status));
  else
    LOGINFO("Something strange just happened.\n");
}

static void local_install_done(loop::Process &, int status) {
  log_wait_status(status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    send_installed("ok");
    post(event_ALL_LOCAL_OPKGS_INSTALLED);
    return;
  }
  send_installed("failed");
  LOGERR("install from local dir failed!");
  post(event_ANY_WARNING);
}

static void local_flash_done(loop::Process &p, int status) {
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) flash_failed();
  local_install_done(p, status);
}

// The image was checked against the checksums and signature beside it.
static void local_image_verified(loop::Process &p, int status) {
  RenovadFsm &fsm = renovadfsm;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    LOGERR("verification of %s failed, not flashed", fsm.image_url.c_str());
    // An image in the update folder empties the whole folder at once (it
    // holds one update's files at most: the image and the packages beside
    // it go together); elsewhere (a mounted medium) nothing is the daemon's
    // to delete.
    if (in_update_folder(fsm.image_url)) clear_update_folder();
    return local_install_done(p, status);
  }
  fsm.step.cb = local_flash_done;
  if (start_flash(fsm.step, fsm.image_url) != 0) local_flash_done(fsm.step, 1 << 8);
}

static void entry_local_dir(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("entry_local_dir");
  const std::string &url = fsm.image_url;
  bool image = false;
  if (!url.empty()) {
    struct stat st {};
    if (stat(station::path(url).c_str(), &st) != 0)
      LOGERR("stat error on %s", url.c_str());
    else
      image = !S_ISDIR(st.st_mode);
  }
  state_word("install_from_local_dir");
  send_installing();
  if (image) {
    // Any bus client can set url: the image is flashed only when the
    // checksums and signature beside it vouch for it.
    std::string dir = directory_part(url);
    LOGINFO("verify_signed_sha.sh %s %s/sha256sums %s/sha256sums.asc", url.c_str(), dir.c_str(), dir.c_str());
    fsm.step.cb = local_image_verified;
    if (start_child(fsm.step, {"verify_signed_sha.sh", station::path(url), station::path(dir + "/sha256sums"),
                               station::path(dir + "/sha256sums.asc")}) != 0)
      local_install_done(fsm.step, 1 << 8);
    return;
  }
  std::string cache = station::path("/etc/renovad/opkgs/");
  LOGINFO("opkg upgrade --cache %s --force-overwrite --force-downgrade", cache.c_str());
  fsm.step.cb = local_install_done;
  if (start_child(fsm.step, {"opkg", "upgrade", "--cache", cache, "--force-overwrite", "--force-downgrade"}) != 0)
    local_install_done(fsm.step, 1 << 8);
}

static void exit_local_dir(hsm::Machine &m) {
  LOGINFO("exit_local_dir");
  abandon_child(fsm_of(m).step);
}

static constexpr hsm::Row local_dir_rows[] = {
    {ALL_LOCAL_OPKGS_INSTALLED, hsm::always, hsm::no_action, &ready},
};

constinit const hsm::State local_dir = {
    .name = "local_dir",
    .parent = &check_warnings,
    .entry = entry_local_dir,
    .exit = exit_local_dir,
    .rows = local_dir_rows,
};

}  // namespace renovad
