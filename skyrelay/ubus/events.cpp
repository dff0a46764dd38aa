// Events of the other daemons that set the values of the sample.
#include "discovery.h"
#include "log.h"
#include "skyrelay.h"
#include "ubus_skyrelay.h"

namespace skyrelay {

namespace {

using Fields = std::vector<std::optional<bus::Attr>>;

// The connector word of an event name: between the first two dots.
std::string event_word(const std::string &event) {
  size_t a = event.find('.');
  if (a == std::string::npos) return {};
  size_t b = event.find('.', a + 1);
  if (b == std::string::npos) return {};
  return event.substr(a + 1, b - a - 1);
}

std::optional<int32_t> i32(const std::optional<bus::Attr> &a) {
  if (a && (a->type == bus::INT32 || a->type == bus::INT16 || a->type == bus::INT8)) return a->i32();
  return std::nullopt;
}

std::optional<double> dbl(const std::optional<bus::Attr> &a) {
  if (!a) return std::nullopt;
  if (a->type == bus::DOUBLE) return a->dbl();
  if (a->type == bus::INT32 || a->type == bus::INT64) return static_cast<double>(a->integer());
  return std::nullopt;
}

template <class T>
void take(const std::optional<T> &v, T &field) {
  if (v) field = *v;
}
template <class T>
void take(const std::optional<T> &v, Phase &field) {
  if (v) {
    field.value = *v;
    field.mark = true;
  }
}

PcState *pc_of(const std::string &event) {
  int i = find_pc(event);
  if (i < 0) {
    LOGINFO("type not found\n");
    return nullptr;
  }
  return &ch.pcs[static_cast<size_t>(i)];
}

LcState *lc_of(const std::string &event) {
  int i = find_lc(event);
  if (i < 0) {
    LOGINFO("type not found\n");
    return nullptr;
  }
  return &ch.lcs[static_cast<size_t>(i)];
}

void feedwatch_currents_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"c_r", bus::UNSPEC}, {"c_s", bus::UNSPEC}, {"c_t", bus::UNSPEC}};
  Fields f = bus::parse(msg, policy);
  take(dbl(f[0]), ch.fw_c_r);
  take(dbl(f[1]), ch.fw_c_s);
  take(dbl(f[2]), ch.fw_c_t);
}

void power_consumption_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {
      {"w_r", bus::INT32}, {"w_s", bus::INT32}, {"w_t", bus::INT32}, {"w_total", bus::INT32}};
  Fields f = bus::parse(msg, policy);
  bool total = event == "plant.total_power_consumption";
  std::array<Phase, 3> &ph = total ? ch.p : ch.w;
  for (size_t i = 0; i < 3; ++i) take(i32(f[i]), ph[i]);
  take(i32(f[3]), total ? ch.p_total : ch.w_total);
  ch.plant_block = true;
}

void plant_current_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"amps", bus::INT32}};
  take(i32(bus::parse(msg, policy)[0]), ch.dlm_current);
}

void day_energy_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"total_energy", bus::INT32}};
  auto v = i32(bus::parse(msg, policy)[0]);
  if (!v) return;
  LOGINFO("DAY ENERGY: %d\n", *v);
  take(v, event.find("plant") != std::string::npos ? ch.plant_energy : ch.cp_energy);
}

void cp_power_cb(bus::Context &, const std::string &, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"power", bus::INT32}};
  take(i32(bus::parse(msg, policy)[0]), ch.cp_power);
}

void session_stats_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"open_date", bus::STRING},
                                           {"close_date", bus::STRING},
                                           {"uid", bus::STRING},
                                           {"energy", bus::INT32}};
  LcState *lc = lc_of(event);
  if (!lc) return;
  Fields f = bus::parse(msg, policy);
  LOGINFO("SESSION STATS EVENT\n");
  if (f[0]) {
    lc->open_date = std::string(f[0]->str()).substr(0, 255);
    LOGINFO("OPEN DATE: %s\n", lc->open_date.c_str());
  }
  if (f[1]) {
    lc->close_date = std::string(f[1]->str()).substr(0, 255);
    LOGINFO("CLOSE DATE: %s\n", lc->close_date.c_str());
  }
  if (f[2]) {
    lc->uid = std::string(f[2]->str()).substr(0, 63);
    LOGINFO("UID: %s\n", lc->uid.c_str());
  }
  if (auto e = i32(f[3])) {
    lc->energy = *e;
    LOGINFO("ENERGY: %d\n", *e);
  }
  lc->session_mark = true;
  ch.update = true;
}

void fsm_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"fsm", bus::STRING}};
  Fields f = bus::parse(msg, policy);
  LcState *lc = lc_of(event);
  if (!lc || !f[0]) return;
  lc->fsm = std::string(f[0]->str()).substr(0, 63);
  ch.update = true;
}

void offered_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"c_dc", bus::INT32}, {"power", bus::INT32}, {"c_ac", bus::INT32}};
  int i = find_lc(event);
  if (i < 0) {
    std::printf("type not found\n");
    return;
  }
  LcState &lc = ch.lcs[static_cast<size_t>(i)];
  Fields f = bus::parse(msg, policy);
  if (auto v = i32(f[0])) lc.off_c_dc = *v, lc.off_c_dc_mark = true;
  if (auto v = i32(f[1])) lc.off_power = *v, lc.off_power_mark = true;
  if (auto v = i32(f[2])) lc.off_c_ac = *v, lc.off_c_ac_mark = true;
}

void pc_power_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"power", bus::INT32}};
  if (PcState *pc = pc_of(event)) take(i32(bus::parse(msg, policy)[0]), pc->power);
}

void voltages_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {
      {"v_r", bus::INT32}, {"v_s", bus::INT32}, {"v_t", bus::INT32}, {"v_dc", bus::INT32}};
  PcState *pc = pc_of(event);
  if (!pc) return;
  Fields f = bus::parse(msg, policy);
  take(i32(f[0]), pc->v_r);
  take(i32(f[1]), pc->v_s);
  take(i32(f[2]), pc->v_t);
  take(i32(f[3]), pc->v_dc);
}

void currents_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {
      {"c_r", bus::UNSPEC}, {"c_s", bus::UNSPEC}, {"c_t", bus::UNSPEC}, {"c_dc", bus::UNSPEC}};
  PcState *pc = pc_of(event);
  if (!pc) return;
  Fields f = bus::parse(msg, policy);
  take(dbl(f[0]), pc->c_r);
  take(dbl(f[1]), pc->c_s);
  take(dbl(f[2]), pc->c_t);
  take(dbl(f[3]), pc->c_dc);
}

void energy_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"computed_energy", bus::INT32}};
  if (PcState *pc = pc_of(event)) take(i32(bus::parse(msg, policy)[0]), pc->computed_energy);
}

void present_values_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"amps", bus::INT32}, {"volts", bus::INT32}};
  PcState *pc = pc_of(event);
  if (!pc) return;
  Fields f = bus::parse(msg, policy);
  take(i32(f[0]), pc->amps);
  take(i32(f[1]), pc->volts);
}

void soc_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"percent", bus::INT32}};
  if (PcState *pc = pc_of(event)) take(i32(bus::parse(msg, policy)[0]), pc->soc);
}

void count_try(PcState &pc) {
  pc.auth_pending = false;
  ++pc.session_try;
  LOGINFO("New session try, trys for next sample: %i \n", pc.session_try);
}

void plugged_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &msg) {
  static constexpr bus::Policy policy[] = {{"connector", bus::BOOL}};
  PcState *pc = pc_of(event);
  Fields f = bus::parse(msg, policy);
  if (!pc || !f[0]) return;
  pc->plugged = f[0]->boolean();
  if (pc->plugged && pc->auth_pending) count_try(*pc);
}

void open_authorization_event_handler_cb(bus::Context &, const std::string &event, const bus::Blob &) {
  PcState *pc = pc_of(event);
  if (!pc) return;
  LOGINFO("open authorization event type: %s\n", pc->name.c_str());
  pc->auth_pending = true;
  if (pc->plugged) count_try(*pc);
}

void subscribe(const std::string &name, bus::EventHandler cb, const char *failure) {
  if (ubus().register_event_handler(name, std::move(cb)) < 0) {
    LOGERR("%s", failure);
    return;
  }
  LOGINFO("%s registered\n", name.c_str());
}

}  // namespace

int find_pc(const std::string &event) {
  std::string word = event_word(event);
  for (size_t i = 0; i < ch.pcs.size(); ++i)
    if (!word.empty() && ch.pcs[i].name == word) return static_cast<int>(i);
  return -1;
}

int find_lc(const std::string &event) {
  std::string word = event_word(event);
  for (size_t i = 0; i < ch.lcs.size(); ++i)
    if (!word.empty() && ch.lcs[i].name == word) return static_cast<int>(i);
  return -1;
}

void register_sample_events() {
  const ChargingPoint &cp = charging_point_info;
  const std::string &S = cp.serial;
  subscribe("7feedwatch.currents", feedwatch_currents_cb, "Couldn't register to feedwatch currents events");
  subscribe("plant.power_consumption", power_consumption_cb, "Couldn't register to power events");
  subscribe("plant.current", plant_current_cb, "Couldn't register to power events");
  subscribe("plant.total_power_consumption", power_consumption_cb, "Couldn't register to power events");
  subscribe("plant.day_energy", day_energy_cb, "Couldn't register to energy events");
  subscribe(S + ".day_energy", day_energy_cb, "Couldn't register to energy events");
  subscribe(S + ".power", cp_power_cb, "Couldn't register to cp power events");
  subscribe("ubus.object.add", ubusobjectadd_event_handler_cb, "Couldn't register to ubusobjectadd events");
  int pcs = 0;
  for (int l = 0; l < cp.lc_count; ++l) {
    const LogicalConnector &lc = cp.lcs[static_cast<size_t>(l)];
    const std::string &W = lc.name;
    subscribe(W + ".session_stats", session_stats_cb, "Couldn't register to session_stats_event events");
    subscribe(W + ".fsm", fsm_cb, "Couldn't register to fsm events\n");
    subscribe(W + ".offered", offered_cb, "Couldn't register to offered_event events");
    for (int p = 0; p < lc.pc_count; ++p, ++pcs) {
      const std::string &P = lc.pcs[static_cast<size_t>(p)];
      subscribe(P + ".power", pc_power_cb, "Couldn't register to power events");
      subscribe(P + ".voltages", voltages_cb, "Couldn't register to voltages events");
      subscribe(P + ".currents", currents_cb, "Couldn't register to currents events");
      subscribe(P + ".energy", energy_cb, "Couldn't register to energy events");
      subscribe(P + ".present_values", present_values_cb, "Couldn't register to present values events");
      subscribe(P + ".soc", soc_cb, "Couldn't register to soc events");
      subscribe(P + ".day_energy", day_energy_cb, "Couldn't register to energy events");
      subscribe(P + ".plugged", plugged_event_handler_cb, "Couldn't register to plugged events");
      subscribe(P + ".open_authorization", open_authorization_event_handler_cb,
                "Couldn't register to open authorization events");
    }
  }
  LOGINFO("Total lconn: %d, total pconn: %d", cp.lc_count, pcs);
}

}  // namespace skyrelay
