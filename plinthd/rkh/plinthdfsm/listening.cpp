// State listening of plinthdfsm: the point object and the event handlers
// serve; the machine itself does nothing more.
#include "log.h"
#include "plinthdfsm.h"

namespace plinthd {

static void entry_listening(hsm::Machine &) { LOGINFO("entry listening"); }
static void exit_listening(hsm::Machine &) { LOGINFO("exit listening"); }
constinit const hsm::State listening = {.name = "listening", .entry = entry_listening, .exit = exit_listening};

}  // namespace plinthd
