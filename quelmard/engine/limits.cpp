// Ceilings on the setpoints: configured maximum and charging-profile limit,
// per logical connector and per charging point.
#include <algorithm>

#include "log.h"
#include "plant.h"
#include "uci_quelmard.h"

namespace quelmard {

namespace {

constexpr int kTakeoutRounds = 641;

bool over(const Triple &s, int32_t m) { return s[0] > m || s[1] > m || s[2] > m; }

// Brings the charging point's sums under m: first protecting what the
// vehicles draw, then only the floor.
void limit_cp_to(ChargingPoint &cp, int32_t m) {
  Triple takeout{};
  for (size_t i = 0; i < 3; ++i) takeout[i] = sat32(static_cast<int64_t>(cp.setpoints[i]) - m);
  cp_set_down_sessions(cp, takeout, 0, 1);
  update_chargingpoint_setpoints(cp);
  if (over(cp.setpoints, m)) {
    for (size_t i = 0; i < 3; ++i) takeout[i] = sat32(static_cast<int64_t>(cp.setpoints[i]) - m);
    cp_set_down_sessions(cp, takeout, 1, 1);
    update_chargingpoint_setpoints(cp);
  }
  // Still over: the limit cannot hold the minimum of every session of the
  // point on a phase. The newest sessions on that phase get nothing until
  // the others fit, rather than all drawing more than the limit.
  for (PhysicalConnector *s : sessions) {
    if (!over(cp.setpoints, m)) break;
    if (s->lc->cp != &cp) continue;
    bool on_over_phase = false;
    for (size_t i = 0; i < 3; ++i) on_over_phase = on_over_phase || (s->setpoints[i] > 0 && cp.setpoints[i] > m);
    if (!on_over_phase) continue;
    LOGINFO("limit %d of cp %s holds not the minimum of %s: it waits", m, cp.serial.c_str(), session_name(*s).c_str());
    set_session_setpoints(*s, {0, 0, 0});
  }
}

}  // namespace

void clear_limited_flags() {
  for (auto &cp : local.cps) {
    cp->limited = 0;
    for (auto &lc : cp->lcs) {
      lc->limited = 0;
      for (auto &pc : lc->pcs) pc->limited = 0;
    }
  }
}

void apply_limits_lc() {
  static const char *mfmt[3] = {"limited lc r %s, %d", "limited lc s %s, %d", "limited lc t %s, %d"};
  static const char *qfmt[3] = {"scheduler limited lc r %s, %d", "scheduler limited lc s %s, %d",
                                "scheduler limited lc t %s, %d"};
  for (PhysicalConnector *s : sessions) {
    LogicalConnector &lc = *s->lc;
    Triple L = lc.setpoints;
    int32_t m = std::max(0, uci_quelmard_connector_max_current_get(lc.uci_index));
    for (size_t i = 0; i < 3; ++i)
      if (L[i] > m) {
        L[i] = m;
        lc.limited = 1;
        LOGINFO(mfmt[i], lc.name.c_str(), m);
      }
    int32_t q = std::max(0, lc.scheduler_limit);
    LOGINFO("lc %s scheduler limit %d", lc.name.c_str(), q);
    for (size_t i = 0; i < 3; ++i)
      if (L[i] > q) {
        L[i] = q;
        lc.limited = 1;
        LOGINFO(qfmt[i], lc.name.c_str(), q);
      }
    set_session_setpoints(*s, L);
  }
  update_plant_setpoints();
}

void apply_limits_cp() {
  for (PhysicalConnector *s : sessions) {
    ChargingPoint &cp = *s->lc->cp;
    const char *sn = cp.serial.c_str();
    int32_t m = std::max(0, uci_quelmard_connector_max_current_get(cp.uci_index));
    if (!over(cp.setpoints, m)) {
      LOGVERBOSE("no limit cp %s %d %d %d", sn, cp.setpoints[0], cp.setpoints[1], cp.setpoints[2]);
    } else {
      cp.limited = 1;
      LOGINFO("limited cp %s, setpoint %d %d %d limit %d", sn, cp.setpoints[0], cp.setpoints[1], cp.setpoints[2], m);
      limit_cp_to(cp, m);
    }
    int32_t q = std::max(0, cp.scheduler_limit);
    LOGINFO("lc %s scheduler limit %d", sn, q);
    if (!over(cp.setpoints, q)) {
      LOGVERBOSE("no limit cp %s %d %d %d", sn, cp.setpoints[0], cp.setpoints[1], cp.setpoints[2]);
      continue;
    }
    cp.limited = 1;
    LOGINFO("scheduler limited cp %s, setpoint %d %d %d limit %d", sn, cp.setpoints[0], cp.setpoints[1],
            cp.setpoints[2], q);
    limit_cp_to(cp, q);
  }
  update_plant_setpoints();
}

void hold_setpoints_to_limits() {
  for (PhysicalConnector *s : sessions)
    if (!session_active(*s)) set_session_setpoints(*s, {0, 0, 0});
  update_plant_setpoints();
  apply_limits_lc();
  apply_limits_cp();
  publish_all_setpoints();
}

void cp_set_down_sessions(ChargingPoint &cp, Triple &takeout, int ignore_consumption, int keep_minimum) {
  LOGINFO("%s %d %d %d below %d min_ac %d", "cp_set_down_sessions", takeout[0], takeout[1], takeout[2],
          ignore_consumption, keep_minimum);
  const int32_t floor = keep_minimum ? min_ac() : 0;
  int count = 0;
  for (int round = 0, retries = kTakeoutRounds - 1; round < kTakeoutRounds; ++round, --retries) {
    LOGINFO("%s retries %d", "cp_set_down_sessions", retries);
    int old_count = count;
    for (auto &lc : cp.lcs) {
      LOGINFO("lc %s", lc->name.c_str());
      for (auto &pc : lc->pcs) {
        Triple &sp = pc->setpoints;
        if (sp[0] < 1 && sp[1] < 1 && sp[2] < 1) continue;
        LOGINFO("pc %s", pc->name.c_str());
        for (size_t i = 0; i < 3; ++i) {
          if (!pc->enabled[i] || takeout[i] < 1) continue;
          int32_t cand = sp[i] - 1;
          bool refuse = (!ignore_consumption && static_cast<double>(cand) < pc->currents[i]) || cand < floor;
          if (refuse) {
            LOGINFO("min setpoint %d", sp[i]);
          } else {
            sp[i] = cand;
            --takeout[i];
            ++count;
          }
          lc->setpoints[i] = sp[i];
        }
        LOGINFO("setpoints pc %d %d %d", sp[0], sp[1], sp[2]);
        LOGINFO("setpoints lc %d-%d-%d", lc->setpoints[0], lc->setpoints[1], lc->setpoints[2]);
      }
    }
    if (count == old_count) break;
    LOGINFO("total_takeout %d %d %d count %d old_count %d", takeout[0], takeout[1], takeout[2], count, old_count);
    if (takeout[0] < 1 && takeout[1] < 1 && takeout[2] < 1) break;
  }
  for (auto &lc : cp.lcs)
    LOGINFO("setpoints lc[%s] %d-%d-%d", lc->name.c_str(), lc->setpoints[0], lc->setpoints[1], lc->setpoints[2]);
}

}  // namespace quelmard
