// Overload handling: taking the deficit of the worst phase back from the
// sessions, and the last resort of admitting sessions one by one at the
// minimum AC current.
#include <algorithm>

#include "log.h"
#include "plant.h"

namespace quelmard {

namespace {

bool all_at_least(const Triple &r, int32_t v) { return r[0] >= v && r[1] >= v && r[2] >= v; }

void set_all_zero() {
  for (PhysicalConnector *s : sessions) {
    s->setpoints = {};
    s->lc->setpoints = {};
  }
  for (auto &cp : local.cps) update_chargingpoint_setpoints(*cp);
  update_plant_setpoints();
}

}  // namespace

PassResult negative_margin_pass() {
  PassResult r;
  update_margins_and_slopes();
  const Triple &pm = local.margins;
  if (pm[0] > 0 && pm[1] > 0 && pm[2] > 0) {
    LOGWARN("margin -> maximize again!! %d %d %d", pm[0], pm[1], pm[2]);
    r.positive_margin = true;
    return r;
  }
  const int32_t mac = min_ac();
  for (int retry = 6; retry >= 1; --retry) {
    LOGINFO("retry %d", retry);
    Triple R{};
    update_plant_margins_to_setpoints(R);
    if (all_at_least(R, 0)) {
      LOGWARN("margin -> publish new setpoints and wait new margins!!");
      publish_all_setpoints();
      r.rearm_ms = 5000;
      return r;
    }
    size_t k = 0;
    for (size_t i = 1; i < 3; ++i)
      if (R[i] < R[k]) k = i;
    const int32_t D = R[k];
    // Only active sessions that draw more than min_ac on phase k give back.
    auto gives_back = [&](const PhysicalConnector &s) {
      return session_active(s) && s.enabled[k] && static_cast<double>(s.currents[k]) > mac;
    };
    int32_t W = 0;
    for (PhysicalConnector *s : sessions)
      if (gives_back(*s)) W = trunc32(static_cast<double>(W) + (static_cast<double>(s->currents[k]) - mac));
    LOGINFO("margin[%d] %d sum %d", static_cast<int>(k), D, W);
    if (W <= 0) continue;
    for (PhysicalConnector *s : sessions) {
      Triple sp = s->setpoints;
      int32_t vk = sp[k];
      if (gives_back(*s)) {
        double cut = static_cast<double>(D) * (static_cast<double>(s->currents[k]) - mac) / W;
        int32_t nk = std::max(mac, sat32(static_cast<int64_t>(sp[k]) + trunc32(cut)));
        vk = std::min(sp[k], nk);
      }
      // The phase-k result replaces the other phases only where lower: no
      // setpoint ever rises here.
      for (size_t i = 0; i < 3; ++i) sp[i] = std::min(sp[i], vk);
      set_session_setpoints(*s, sp);
    }
    update_plant_setpoints();
  }
  LOGWARN("no way to get a positive margin -> no min ac!!");
  r.no_min_ac = true;
  return r;
}

void update_slopes_by_consumption() {
  for (PhysicalConnector *s : sessions) {
    if (!session_active(*s)) {
      s->slope = 0;
      continue;
    }
    const Triple &sp = s->setpoints;
    if (sp[0] <= 0 && sp[1] <= 0 && sp[2] != 0) continue;
    const Currents &c = s->currents;
    s->slope = (c[0] != 0.0f || c[1] != 0.0f || c[2] != 0.0f) ? 1 : 0;
  }
}

int add_setpoint_to_slope_n(uint8_t flag) {
  const int32_t mac = min_ac();
  int count = 0;
  for (PhysicalConnector *s : sessions) {
    // Sessions held back by their deferred window stay at 0.
    if (s->slope != flag || !session_active(*s)) continue;
    set_session_setpoints(*s, {mac, mac, mac});
    update_plant_setpoints();
    Triple R{};
    update_plant_margins_to_setpoints(R);
    if (R[0] < 0 || R[1] < 0 || R[2] < 0) {
      LOGWARN("no_margin_ac at %s.%s!", s->lc->cp->serial.c_str(), s->name.c_str());
      set_session_setpoints(*s, {0, 0, 0});
      update_plant_setpoints();
      update_plant_margins_to_setpoints(R);
      return count;
    }
    ++count;
  }
  return count;
}

PassResult no_min_ac_pass() {
  PassResult r;
  int n = session_count_active();
  update_slopes_by_consumption();
  LOGINFO("set all setpoints to 0");
  set_all_zero();
  Triple R{};
  update_plant_margins_to_setpoints(R);
  if (all_at_least(R, 0)) {
    LOGINFO("enable min ac one by one session");
    int a = add_setpoint_to_slope_n(1);
    int b = add_setpoint_to_slope_n(0);
    publish_all_setpoints();
    r.rearm_ms = 3000;
    if (a + b >= n) {
      LOGWARN("margin -> maximize again!!");
      r.positive_margin = true;
    }
  } else {
    LOGWARN("no margin due to feedwatch!!");
    publish_all_setpoints();
    r.rearm_ms = 3000;
  }
  return r;
}

}  // namespace quelmard
