#include "renovadfsm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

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

Folder open_update_folder(bool take) { return open_tmp_dir(station::path(kUpdateFolder), take, 0755); }

std::string update_folder(bool take) {
  const std::string dir = station::path(kUpdateFolder);
  const Folder used = open_update_folder(take);
  if (used.path().empty()) return {};
  // Back to a system path: the root prefix is the same for both.
  return used.path().substr(dir.size() - std::string(kUpdateFolder).size());
}

void clear_update_folder() {
  struct stat st {};
  const Folder folder = open_update_folder();
  if (!folder || fstat(folder.fd(), &st) != 0 || st.st_uid != geteuid()) return;
  int n = remove_files_at(folder.fd());
  if (n > 0) LOGINFO("update folder emptied: %d files", n);
}

bool in_place(const std::string &name) {
  const Folder folder = open_update_folder();
  if (!folder) return false;
  std::string why;
  int fd = open_file_at(folder.fd(), name, O_RDONLY, 0, &why);
  if (fd < 0) {
    LOGERR("%s: %s", folder.file(name).c_str(), why.empty() ? strerror(errno) : why.c_str());
    return false;
  }
  close(fd);
  return true;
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
