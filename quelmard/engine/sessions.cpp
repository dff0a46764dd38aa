// The session list (newest first), its counts and the slope flags.
#include <algorithm>
#include <cstring>

#include "log.h"
#include "plant.h"
#include "uci_quelmard.h"

namespace quelmard {

bool is_dc_priority_connector(const std::string &name) {
  return name == "chademo" || name == "ccs" || name == "ccsleft" || name == "ccsright";
}

bool session_below_minimum(const PhysicalConnector &pc) {
  if (is_dc_priority_connector(pc.name)) return false;
  return std::min(lc_limit(*pc.lc), cp_limit(*pc.lc->cp)) < min_ac();
}

bool session_active(const PhysicalConnector &pc) { return pc.lc->deferred == 0 && !session_below_minimum(pc); }

void session_add_new_session(PhysicalConnector &pc) {
  LOGINFO("%s %s", "session_add_new_session", pc.name.c_str());
  sessions.insert(sessions.begin(), &pc);
  pc.in_session = true;
  pc.margins = {};
  pc.setpoints = {};
  pc.currents = {};
  pc.power = 0;
  pc.slope = 1;
  const char *rst = uci_quelmard_connector_rst_get(pc.lc->uci_index);
  pc.enabled = {static_cast<uint8_t>(std::strchr(rst, 'r') != nullptr),
                static_cast<uint8_t>(std::strchr(rst, 's') != nullptr),
                static_cast<uint8_t>(std::strchr(rst, 't') != nullptr)};
  LOGINFO("enabled r %d  s %d t %d", pc.enabled[0], pc.enabled[1], pc.enabled[2]);
  last_new_session = pc.name.substr(0, 31);
  LOGINFO("last new session %s", last_new_session.c_str());
  set_logicalconnector_deferred_values(*pc.lc);
}

int session_del_session(PhysicalConnector &pc) {
  LOGINFO("%s %s", "session_del_session", pc.name.c_str());
  pc.setpoints = {};
  pc.currents = {};
  pc.margins = {};
  pc.power = 0;
  pc.slope = 0;
  LogicalConnector &lc = *pc.lc;
  lc.currents = {};
  lc.setpoints = {};
  lc.margins = {};
  lc.power = 0;
  lc.slope = 0;
  lc.deferred_timer.cancel();
  update_chargingpoint_currents(*lc.cp);
  update_chargingpoint_margins(*lc.cp);
  update_plant_currents();
  update_plant_margins();
  std::erase(sessions, &pc);
  pc.in_session = false;
  return 0;
}

PhysicalConnector *session_find(const std::string &serial, const std::string &lc, const char *pc) {
  for (PhysicalConnector *s : sessions) {
    if (s->lc->cp->serial != serial || s->lc->name != lc) continue;
    if (!pc || s->name == pc) return s;
  }
  return nullptr;
}

void session_dump() {
  LOGINFO("session_dump");
  for (PhysicalConnector *s : sessions) LOGINFO("%s.%s", s->lc->cp->serial.c_str(), s->name.c_str());
}

void session_set_slopes_by_deferred() {
  for (PhysicalConnector *s : sessions) s->slope = session_active(*s) ? 1 : 0;
}

int32_t min_enabled_phase_margin(const Triple &m, const std::array<uint8_t, 3> &en) {
  int32_t r = 999999;
  for (size_t i = 0; i < 3; ++i)
    if (en[i] && m[i] < r) r = m[i];
  return r;
}

void update_margins_and_slopes() {
  for (PhysicalConnector *s : sessions) {
    update_physicalconnector_margins(*s);
    update_logicalconnector_margins(*s->lc);
    update_chargingpoint_margins(*s->lc->cp);
    if (!session_active(*s)) {
      s->slope = 0;
      continue;
    }
    const Triple &sp = s->setpoints;
    const Currents &c = s->currents;
    if ((sp[0] == 0 && sp[1] == 0 && sp[2] == 0) || (c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f)) {
      s->slope = 0;
      continue;
    }
    LOGINFO("pc margins %d %d %d", s->margins[0], s->margins[1], s->margins[2]);
    LOGINFO("enabled phases %d %d %d", s->enabled[0], s->enabled[1], s->enabled[2]);
    int32_t m = min_enabled_phase_margin(s->margins, s->enabled);
    uint8_t up = m < 5 ? 1 : 0;
    LOGINFO("%s.%s margin %d slope %d", s->lc->cp->serial.c_str(), s->name.c_str(), m, up);
    if (up != s->slope) {
      s->slope = up;
      if (up)
        LOGINFO("%s.%s slope up", s->lc->cp->serial.c_str(), s->name.c_str());
      else
        LOGINFO("%s.%s slope down", s->lc->cp->serial.c_str(), s->name.c_str());
    }
  }
  update_plant_margins();
}

bool phase_r_only(const std::array<uint8_t, 3> &en) { return en[0] && !en[1] && !en[2]; }
bool phase_s_only(const std::array<uint8_t, 3> &en) { return !en[0] && en[1] && !en[2]; }
bool phase_t_only(const std::array<uint8_t, 3> &en) { return !en[0] && !en[1] && en[2]; }

namespace {

template <class Pred>
int count_if_session(Pred p) {
  int n = 0;
  for (PhysicalConnector *s : sessions)
    if (p(*s)) ++n;
  return n;
}

}  // namespace

int session_count() { return static_cast<int>(sessions.size()); }
int session_count_active() {
  return count_if_session([](const PhysicalConnector &s) { return session_active(s); });
}
int session_count_dc_priority() {
  return count_if_session([](const PhysicalConnector &s) { return session_active(s) && is_dc_priority_connector(s.name); });
}
int session_count_non_priority() {
  return count_if_session([](const PhysicalConnector &s) { return session_active(s) && !is_dc_priority_connector(s.name); });
}
int session_count_dc_priority_slope_up() {
  return count_if_session(
      [](const PhysicalConnector &s) { return session_active(s) && is_dc_priority_connector(s.name) && s.slope; });
}
int session_count_non_priority_slope_up() {
  return count_if_session(
      [](const PhysicalConnector &s) { return session_active(s) && !is_dc_priority_connector(s.name) && s.slope; });
}
int session_count_phase_r() {
  return count_if_session([](const PhysicalConnector &s) { return session_active(s) && phase_r_only(s.enabled); });
}
int session_count_phase_s() {
  return count_if_session([](const PhysicalConnector &s) { return session_active(s) && phase_s_only(s.enabled); });
}
int session_count_phase_t() {
  return count_if_session([](const PhysicalConnector &s) { return session_active(s) && phase_t_only(s.enabled); });
}

}  // namespace quelmard
