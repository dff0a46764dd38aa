#include "renovadfsm.h"

#include <sys/stat.h>
#include <unistd.h>

#include "feed.h"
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

void clear_update_folder() {
  struct stat st {};
  std::string dir = station::path(kUpdateFolder);
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
  int n = remove_files_in(kUpdateFolder);
  if (n > 0) LOGINFO("update folder emptied: %d files", n);
}

bool in_update_folder(const std::string &sys_path) {
  std::string dir = std::string(kUpdateFolder) + "/";
  return sys_path.starts_with(dir) && file_name_valid(sys_path.substr(dir.size()));
}

std::string image_path(const std::string &url) {
  std::string name = last_component(url);
  if (!file_name_valid(name)) return {};
  return "/tmp/upgrade/" + name;
}

}  // namespace renovad
