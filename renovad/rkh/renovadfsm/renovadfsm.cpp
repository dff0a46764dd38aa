#include "renovadfsm.h"

#include "feed.h"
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

std::string image_path(const std::string &url) {
  std::string name = last_component(url);
  if (!file_name_valid(name)) return {};
  return "/tmp/upgrade/" + name;
}

}  // namespace renovad
