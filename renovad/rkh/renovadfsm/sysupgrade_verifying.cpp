/*
 * Checks the fetched image before it may be flashed. Entry starts verify_signed_sha.sh as a child
 * on the image, its checksum list and the list's signature; the child's wait status reaches the
 * completion callback, which posts the event that ends the state. A refused image name or a child
 * that can't be started goes through the same callback, so every failure also clears the update
 * folder and reports "failed".
 */
#include <sys/wait.h>

#include "events.h"
#include "feed.h"
#include "log.h"
#include "renovadfsm.h"
#include "root.h"
#include "spawn.h"

namespace renovad {

static void sysupgrade_verification_complete_cb(loop::Process &, int status) {
  LOGINFO("%s ret %d", __func__, status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    LOGERR("sysupgrade verification failed!");
    // An image that failed its check is never kept.
    clear_update_folder();
    send_verified("failed");
    post(event_ANY_WARNING);
    return;
  }
  LOGINFO("sysupgrade verification ok!");
  send_verified("ok");
  post(event_SYSUPGRADE_VERIFIED);
}

static void entry_sysupgrade_verifying(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("entry_sysupgrade_verifying");
  state_word("sysupgrade_verifying");
  send_verifying();
  LOGINFO("start sysupgrade verification");
  std::string image = image_path(fsm.image_url);
  if (image.empty() || !in_place(last_component(fsm.image_url))) {
    LOGERR("image name of %s refused", fsm.image_url.c_str());
    // 1 << 8 is the wait status of a child that exited with code 1: WIFEXITED holds and
    // WEXITSTATUS gives 1, so the callback takes its failure branch.
    sysupgrade_verification_complete_cb(fsm.step, 1 << 8);
    return;
  }
  const std::string folder = update_folder();
  LOGINFO("verify_signed_sha.sh %s %s/sha256sums %s/sha256sums.asc", image.c_str(), folder.c_str(), folder.c_str());
  fsm.step.cb = sysupgrade_verification_complete_cb;
  if (start_child(fsm.step, {"verify_signed_sha.sh", station::path(image), station::path(folder + "/sha256sums"),
                             station::path(folder + "/sha256sums.asc")}) != 0)
    sysupgrade_verification_complete_cb(fsm.step, 1 << 8);
}

static void exit_sysupgrade_verifying(hsm::Machine &m) {
  LOGINFO("exit_sysupgrade_verifying");
  // The upgrading state runs its own child in the same step, so this one must be let go before
  // that entry runs.
  abandon_child(fsm_of(m).step);
}

static constexpr hsm::Row sysupgrade_verifying_rows[] = {
    {SYSUPGRADE_VERIFIED, hsm::always, hsm::no_action, &sysupgrade_upgrading},
};

constinit const hsm::State sysupgrade_verifying = {
    .name = "sysupgrade_verifying",
    .parent = &sysupgrade,
    .entry = entry_sysupgrade_verifying,
    .exit = exit_sysupgrade_verifying,
    .rows = sysupgrade_verifying_rows,
};

}  // namespace renovad
