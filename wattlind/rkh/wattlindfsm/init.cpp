#include "log.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "wattlind.h"
#include "wattlind_ubus.h"
#include "wattlindfsm.h"

namespace wattlindfsm_ns {

static void entry_init(hsm::Machine &m) {
  auto &fsm = static_cast<WattlindFsm &>(m);
  LOGINFO("commit rt file");
  uci_wattlind_rt_commit();
  if (wattlind.init_charger) wattlind.init_charger();
  fsm.rt_check_timer.cb = check_rt_filesize_cb;
  fsm.rt_check_timer.set(kRtCheckMs);
  if (wattlind.ubus) ubus_wattlind_get_warnings_register_event_handler(*wattlind.ubus, "wattlind");
  uci_wattlind_commit();
  post(event_TRUE);
}

static void exit_init(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row init_rows[] = {
    {TRUE, hsm::always, hsm::no_action, &check_warnings},
};

constinit const hsm::State init = {
    .name = "init",
    .entry = entry_init,
    .exit = exit_init,
    .rows = init_rows,
};

static void entry_check_warnings(hsm::Machine &) { LOGINFO("%s", __func__); }
static void exit_check_warnings(hsm::Machine &) { LOGINFO("%s", __func__); }

constinit const hsm::State check_warnings = {
    .name = "check_warnings",
    .kind = hsm::Kind::composite,
    .initial = &discover_powermeter_module,
    .entry = entry_check_warnings,
    .exit = exit_check_warnings,
};

}  // namespace wattlindfsm_ns
