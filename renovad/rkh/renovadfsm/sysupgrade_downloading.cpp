#include <sys/wait.h>
#include <unistd.h>

#include "download.h"
#include "events.h"
#include "feed.h"
#include "log.h"
#include "renovadfsm.h"
#include "root.h"
#include "spawn.h"
#include "util.h"

namespace renovad {

static void start_downloads();

// The checksum and signature files are a few hundred bytes.
static constexpr uint64_t kSmallFileBytes = 1 << 20;

// The three files' names in the update folder.
static std::string output_name(const std::string &url, int i) {
  return i == 0 ? last_component(url) : i == 1 ? "sha256sums" : "sha256sums.asc";
}

static std::string output_path(const std::string &url, int i) {
  return station::path(update_folder() + "/" + output_name(url, i));
}

static void abandon_batch() {
  RenovadFsm &fsm = renovadfsm;
  fsm.stagger_tmo.cancel();
  for (loop::Process &p : fsm.curl) abandon_child(p);
}

// One attempt gone (the batch failed or timed out): a fresh batch while
// attempts are left, else "failed".
// A failed batch leaves nothing behind: what its downloads wrote is removed
// (a killed curl writes no more).
static void batch_failed() {
  RenovadFsm &fsm = renovadfsm;
  abandon_batch();
  if (download_url_valid(fsm.image_url)) {
    const Folder folder = open_update_folder();
    for (int i = 0; folder && i < 3; i++) unlinkat(folder.fd(), output_name(fsm.image_url, i).c_str(), 0);
  }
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
// HTTP error status (a 404 page) is a failed download, not a file. A file
// announced larger than its bound is refused before it starts, a transfer
// slower than the low-speed limit for the stall time is given up (the
// size itself is bounded in the child, see start_next_download).
static std::vector<std::string> download_argv(const std::string &url, int i, uint64_t max_bytes) {
  std::string dir = directory_part(url);
  std::string from = i == 0 ? url : i == 1 ? dir + "/sha256sums" : dir + "/sha256sums.asc";
  return {"curl",         "-f",
          "--max-filesize", std::to_string(max_bytes),
          "--speed-limit",  std::to_string(download::kLowSpeedBytes),
          "--speed-time",   std::to_string(download::stall_seconds()),
          from,           "-o",
          output_path(url, i)};
}

static void start_next_download(loop::Timeout &) {
  RenovadFsm &fsm = renovadfsm;
  int i = fsm.next_download++;
  SpawnIo io;
  io.max_file_bytes = i == 0 ? fsm.image_bound : kSmallFileBytes;
  std::vector<std::string> argv = download_argv(fsm.image_url, i, io.max_file_bytes);
  std::string line;
  for (const std::string &a : argv) line += (line.empty() ? "" : " ") + a;
  LOGINFO("%s", line.c_str());
  unsigned batch = fsm.batch;
  fsm.curl[i].cb = [batch](loop::Process &, int status) { sysupgrade_download_complete_cb(batch, status); };
  // A server that announces no length, or a false one, still cannot make
  // curl write past the bound.
  if (start_child(fsm.curl[i], argv, io) != 0) return batch_failed();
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
  // The images land there (its private twin when another user took it);
  // no folder that can be used fails the batch.
  const std::string folder = update_folder(true);
  if (folder.empty()) return batch_failed();
  std::string dir = station::path(folder);
  // A batch starts from an empty folder: nothing of an earlier update stays.
  clear_update_folder();
  // What is left of the room once the small files have theirs.
  uint64_t room = download::bound(dir);
  if (room <= 2 * kSmallFileBytes) {
    LOGERR("no room for the image in %s", dir.c_str());
    return batch_failed();
  }
  fsm.image_bound = room - 2 * kSmallFileBytes;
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
