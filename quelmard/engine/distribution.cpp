// Setpoint distribution: the even split at a new session, the periodic
// maximize pass and the publication of the setpoints.
#include <algorithm>
#include <cmath>

#include "log.h"
#include "plant.h"

namespace quelmard {

namespace {

Triple last_split_sums{};
Triple last_slope_sums{};

int32_t min3(const Triple &t) { return std::min({t[0], t[1], t[2]}); }

Triple times_enabled(int32_t v, const std::array<uint8_t, 3> &en) {
  return {en[0] ? v : 0, en[1] ? v : 0, en[2] ? v : 0};
}

void log_sums_if_changed(Triple &copy) {
  if (local.setpoints != copy) {
    copy = local.setpoints;
    LOGINFO("new global plant setpoint %d %d %d", copy[0], copy[1], copy[2]);
  }
}

bool is_limited(const PhysicalConnector &s) { return s.limited || s.lc->limited || s.lc->cp->limited; }

// Caps new_i at the logical connector's limit (marking it limited), then at
// what is left under the charging point's limit.
void cap_to_limits(PhysicalConnector &s, Triple &nv, const std::array<bool, 3> &phases) {
  static const char *lcfmt[3] = {"limited lc r %s to %d", "limited lc s %s to %d", "limited lc t %s to %d"};
  static const char *cpfmt[3] = {"limited cp r %s to %d", "limited cp s %s to %d", "limited cp t %s to %d"};
  LogicalConnector &lc = *s.lc;
  ChargingPoint &cp = *lc.cp;
  int32_t ll = lc_limit(lc);
  std::string name = session_name(s);
  for (size_t i = 0; i < 3; ++i) {
    if (!phases[i]) continue;
    if (nv[i] > ll) {
      nv[i] = ll;
      lc.limited = 1;
      LOGINFO(lcfmt[i], name.c_str(), ll);
    }
  }
  int32_t cl = cp_limit(cp);
  for (size_t i = 0; i < 3; ++i) {
    if (!phases[i]) continue;
    int64_t S = static_cast<int64_t>(cp.setpoints[i]) + (static_cast<int64_t>(nv[i]) - s.setpoints[i]);
    if (S > cl) {
      nv[i] = sat32(nv[i] + (static_cast<int64_t>(cl) - S));
      LOGINFO(cpfmt[i], name.c_str(), nv[i]);
    }
  }
}

}  // namespace

void new_session_update_local_setpoints_dc_prios() {
  int n_dc = session_count_dc_priority();
  int n_np = session_count_non_priority();
  Triple A{};
  get_plant_max_currents_available(A);
  const int32_t mac = min_ac();
  if (n_dc >= 1) {
    int32_t share_dc = sat32((static_cast<int64_t>(min3(A)) - static_cast<int64_t>(n_np) * mac) / n_dc);
    for (PhysicalConnector *s : sessions) {
      int32_t v = !session_active(*s) ? 0 : is_dc_priority_connector(s->name) ? share_dc : mac;
      LOGINFO("set smart %s %d", session_name(*s).c_str(), v);
      set_session_setpoints(*s, times_enabled(v, s->enabled));
    }
  } else {
    int active = session_count_active();
    std::array<int, 3> n1 = {session_count_phase_r(), session_count_phase_s(), session_count_phase_t()};
    int n_m = active - n1[0] - n1[1] - n1[2];
    Triple share{};
    for (size_t i = 0; i < 3; ++i) share[i] = n1[i] + n_m > 0 ? A[i] / (n1[i] + n_m) : 0;
    for (PhysicalConnector *s : sessions) {
      const auto &en = s->enabled;
      int32_t v = 0;
      int phases = en[0] + en[1] + en[2];
      if (!session_active(*s)) {
        v = 0;
      } else if (phases >= 2) {
        // The smallest positive share of the phases it uses (else the
        // largest of them): a bigger one would overload the other phase.
        bool found = false;
        int32_t largest = std::numeric_limits<int32_t>::min();
        for (size_t i = 0; i < 3; ++i) {
          if (!en[i]) continue;
          largest = std::max(largest, share[i]);
          if (share[i] > 0 && (!found || share[i] < v)) {
            v = share[i];
            found = true;
          }
        }
        if (!found) v = largest;
      } else if (en[0]) {
        v = share[0];
      } else {
        v = en[1] ? share[1] : share[2];
      }
      LOGINFO("set smart %s %d", session_name(*s).c_str(), v);
      LOGINFO("enabled %d %d %d", en[0], en[1], en[2]);
      set_session_setpoints(*s, times_enabled(v, en));
    }
  }
  update_plant_setpoints();
  log_sums_if_changed(last_split_sums);
}

void ceil_setpoints_to_currents_consumed() {
  if (sessions.empty()) return;
  const int32_t mac = min_ac();
  for (PhysicalConnector *s : sessions) {
    std::string name = session_name(*s);
    if (!session_active(*s)) {
      set_session_setpoints(*s, {0, 0, 0});
      LOGINFO(session_below_minimum(*s) ? "ceil below minimum %s %d %d %d" : "ceil deferred %s %d %d %d", name.c_str(), 0,
              0, 0);
      continue;
    }
    Triple v{};
    for (size_t i = 0; i < 3; ++i) {
      v[i] = trunc32(std::ceil(static_cast<double>(s->currents[i])));
      if (v[i] <= 1) v[i] = 0;
    }
    LOGINFO("ceil currents %s %.2f %.2f %.2f", name.c_str(), s->currents[0], s->currents[1], s->currents[2]);
    if (is_dc_priority_connector(s->name)) {
      int64_t d = static_cast<int64_t>(s->setpoints[0]) - v[0];
      if (d == 1 || d == 2) v = s->setpoints;
    }
    for (int32_t &x : v)
      if (x > 0 && x < mac) x = mac;
    LOGINFO("ceil %s %d %d %d", name.c_str(), v[0], v[1], v[2]);
    set_session_setpoints(*s, v);
  }
  update_plant_setpoints();
}

void update_setpoints_dc_prios_slope_ups() {
  const Triple &M = local.margins;
  if (session_count_active() == 0) return;
  if (M[0] < 2 && M[1] < 2 && M[2] < 2) return;
  LOGINFO("plant margin %d-%d-%d", M[0], M[1], M[2]);
  int p1 = session_count_dc_priority_slope_up();
  int p2 = session_count_non_priority_slope_up();
  LOGINFO("count p1 up %d count p2 up %d", p1, p2);
  int32_t m = min3(M);
  if (m <= 1) return;
  int32_t delta = 0;
  bool dc_only = false;
  if (p1 >= 1) {
    delta = m / p1;
    dc_only = true;
    LOGINFO("delta_setpoint p1 up %d", delta);
  } else if (p2 >= 1) {
    delta = m / p2;
    LOGINFO("delta_setpoint %d", delta);
  } else {
    return;
  }
  for (PhysicalConnector *s : sessions) {
    if (!s->slope || !session_active(*s)) continue;
    if (dc_only && !is_dc_priority_connector(s->name)) continue;
    Triple nv = s->setpoints;
    for (size_t i = 0; i < 3; ++i)
      if (s->enabled[i]) nv[i] = sat32(static_cast<int64_t>(nv[i]) + delta);
    LOGINFO("set smart %s %d %d %d", session_name(*s).c_str(), nv[0], nv[1], nv[2]);
    set_session_setpoints(*s, nv);
  }
  update_plant_setpoints();
  log_sums_if_changed(last_slope_sums);
}

void update_setpoints_non_prios_nonslopes_nonlimited() {
  for (int round = 1; round <= 6; ++round) {
    int n = session_count_active();
    if (n == 0) return;
    LOGINFO("plant setpoints %d %d %d", local.setpoints[0], local.setpoints[1], local.setpoints[2]);
    Triple R{};
    update_plant_margins_to_setpoints(R);
    int32_t mr = min3(R);
    if (mr <= 2) break;
    LOGINFO("min plant setpoint margin %d", mr);
    int32_t delta = mr / n;
    LOGINFO("delta_setpoint %d", delta);
    for (PhysicalConnector *s : sessions) {
      if (!session_active(*s)) {
        LOGINFO("deferred session");
        continue;
      }
      if (is_limited(*s)) {
        LOGINFO("physical connector already limited");
        continue;
      }
      LOGINFO("old setpoint %d %d %d + delta %d", s->setpoints[0], s->setpoints[1], s->setpoints[2], delta);
      Triple nv{};
      for (size_t i = 0; i < 3; ++i)
        nv[i] = sat32(static_cast<int64_t>(s->setpoints[i]) + (s->enabled[i] ? delta : 0));
      cap_to_limits(*s, nv, {s->enabled[0] != 0, s->enabled[1] != 0, s->enabled[2] != 0});
      LOGINFO("remaining: set smart %s %d %d %d", session_name(*s).c_str(), nv[0], nv[1], nv[2]);
      set_session_setpoints(*s, nv);
    }
    update_plant_setpoints();
    Triple R2{};
    update_plant_margins_to_setpoints(R2);
    bool went_down = R2[0] < R[0] || R2[1] < R[1] || R2[2] < R[2];
    if (min3(R2) <= session_count() || round == 6 || !went_down) break;
    LOGINFO("do it again remaining");
  }
  static const char *marginfmt[3] = {"plant setpoint margin r %d", "plant setpoint margin s %d",
                                     "plant setpoint margin t %d"};
  static const char *deltafmt[3] = {"delta_setpoint %d", "delta_setpoint %d", "delta_setpoint t %d"};
  static bool (*const only[3])(const std::array<uint8_t, 3> &) = {phase_r_only, phase_s_only, phase_t_only};
  for (size_t k = 0; k < 3; ++k) {
    Triple R{};
    update_plant_margins_to_setpoints(R);
    if (R[k] > 1) {
      LOGINFO(marginfmt[k], R[k]);
      int count = 0;
      for (PhysicalConnector *s : sessions)
        if (session_active(*s) && only[k](s->enabled)) ++count;
      if (count > 0) {
        int32_t delta = R[k] / count;
        LOGINFO(deltafmt[k], delta);
        for (PhysicalConnector *s : sessions) {
          if (!session_active(*s) || !only[k](s->enabled) || is_limited(*s)) continue;
          Triple nv = s->setpoints;
          nv[k] = sat32(static_cast<int64_t>(nv[k]) + delta);
          std::array<bool, 3> ph{};
          ph[k] = true;
          cap_to_limits(*s, nv, ph);
          LOGINFO("remaining: set smart %s %d %d %d", session_name(*s).c_str(), nv[0], nv[1], nv[2]);
          set_session_setpoints(*s, nv);
        }
      }
    }
    update_plant_setpoints();
  }
  LOGVERBOSE("getout!");
}

bool check_non_useful_setpoints() {
  if (session_count_active() == 0) return false;
  const int32_t mac = min_ac();
  int count = 0;
  for (PhysicalConnector *s : sessions) {
    if (s->setpoints[0] >= mac || s->setpoints[1] >= mac || s->setpoints[2] >= mac) {
      LOGINFO("margin for at least one session");
      return false;
    }
    if (!session_active(*s)) {
      LOGINFO("deferred session");
    } else if (is_limited(*s)) {
      LOGINFO("physical connector already limited");
    } else {
      ++count;
      LOGWARN("no margin for %s", session_name(*s).c_str());
    }
  }
  if (count > 0) {
    LOGWARN("no marging for all!(%d) -> no min ac!!", count);
    return true;
  }
  return false;
}

int32_t published_amps(const Triple &s) {
  int32_t v = 0;
  for (int32_t x : s)
    if (x > 0 && (v == 0 || x < v)) v = x;
  return v;
}

void publish_one_setpoint(PhysicalConnector &pc) {
  int32_t amps = published_amps(pc.setpoints);
  std::string name = session_name(pc);
  LOGINFO("%s pub (%d %d %d) => %d", name.c_str(), pc.setpoints[0], pc.setpoints[1], pc.setpoints[2], amps);
  if (hooks.publish) hooks.publish(name, amps);
}

void publish_all_setpoints() {
  for (PhysicalConnector *s : sessions) publish_one_setpoint(*s);
}

PassResult maximize_pass(bool &deferred_pending) {
  PassResult r;
  update_margins_and_slopes();
  const Triple &m = local.margins;
  if (m[0] < -1 || m[1] < -1 || m[2] < -1) {
    LOGWARN("no margin -> go to negative margin state!! %d %d %d", m[0], m[1], m[2]);
    r.negative_margin = true;
    return r;
  }
  ceil_setpoints_to_currents_consumed();
  update_plant_margins_based_on_setpoints();
  if (m[0] < -1 || m[1] < -1 || m[2] < -1) {
    LOGWARN("no margin(setpoints) -> go to negative margin state!! %d %d %d", m[0], m[1], m[2]);
    if (sessions.empty()) {
      LOGWARN("restart dlm, it doesnt make sense, negative margin without sessions!!!");
      r.exit_process = true;
    } else {
      r.negative_margin = true;
    }
    return r;
  }
  LOGINFO("margin %d %d %d", m[0], m[1], m[2]);
  update_setpoints_dc_prios_slope_ups();
  clear_limited_flags();
  apply_limits_lc();
  apply_limits_cp();
  update_setpoints_non_prios_nonslopes_nonlimited();
  r.no_min_ac = check_non_useful_setpoints();
  publish_all_setpoints();
  r.rearm_ms = 10000;
  if (deferred_pending) {
    r.rearm_ms = 20000;
    deferred_pending = false;
  }
  return r;
}

void new_session_pass(bool update_margins) {
  if (update_margins) update_plant_margins();
  new_session_update_local_setpoints_dc_prios();
  apply_limits_lc();
  apply_limits_cp();
  session_set_slopes_by_deferred();
  publish_all_setpoints();
}

}  // namespace quelmard
