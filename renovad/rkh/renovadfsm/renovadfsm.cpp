#include "renovadfsm.h"

#include <sys/stat.h>
#include <unistd.h>

#include "feed.h"
#include "filewriter.h"
#include "files.h"
#include "log.h"
#include "root.h"
#include "uci_renovad.h"

namespace renovad {

static void renovadfsm_init(hsm::Machine &m) { LOGINFO("%s", m.name); }

RenovadFsm renovadfsm("renovadfsm", 0, init, renovadfsm_init);

void state_word(const char *word) { uci_renovad_common_state_set(word); }

bool fsm_available() {
  return hsm::in_state(renovadfsm, ready) || hsm::in_state(renovadfsm, warning) ||
         hsm::in_state(renovadfsm, init) || hsm::current(renovadfsm) == nullptr;
}

std::string update_folder(bool take) {
  const std::string dir = station::path(kUpdateFolder);
  const std::string used = tmp_dir(dir, take, 0755);
  if (used.empty()) return {};
  // Back to a system path: the root prefix is the same for both.
  return used.substr(dir.size() - std::string(kUpdateFolder).size());
}

void clear_update_folder() {
  struct stat st {};
  const std::string folder = update_folder();
  std::string dir = station::path(folder);
  if (folder.empty() || lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
  int n = remove_files_in(folder);
  if (n > 0) LOGINFO("update folder emptied: %d files", n);
}

bool in_update_folder(const std::string &sys_path) {
  const std::string folder = update_folder();
  std::string dir = folder + "/";
  return !folder.empty() && sys_path.starts_with(dir) && file_name_valid(sys_path.substr(dir.size()));
}

std::string image_path(const std::string &url) {
  std::string name = last_component(url);
  const std::string folder = update_folder();
  if (!file_name_valid(name) || folder.empty()) return {};
  return folder + "/" + name;
}

}  // namespace renovad
