#include "log.h"
#include "renovadfsm.h"

namespace renovad {

static void entry_opkg(hsm::Machine &) { LOGINFO("entry_opkg"); }
static void exit_opkg(hsm::Machine &) { LOGINFO("exit_opkg"); }

static constexpr hsm::Row opkg_rows[] = {
    {OPKG_UPGRADE_DONE, hsm::always, hsm::no_action, &ready},
    {OPKG_DOWNLOAD_FAILED, hsm::always, hsm::no_action, &ready},
};

constinit const hsm::State opkg = {
    .name = "opkg",
    .kind = hsm::Kind::composite,
    .parent = &check_warnings,
    .initial = &opkg_updating,
    .entry = entry_opkg,
    .exit = exit_opkg,
    .rows = opkg_rows,
};

}  // namespace renovad
