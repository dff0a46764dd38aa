#include "cptable.h"
#include "log.h"
#include "regfeedfsm.h"
#include "ubus_regfeed.h"
#include "uci_regfeed.h"

namespace regfeed {

static void init_charging_points_cb(loop::Timeout &) {
  rkh_sma_post_fifo(&regfeedfsm, &event_ALL_CHARGING_POINTS_CONFIGURED);
}

static void entry_init_charging_points(hsm::Machine &m) {
  LOGINFO("%s", __func__);
  auto &fsm = static_cast<RegfeedFsm &>(m);
  register_installation_handlers();
  const ChargingPoint &cp = *cp_table_get(0);
  for (const LogicalConnector &lc : cp.lcs) {
    if (lc.name.empty()) continue;
    LOGINFO("register ubus events lconn: %s", lc.name.c_str());
    register_lconn_handlers(lc.name);
    for (int p = 0; p < lc.pc_count; ++p) {
      const std::string &name = lc.pcs[static_cast<size_t>(p)].name;
      LOGINFO("register ubus events physical conn: %s", name.c_str());
      register_pconn_handlers(name);
    }
  }
  LOGINFO("register ubus events completed");
  if (uci_regfeed_max_plant_current_get() != 0) ubus_quelmard_get_status();
  fsm.init_cps_timeout.cb = init_charging_points_cb;
  fsm.init_cps_timeout.set(10);
}

static void exit_init_charging_points(hsm::Machine &) { LOGINFO("%s", __func__); }

static constexpr hsm::Row init_charging_points_rows[] = {
    {ALL_CHARGING_POINTS_CONFIGURED, hsm::always, hsm::no_action, &communicating},
};

constinit const hsm::State init_charging_points = {
    .name = "init_charging_points",
    .entry = entry_init_charging_points,
    .exit = exit_init_charging_points,
    .rows = init_charging_points_rows,
};

}  // namespace regfeed
