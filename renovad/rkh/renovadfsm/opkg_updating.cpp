#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "download.h"
#include "events.h"
#include "feed.h"
#include "files.h"
#include "log.h"
#include "renovadfsm.h"
#include "root.h"
#include "runner.h"
#include "spawn.h"
#include "uci_renovad.h"
#include "util.h"

namespace renovad {

static bool failed(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

static void update_failed(const char *why) {
  LOGERR("%s", why);
  clear_update_folder();
  send_download("packages_failed");
  post(event_OPKG_DOWNLOAD_FAILED);
}

// Decides by the list of upgradable packages.
static void decide_by_list() {
  struct stat st {};
  if (stat(station::path("/tmp/list_upgradable").c_str(), &st) != 0) {
    LOGERR("stat /tmp/list_upgradable error %s", strerror(errno));
    return;  // the step's time-out applies
  }
  if (st.st_size == 0) {
    LOGINFO("nothing to upgrade");
    send_download("packages_nothing_to_upgrade");
    post(event_OPKG_UPDATED_NOTHING_TO_UPGRADE);
    return;
  }
  LOGINFO("non empty list upgradable");
  send_download("packages_updated");
  post(event_OPKG_UPDATED_TO_UPGRADE);
}

// The list being written by opkg: a temporary of the one writer, put in
// place when opkg ended.
static AtomicFile list_file;

// "opkg list_upgradable > /tmp/list_upgradable", then the decision.
static void list_upgradable() {
  RenovadFsm &fsm = renovadfsm;
  std::string list = station::path("/tmp/list_upgradable");
  atomic_abort(list_file);
  if (atomic_open(list, 0644, list_file) != 0) {
    LOGERR("%s: %s", list.c_str(), strerror(errno));
    return;
  }
  fsm.step.cb = [](loop::Process &, int) {
    if (atomic_commit(list_file) != 0) LOGERR("/tmp/list_upgradable: %s", strerror(errno));
    decide_by_list();
  };
  SpawnIo io;
  io.out = list_file.fd;
  start_child(fsm.step, {"opkg", "list_upgradable"}, io);
}

static void add_opkg_update() {
  RenovadFsm &fsm = renovadfsm;
  LOGINFO("start opkg update");
  fsm.step.cb = [](loop::Process &, int status) {
    if (failed(status)) return update_failed("opkg update failed!");
    list_upgradable();
  };
  start_child(fsm.step, {"opkg", "update"});
}

// The package index is fetched into the daemon's download folder (taken
// before each fetch), never into /tmp itself where others can plant names.
static std::string index_path() { return update_folder() + "/" + uci_renovad_opkg_feeds_packages_get(); }

// The index of a failed or abandoned download is not kept.
static void remove_index() {
  const Folder folder = open_update_folder();
  if (folder) unlinkat(folder.fd(), uci_renovad_opkg_feeds_packages_get(), 0);
}

static void package_download_complete_cb(loop::Process &, int status) {
  if (failed(status)) {
    remove_index();
    return update_failed("package download failed!");
  }
  std::string index = index_path();
  remove_files_in("/usr/lib/opkg/lists");
  std::string conf, name;
  if (read_file("/etc/opkg/opkg.conf", 511, conf) != 0 || feed_list_name(conf, name) != 0) {
    return update_failed("package download failed!");
  }
  if (!file_name_valid(name)) {
    LOGERR("feed name %s is no file name", name.c_str());
    return update_failed("package download failed!");
  }
  std::string lists = station::path("/usr/lib/opkg/lists");
  mkdir_p(lists.c_str(), 0755);
  LOGINFO("exec mv %s /usr/lib/opkg/lists/%s", index.c_str(), name.c_str());
  const Folder folder = open_update_folder();
  if (!folder || move_file_at(folder.fd(), uci_renovad_opkg_feeds_packages_get(), "/usr/lib/opkg/lists/" + name) != 0) {
    LOGERR("move of %s: %s", index.c_str(), strerror(errno));
    return update_failed("package download failed!");
  }
  send_download("packages_updated");
  list_upgradable();
}

static void add_package_download() {
  RenovadFsm &fsm = renovadfsm;
  LOGINFO("start package download");
  std::string conf, url;
  if (read_file("/etc/opkg/opkg.conf", 511, conf) != 0) {
    LOGERR("/etc/opkg/opkg.conf: %s", strerror(errno));
    return update_failed("package download failed!");
  }
  if (feed_path_url(conf, url) != 0) return update_failed("package download failed!");
  url += '/';
  url += uci_renovad_opkg_feeds_packages_get();
  LOGINFO("wget %s", url.c_str());
  // No folder that can be used fails the step; an index left from before
  // goes, so that wget writes a fresh file of its own.
  const std::string folder = update_folder(true);
  if (folder.empty()) return update_failed("package download failed!");
  std::string dir = station::path(folder);
  std::string index = station::path(index_path());
  remove_index();
  fsm.step.cb = package_download_complete_cb;
  // Bounded as every download: its size in the child, a stall by wget's
  // time-out, with the step's own attempts instead of wget's retries.
  SpawnIo io;
  io.max_file_bytes = download::bound(dir);
  if (io.max_file_bytes == 0) return update_failed("package download failed: no room in /tmp/upgrade");
  start_child(fsm.step, {"wget", "-t", "1", "-T", std::to_string(download::stall_seconds()), "-O", index, url}, io);
}

static void start_update_step() {
  if (packages_index_valid(uci_renovad_opkg_feeds_packages_get()))
    add_package_download();
  else
    add_opkg_update();
}

static void timeout_update_cb(loop::Timeout &t) {
  RenovadFsm &fsm = renovadfsm;
  LOGERR("opkg update: no end after %lld ms, attempts left %d", static_cast<long long>(kUpdateStepMs),
         fsm.attempts - 1);
  abandon_child(fsm.step);
  if (packages_index_valid(uci_renovad_opkg_feeds_packages_get())) remove_index();
  if (--fsm.attempts <= 0) return update_failed("opkg update failed!");
  t.set(kUpdateStepMs);
  start_update_step();
}

// Ends every opkg of this daemon and, with killall, any other.
static void kill_opkg() {
  RenovadFsm &fsm = renovadfsm;
  abandon_child(fsm.step);
  runner_kill_program("opkg");
  run_wait({"killall", "-9", "opkg"}, 5000);
}

static void entry_opkg_updating(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("entry_opkg_updating");
  fsm.attempts = kAttempts;
  kill_opkg();
  // A new update: what an earlier one left in the update folder goes.
  clear_update_folder();
  state_word("opkg_updating");
  send_downloading("packages");
  fsm.step_tmo.cb = timeout_update_cb;
  fsm.step_tmo.set(kUpdateStepMs);
  start_update_step();
}

static void exit_opkg_updating(hsm::Machine &m) {
  auto &fsm = fsm_of(m);
  LOGINFO("exit_opkg_updating");
  fsm.step_tmo.cancel();
  abandon_child(fsm.step);
}

static constexpr hsm::Row opkg_updating_rows[] = {
    {OPKG_UPDATED_NOTHING_TO_UPGRADE, hsm::always, hsm::no_action, &ready},
    {OPKG_UPDATED_TO_UPGRADE, hsm::always, hsm::no_action, &opkg_download_all},
};

constinit const hsm::State opkg_updating = {
    .name = "opkg_updating",
    .parent = &opkg,
    .entry = entry_opkg_updating,
    .exit = exit_opkg_updating,
    .rows = opkg_updating_rows,
};

}  // namespace renovad
