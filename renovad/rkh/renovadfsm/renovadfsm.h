// renovadfsm: the update machine. Package updates (opkg_*), image updates
// (sysupgrade_*) and installs from a local directory (local_dir) start from
// ready; a failure passes through warning for 5 s. Requests that arrive
// while an update runs (or its warning lasts) wait until ready (events.cpp).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "filewriter.h"
#include "hsm.h"
#include "loop.h"
#include "rkh.h"

namespace renovad {

enum : hsm::Signal {
  TRUE = 0,
  UPGRADE_FROM_LOCAL_DIR = 1,
  INSTALL_FROM_LOCAL_DIR = 2,
  OPKG_UPDATE = 3,
  SYSUPGRADE = 4,
  OPKG_UPDATED_NOTHING_TO_UPGRADE = 5,
  OPKG_UPDATED_TO_UPGRADE = 6,
  OPKG_ALL_DOWNLOADED = 8,
  SYSUPGRADE_DOWNLOADED = 10,
  ALL_LOCAL_OPKGS_INSTALLED = 12,
  NO_WARNING = 13,
  ANY_WARNING = 15,
  OPKG_UPGRADE_DONE = 16,
  OPKG_DOWNLOAD_FAILED = 18,
  SYSUPGRADE_VERIFIED = 19,
  SYSUPGRADE_DONE = 20,
  SYSUPGRADE_DOWNLOAD_FAILED = 21,
};
HSM_EVENT(TRUE)
HSM_EVENT(UPGRADE_FROM_LOCAL_DIR)
HSM_EVENT(INSTALL_FROM_LOCAL_DIR)
HSM_EVENT(OPKG_UPDATE)
HSM_EVENT(SYSUPGRADE)
HSM_EVENT(OPKG_UPDATED_NOTHING_TO_UPGRADE)
HSM_EVENT(OPKG_UPDATED_TO_UPGRADE)
HSM_EVENT(OPKG_ALL_DOWNLOADED)
HSM_EVENT(SYSUPGRADE_DOWNLOADED)
HSM_EVENT(ALL_LOCAL_OPKGS_INSTALLED)
HSM_EVENT(NO_WARNING)
HSM_EVENT(ANY_WARNING)
HSM_EVENT(OPKG_UPGRADE_DONE)
HSM_EVENT(OPKG_DOWNLOAD_FAILED)
HSM_EVENT(SYSUPGRADE_VERIFIED)
HSM_EVENT(SYSUPGRADE_DONE)
HSM_EVENT(SYSUPGRADE_DOWNLOAD_FAILED)

// Step time-outs and delays (ms).
inline constexpr int64_t kUpdateStepMs = 30000;
inline constexpr int64_t kDownloadAllStepMs = 1200000;
inline constexpr int64_t kUpgradeStepMs = 150000;
inline constexpr int64_t kImageDownloadMs = 1200000;
inline constexpr int64_t kWarningMs = 5000;
inline constexpr int64_t kDeferredInstalledMs = 60000;
inline constexpr int64_t kRebootDelayMs = 4000;
inline constexpr int kAttempts = 3;

struct RenovadFsm : hsm::Machine {
  using hsm::Machine::Machine;
  loop::Timeout getout_tmo;              // warning -> NO_WARNING
  loop::Timeout deferred_installed_tmo;  // second restart after a new image
  loop::Timeout reboot_tmo;              // the pause before "reboot"
  loop::Timeout step_tmo;                // time-out of the current step
  int attempts = 0;
  loop::Process step;  // the child of the current step
  // Image downloads: one batch of three, numbered so that completions of an
  // abandoned batch are told apart.
  std::array<loop::Process, 3> curl;
  loop::Timeout stagger_tmo;
  int next_download = 0;
  int finished = 0;
  unsigned batch = 0;
  std::string image_url;  // url as the update started
  uint64_t image_bound = 0;  // the most the image download may write
  bool local_image = false;
  loop::Process fixes;   // the detached fix-up script
  loop::Process reboot;  // "reboot"
};

extern const hsm::State init, check_warnings, warning, ready, local_dir, opkg, opkg_updating, opkg_download_all,
    opkg_upgrading, sysupgrade, sysupgrade_downloading, sysupgrade_verifying, sysupgrade_upgrading;
extern RenovadFsm renovadfsm;

inline RenovadFsm &fsm_of(hsm::Machine &m) { return static_cast<RenovadFsm &>(m); }
inline void post(const hsm::Event &e) { rkh_sma_post_fifo(&renovadfsm, &e); }

// Writes the state word into common.state.
void state_word(const char *word);
// True while no update runs (init, ready, warning).
bool fsm_available();
// The image file under /tmp/upgrade/ named by the last component of url
// ("" when that is no valid file name).
std::string image_path(const std::string &url);

// The update folder: what an update downloads and verifies.
inline constexpr const char *kUpdateFolder = "/tmp/upgrade";
// The update folder in use, opened through the folder rule (open_tmp_dir,
// which says once when it sets one aside): kUpdateFolder, or its private
// twin under /var/run once another user took it, at the start or later.
// With take it is made (0755). What the daemon itself does in the folder
// (listing, removing, moving a file out, checking an image) goes through
// this descriptor.
Folder open_update_folder(bool take = false);
// The system path of that folder, for the programs a step runs (curl,
// wget, opkg, the verifier, sysupgrade), asked again right before each
// starts. "" when no folder can be used.
std::string update_folder(bool take = false);
// Empties the update folder when it is the daemon's own (another user's is
// left alone): it holds one update's files at most, and what failed its
// check goes at once rather than fill the RAM /tmp lives in.
void clear_update_folder();
// True when the file name lies in the update folder in use as a regular
// file of root or the daemon that others cannot write to (never a link):
// checked right before the image is verified and flashed.
bool in_place(const std::string &name);
// True when a system path names a file directly in the update folder.
bool in_update_folder(const std::string &sys_path);

// Sets booting_from_sysupgrade (committed), copies the preserve list and
// starts "sysupgrade -v <image>" as p. 0 or -1.
int start_flash(loop::Process &p, const std::string &image_sys_path);
// Clears booting_from_sysupgrade (committed) after a failed flash.
void flash_failed();

}  // namespace renovad
