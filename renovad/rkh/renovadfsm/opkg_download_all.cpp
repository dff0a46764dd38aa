#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "download.h"
#include "events.h"
#include "files.h"
#include "log.h"
#include "renovadfsm.h"
#include "root.h"
#include "spawn.h"
#include "util.h"

namespace renovad {

static void add_opkg_download_all();

// The cache's files as an attempt started: what a failed attempt added
// (a package cut short) is removed, what was there stays.
static std::set<std::string> g_cache_before;

static std::set<std::string> cache_files() {
  const Folder folder = open_update_folder();
  if (!folder) return {};
  std::vector<std::string> names = names_at(folder.fd());
  return std::set<std::string>(names.begin(), names.end());
}

static void remove_attempt_files() {
  const Folder folder = open_update_folder();
  if (!folder) return;
  for (const std::string &name : names_at(folder.fd()))
    if (!g_cache_before.count(name)) unlinkat(folder.fd(), name.c_str(), 0);
}

// One attempt gone: again while attempts are left, else "failed".
static void download_all_attempt_failed() {
  RenovadFsm &fsm = renovadfsm;
  abandon_child(fsm.step);
  remove_attempt_files();
  if (--fsm.attempts > 0) return add_opkg_download_all();
  fsm.step_tmo.cancel();
  clear_update_folder();
  send_download("failed");
  post(event_OPKG_DOWNLOAD_FAILED);
}

static void opkg_download_all_complete_cb(loop::Process &, int status) {
  LOGINFO("%s ret %d", __func__, status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    LOGERR("opkg download all failed!");
    return download_all_attempt_failed();
  }
  LOGINFO("opkg download all ok!");
  renovadfsm.step_tmo.cancel();
  send_download("download all");
  post(event_OPKG_ALL_DOWNLOADED);
}

static void timeout_download_all_cb(loop::Timeout &) {
  LOGERR("opkg download all: no end after %lld ms", static_cast<long long>(kDownloadAllStepMs));
  download_all_attempt_failed();
}

static void add_opkg_download_all() {
  RenovadFsm &fsm = renovadfsm;
  LOGINFO("opkg download all, retries %d", fsm.attempts);
  fsm.step_tmo.cb = timeout_download_all_cb;
  fsm.step_tmo.set(kDownloadAllStepMs);
  // The packages land there: no folder that can be used fails the attempt.
  const std::string folder = update_folder(true);
  g_cache_before = cache_files();
  if (folder.empty()) return download_all_attempt_failed();
  std::string cache = station::path(folder + "/");
  fsm.step.cb = opkg_download_all_complete_cb;
  // No package may grow past the room of the cache (opkg's fetcher inherits
  // the bound).
  SpawnIo io;
  io.max_file_bytes = download::bound(cache);
  if (io.max_file_bytes == 0) {
    LOGERR("opkg download all: no room in %s", cache.c_str());
    return download_all_attempt_failed();
  }
  start_child(fsm.step, {"opkg", "--cache", cache, "--download-only", "--force-downgrade", "--force-overwrite",
                         "upgrade"}, io);
}

static void entry_opkg_download_all(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("entry_opkg_download_all");
  state_word("opkg_download_all");
  send_downloading("");
  fsm.attempts = kAttempts;
  add_opkg_download_all();
}

static void exit_opkg_download_all(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("exit_opkg_download_all");
  fsm.step_tmo.cancel();
  abandon_child(fsm.step);
}

static constexpr hsm::Row opkg_download_all_rows[] = {
    {OPKG_ALL_DOWNLOADED, hsm::always, hsm::no_action, &opkg_upgrading},
};

constinit const hsm::State opkg_download_all = {
    .name = "opkg_download_all",
    .parent = &opkg,
    .entry = entry_opkg_download_all,
    .exit = exit_opkg_download_all,
    .rows = opkg_download_all_rows,
};

}  // namespace renovad
