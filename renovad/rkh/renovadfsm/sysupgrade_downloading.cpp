#include <sys/wait.h>

#include "events.h"
#include "feed.h"
#include "log.h"
#include "renovadfsm.h"
#include "root.h"
#include "spawn.h"
#include "util.h"

namespace renovad {

static void start_downloads();

static void abandon_batch() {
  RenovadFsm &fsm = renovadfsm;
  fsm.stagger_tmo.cancel();
  for (loop::Process &p : fsm.curl) abandon_child(p);
}

// One attempt gone (the batch failed or timed out): a fresh batch while
// attempts are left, else "failed".
static void batch_failed() {
  RenovadFsm &fsm = renovadfsm;
  abandon_batch();
  if (--fsm.attempts > 0) return start_downloads();
  fsm.finished = 0;
  fsm.step_tmo.cancel();
  send_download("failed");
  post(event_SYSUPGRADE_DOWNLOAD_FAILED);
}

static void sysupgrade_download_complete_cb(unsigned batch, int status) {
  RenovadFsm &fsm = renovadfsm;
  if (batch != fsm.batch) return;  // from a batch given up
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    LOGERR("sysupgrade download failed!");
    return batch_failed();
  }
  fsm.finished++;
  LOGINFO("sysupgrade download ok, %d of 3", fsm.finished);
  if (fsm.finished == 3) {
    fsm.step_tmo.cancel();
    send_download("download all");
    post(event_SYSUPGRADE_DOWNLOADED);
  }
}

// The three files: the image, its checksums and their signature. "-f": an
// HTTP error status (a 404 page) is a failed download, not a file.
static std::vector<std::string> download_argv(const std::string &url, int i) {
  std::string dir = directory_part(url);
  switch (i) {
    case 0:
      return {"curl", "-f", url, "-o", station::path("/tmp/upgrade/" + last_component(url))};
    case 1:
      return {"curl", "-f", dir + "/sha256sums", "-o", station::path("/tmp/upgrade/sha256sums")};
    default:
      return {"curl", "-f", dir + "/sha256sums.asc", "-o", station::path("/tmp/upgrade/sha256sums.asc")};
  }
}

static void start_next_download(loop::Timeout &) {
  RenovadFsm &fsm = renovadfsm;
  int i = fsm.next_download++;
  std::vector<std::string> argv = download_argv(fsm.image_url, i);
  std::string line;
  for (const std::string &a : argv) line += (line.empty() ? "" : " ") + a;
  LOGINFO("%s", line.c_str());
  unsigned batch = fsm.batch;
  fsm.curl[i].cb = [batch](loop::Process &, int status) { sysupgrade_download_complete_cb(batch, status); };
  if (start_child(fsm.curl[i], argv) != 0) return batch_failed();
  if (fsm.next_download < 3) fsm.stagger_tmo.set(1000);
}

static void start_downloads() {
  RenovadFsm &fsm = renovadfsm;
  fsm.batch++;
  fsm.finished = 0;
  fsm.next_download = 0;
  fsm.step_tmo.set(kImageDownloadMs);
  if (!download_url_valid(fsm.image_url)) {
    LOGERR("image address %s refused: http://, https:// or ftp:// and a file name needed", fsm.image_url.c_str());
    return batch_failed();
  }
  // The images land there: a folder another user holds fails the batch.
  if (take_dir(station::path("/tmp/upgrade").c_str(), 0755) != 0) return batch_failed();
  fsm.stagger_tmo.cb = start_next_download;
  start_next_download(fsm.stagger_tmo);
}

static void timeout_download_sysupgrade_cb(loop::Timeout &) {
  LOGERR("sysupgrade download: no end after %lld ms", static_cast<long long>(kImageDownloadMs));
  batch_failed();
}

static void entry_sysupgrade_downloading(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("entry_sysupgrade_downloading");
  state_word("sysupgrade_download");
  send_downloading("");
  fsm.attempts = kAttempts;
  fsm.step_tmo.cb = timeout_download_sysupgrade_cb;
  start_downloads();
}

static void exit_sysupgrade_downloading(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("exit_sysupgrade_downloading");
  fsm.step_tmo.cancel();
  abandon_batch();
}

static constexpr hsm::Row sysupgrade_downloading_rows[] = {
    {SYSUPGRADE_DOWNLOADED, hsm::always, hsm::no_action, &sysupgrade_verifying},
};

constinit const hsm::State sysupgrade_downloading = {
    .name = "sysupgrade_downloading",
    .parent = &sysupgrade,
    .entry = entry_sysupgrade_downloading,
    .exit = exit_sysupgrade_downloading,
    .rows = sysupgrade_downloading_rows,
};

}  // namespace renovad
