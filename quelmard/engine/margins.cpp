// Sums rolled up from the logical connectors, and margins per phase.
#include "log.h"
#include "plant.h"
#include "uci_quelmard.h"

namespace quelmard {

namespace {

bool any_negative(const Triple &m) { return m[0] < -1 || m[1] < -1 || m[2] < -1; }

// margin = trunc(setpoint - consumed) per phase.
void element_margins(const Triple &sp, const Currents &c, Triple &out) {
  for (size_t i = 0; i < 3; ++i) out[i] = trunc32(static_cast<double>(sp[i]) - c[i]);
}

double P() { return static_cast<double>(local.max_current); }

}  // namespace

void update_physicalconnector_margins(PhysicalConnector &pc) {
  element_margins(pc.setpoints, pc.currents, pc.margins);
  const char *sn = pc.lc->cp->serial.c_str();
  if (any_negative(pc.margins))
    LOGINFO("%s.%s no margin! %d-%d-%d", sn, pc.name.c_str(), pc.margins[0], pc.margins[1], pc.margins[2]);
  LOGINFO("%s.%s margins [%d-%f=%d] [%d-%f=%d] [%d-%f=%d]", sn, pc.name.c_str(), pc.setpoints[0],
          pc.currents[0], pc.margins[0], pc.setpoints[1], pc.currents[1], pc.margins[1], pc.setpoints[2],
          pc.currents[2], pc.margins[2]);
}

void update_logicalconnector_margins(LogicalConnector &lc) {
  element_margins(lc.setpoints, lc.currents, lc.margins);
  const char *sn = lc.cp->serial.c_str();
  if (any_negative(lc.margins))
    LOGINFO("%s.%s no margin! %d-%d-%d", sn, lc.name.c_str(), lc.margins[0], lc.margins[1], lc.margins[2]);
  LOGINFO("%s.%s margins [%d-%f=%d] [%d-%f=%d] [%d-%f=%d]", sn, lc.name.c_str(), lc.setpoints[0],
          lc.currents[0], lc.margins[0], lc.setpoints[1], lc.currents[1], lc.margins[1], lc.setpoints[2],
          lc.currents[2], lc.margins[2]);
}

void update_chargingpoint_margins(ChargingPoint &cp) {
  element_margins(cp.setpoints, cp.currents, cp.margins);
  const char *sn = cp.serial.c_str();
  if (any_negative(cp.margins)) LOGINFO("%s no margin! %d-%d-%d", sn, cp.margins[0], cp.margins[1], cp.margins[2]);
  LOGINFO("%s margins [%d-%f=%d] [%d-%f=%d] [%d-%f=%d]", sn, cp.setpoints[0], cp.currents[0], cp.margins[0],
          cp.setpoints[1], cp.currents[1], cp.margins[1], cp.setpoints[2], cp.currents[2], cp.margins[2]);
}

void update_chargingpoint_currents(ChargingPoint &cp) {
  Currents c{};
  for (auto &lc : cp.lcs)
    for (size_t i = 0; i < 3; ++i) c[i] += lc->currents[i];
  cp.currents = c;
}

void update_chargingpoint_power(ChargingPoint &cp) {
  int64_t p = 0;
  for (auto &lc : cp.lcs) p += lc->power;
  cp.power = sat32(p);
}

void update_chargingpoint_setpoints(ChargingPoint &cp) {
  std::array<int64_t, 3> s{};
  for (auto &lc : cp.lcs)
    for (size_t i = 0; i < 3; ++i) s[i] += lc->setpoints[i];
  for (size_t i = 0; i < 3; ++i) cp.setpoints[i] = sat32(s[i]);
  LOGINFO("%s %s %d %d %d", __func__, cp.serial.c_str(), cp.setpoints[0], cp.setpoints[1], cp.setpoints[2]);
}

void update_plant_currents() {
  Currents c{};
  for (auto &cp : local.cps)
    for (auto &lc : cp->lcs)
      for (size_t i = 0; i < 3; ++i) c[i] += lc->currents[i];
  local.currents = c;
}

void update_plant_power() {
  int64_t p = 0;
  for (auto &cp : local.cps)
    for (auto &lc : cp->lcs) p += lc->power;
  local.power = sat32(p);
}

void update_plant_setpoints() {
  std::array<int64_t, 3> s{};
  for (auto &cp : local.cps)
    for (auto &lc : cp->lcs)
      for (size_t i = 0; i < 3; ++i) s[i] += lc->setpoints[i];
  for (size_t i = 0; i < 3; ++i) local.setpoints[i] = sat32(s[i]);
  LOGINFO("plant setpoints %d/%d/%d", local.setpoints[0], local.setpoints[1], local.setpoints[2]);
}

void update_plant_margins() {
  Triple m{};
  const Currents &c = local.currents;
  const Currents &e = local.external;
  if (!external_meter_present()) {
    for (size_t i = 0; i < 3; ++i) m[i] = trunc32(P() - c[i]);
    LOGINFO("plant margins [%d-%f=%d] [%d-%f=%d] [%d-%f=%d]", local.max_current, c[0], m[0], local.max_current,
            c[1], m[1], local.max_current, c[2], m[2]);
  } else if (uci_quelmard_plant_just_external_loads_get()) {
    for (size_t i = 0; i < 3; ++i) m[i] = trunc32(P() - (static_cast<double>(c[i]) + e[i]));
    LOGINFO("plant margins [%d-%f-e%f=%d] [%d-%f-e%f=%d] [%d-%f-e%f=%d]", local.max_current, c[0], e[0], m[0],
            local.max_current, c[1], e[1], m[1], local.max_current, c[2], e[2], m[2]);
  } else {
    for (size_t i = 0; i < 3; ++i) m[i] = trunc32(P() - e[i]);
    LOGINFO("plant margins [%d-e%f=%d] [%d-e%f=%d] [%d-e%f=%d]", local.max_current, e[0], m[0],
            local.max_current, e[1], m[1], local.max_current, e[2], m[2]);
    if (e[0] <= 0 && e[1] <= 0 && e[2] <= 0 && (c[0] > 0 || c[1] > 0 || c[2] > 0))
      LOGWARN("WARNING ext_c 0 & c > 0!!!! %f/%f/%f", c[0], c[1], c[2]);
  }
  if (any_negative(m)) LOGWARN("plant no margin! %d-%d-%d", m[0], m[1], m[2]);
  local.margins = m;
}

void update_plant_margins_based_on_setpoints() {
  Triple m{};
  const Triple &s = local.setpoints;
  const Currents &e = local.external;
  if (!external_meter_present()) {
    for (size_t i = 0; i < 3; ++i) m[i] = sat32(static_cast<int64_t>(local.max_current) - s[i]);
  } else if (uci_quelmard_plant_just_external_loads_get()) {
    for (size_t i = 0; i < 3; ++i) m[i] = trunc32(P() - (static_cast<double>(s[i]) + e[i]));
  } else {
    for (size_t i = 0; i < 3; ++i) m[i] = trunc32(P() - e[i]);
  }
  if (any_negative(m)) LOGINFO("plant no margin! %d-%d-%d", m[0], m[1], m[2]);
  local.margins = m;
  LOGINFO("plant margins %d, %d, %d", m[0], m[1], m[2]);
}

void update_plant_margins_to_setpoints(Triple &out) {
  const Triple &s = local.setpoints;
  const Currents &e = local.external;
  const Currents &c = local.currents;
  if (!external_meter_present()) {
    for (size_t i = 0; i < 3; ++i) out[i] = sat32(static_cast<int64_t>(local.max_current) - s[i]);
  } else if (uci_quelmard_plant_just_external_loads_get()) {
    for (size_t i = 0; i < 3; ++i) out[i] = trunc32(P() - e[i] - s[i]);
  } else {
    for (size_t i = 0; i < 3; ++i) out[i] = trunc32(P() - e[i] + c[i] - s[i]);
  }
  if (any_negative(out)) LOGINFO("plant no margin! %d-%d-%d", out[0], out[1], out[2]);
  LOGINFO("plant margins to setpoints %d, %d, %d", out[0], out[1], out[2]);
}

void get_plant_max_currents_available(Triple &out) {
  const Currents &e = local.external;
  const Currents &c = local.currents;
  if (!external_meter_present()) {
    out = {local.max_current, local.max_current, local.max_current};
  } else if (uci_quelmard_plant_just_external_loads_get()) {
    for (size_t i = 0; i < 3; ++i) out[i] = trunc32(P() - e[i]);
  } else {
    for (size_t i = 0; i < 3; ++i) out[i] = trunc32(P() - e[i] + c[i]);
  }
  if (any_negative(out)) LOGINFO("plant no margin to new sessions! %d-%d-%d", out[0], out[1], out[2]);
  LOGINFO("plant margins to new sessions %d, %d, %d", out[0], out[1], out[2]);
}

}  // namespace quelmard
