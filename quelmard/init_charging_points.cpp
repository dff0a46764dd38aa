// Configuration of the discovered charging points: subscriptions, sessions
// already running, hardware caps, phases, plant maximum, rules.
#include <cstring>

#include "daemon.h"
#include "log.h"
#include "plant.h"
#include "quelmardfsm.h"
#include "uci_quelmard.h"

namespace quelmard {

void entry_init_charging_points() {
  register_charging_point_events();

  int resumed = 0;
  for (auto &cp : local.cps) {
    for (auto &lc : cp->lcs) {
      std::string object = cp->serial + "." + lc->name;
      std::string fsm;
      PluggedReply plugged;
      ubus_get_fsm_invoke(g_quelmard.ubus, kFsmTimeoutMs, object, fsm);
      ubus_get_plugged_invoke(g_quelmard.ubus, kPluggedTimeoutMs, object, plugged);
      if (plugged.plugged) {
        for (auto &pc : lc->pcs)
          if (pc->name == plugged.connector) pc->plugged = 1;
      } else {
        for (auto &pc : lc->pcs) pc->plugged = 0;
      }
      if (fsm.empty()) continue;
      LOGINFO("%s fsm %s", object.c_str(), fsm.c_str());
      uci_quelmard_rt_connector_fsm_set(lc->uci_index, fsm.c_str());
      if (fsm != "charging" && fsm != "suspendedev" && fsm != "suspendedevse") continue;
      LOGINFO("oh! already opened session");
      PhysicalConnector *pc = get_plugged_physicalconnector(cp->serial, lc->name);
      if (!pc) {
        LOGINFO("physical connector not found");
      } else if (session_find(cp->serial, lc->name, pc->name.c_str())) {
        LOGINFO("dont add session, already at sessions list");
      } else {
        session_add_new_session(*pc);
        session_dump();
        ++resumed;
      }
    }
  }

  for (auto &cp : local.cps) {
    for (auto &lc : cp->lcs) {
      int hw = get_hw_max_current(cp->serial.c_str(), lc->name.c_str());
      int cfg = uci_quelmard_connector_max_current_get(lc->uci_index);
      LOGINFO("uci index %d uci current %d max hw current %d", lc->uci_index, cfg, hw);
      if (cfg > hw) {
        LOGINFO("set max current %s.%s -> %d", cp->serial.c_str(), lc->name.c_str(), hw);
        uci_quelmard_connector_max_current_set(lc->uci_index, hw);
      }
      const char *rst = uci_quelmard_connector_rst_get(lc->uci_index);
      std::array<uint8_t, 3> en = {static_cast<uint8_t>(std::strchr(rst, 'r') != nullptr),
                                   static_cast<uint8_t>(std::strchr(rst, 's') != nullptr),
                                   static_cast<uint8_t>(std::strchr(rst, 't') != nullptr)};
      for (auto &pc : lc->pcs) pc->enabled = en;
      LOGINFO("%s %s enabled phases: %d %d %d", cp->serial.c_str(), lc->name.c_str(), en[0], en[1], en[2]);
    }
  }

  if (uci_quelmard_plant_max_plant_current_get() < 1 && local.max_current < 1 && !local.cps.empty()) {
    local.max_current = uci_quelmard_connector_max_current_get(local.cps.front()->uci_index);
    LOGINFO("fake max plant current %d", local.max_current);
  }

  load_charging_point_rules();

  post(event_ALL_CHARGING_POINTS_CONFIGURED);
  if (resumed > 0) post(event_NEW_SESSION);
}

}  // namespace quelmard

namespace quelmard {

void load_charging_point_rules() {
  for (auto &cp : local.cps) {
    uci_scheduler_load_list(*cp);
    scheduler_sort(*cp);
    scheduler_launch_min_timer(*cp);
  }
}

}  // namespace quelmard
