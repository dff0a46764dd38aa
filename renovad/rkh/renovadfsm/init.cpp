#include <sys/stat.h>

#include "events.h"
#include "log.h"
#include "renovadfsm.h"
#include "root.h"
#include "schedule.h"
#include "uci_renovad.h"
#include "util.h"

namespace renovad {

static loop::Timeout discover_tmo;

static void entry_init(hsm::Machine &) {
  LOGINFO("entry_init");
  state_word("init");
  // The local package cache: only this daemon writes there.
  std::string cache = station::path("/etc/renovad/opkgs");
  if (mkdir_p(cache.c_str(), 0700) != 0 || chmod(cache.c_str(), 0700) != 0)
    LOGERR("%s cannot be made", cache.c_str());
  if (is_plant_controller(uci_renovad_common_publisher_get())) {
    LOGINFO("add all!");
    discover_tmo.cb = [](loop::Timeout &) { discover_chargingpoints(); };
    discover_tmo.set(1000);
  }
  enable_automagically_timer_upgrade();
  post(event_TRUE);
}

static void exit_init(hsm::Machine &) { LOGINFO("exit_init"); }

static constexpr hsm::Row init_rows[] = {
    {TRUE, hsm::always, hsm::no_action, &check_warnings},
};

constinit const hsm::State init = {
    .name = "init",
    .entry = entry_init,
    .exit = exit_init,
    .rows = init_rows,
};

}  // namespace renovad
