// Carlo Gavazzi AC meters: EM111, EM511 (single-phase), EM24, EM300 series,
// EM530, EM540 (three-phase). 32-bit values are signed, low word first.
#include <cmath>
#include <cstdlib>

#include "drivers.h"
#include "log.h"

namespace {

struct carlo_model {
  int lo, hi, type;
  const char *name;
  bool monophase;
};
constexpr carlo_model kModels[] = {
    {100, 121, 111, "CARLO GAVAZZI EM111", true},
    {45, 48, 24, "CARLO GAVAZZI EM24", false},
    {71, 73, 24, "CARLO GAVAZZI EM24", false},
    {300, 400, 330, "CARLO GAVAZZI EM300 SERIES", false},
    {1744, 1747, 530, "CARLO GAVAZZI EM530", false},
    {1760, 1763, 540, "CARLO GAVAZZI EM540", false},
    {1792, 1795, 511, "CARLO GAVAZZI EM511", true},
};

int carlo_gavazzi_indetification_code(uint16_t &code) { return modbus_read_holding_one(11, code) ? 1 : 0; }

int carlo_gavazzi_discover_wattmeter(wattmeter_slot *slot) {
  LOGINFO("Check CARLO GAVAZZI communication");
  uint16_t code = 0;
  if (!carlo_gavazzi_indetification_code(code)) return 0;
  LOGNOTICE("trying three-phase [%d]", code);
  for (const auto &m : kModels) {
    if (code < m.lo || code > m.hi) continue;
    LOGINFO("Discovered powermeter %s %s", m.monophase ? "monophase" : "treephase", m.name);
    wattmeter_discovered(slot, m.type, true);
    return 1;
  }
  return 0;
}

int carlo_gavazzi_initialize_wattmeter() { return 1; }

int carlo_gavazzi_get_wattmeter_information(std::string &, std::string &, std::string &,
                                            std::string &) {
  LOGINFO("%s", __func__);
  return 1;
}

// Zeroes a pair holding the overflow marker 0x7FFFFFFF.
void carlo_int32_overflow(int pos) {
  LOGDEBUG("%x %x", modbus_reg(pos), modbus_reg(pos + 1));
  if (modbus_reg(pos) == 0xFFFF && modbus_reg(pos + 1) == 0x7FFF) {
    wattlind.modbus_data[static_cast<size_t>(pos)] = 0;
    wattlind.modbus_data[static_cast<size_t>(pos + 1)] = 0;
    LOGWARN("carlo overflow 0x7FFFFFFF");
  }
}

void check_carlo_overflow_several_regs(int pos, int pairs) {
  for (int i = 0; i < pairs; ++i) carlo_int32_overflow(pos + 2 * i);
}

int carlo_gavazzi_em111_wattmeter_get_polling_data() { return modbus_read_input_into(0, 22, 0) ? 1 : 0; }
int carlo_gavazzi_em511_wattmeter_get_polling_data() { return modbus_read_holding_into(0, 20, 0) ? 1 : 0; }

// Five reads of a three-phase layout; pf_reg and energy_reg differ by model.
int three_phase_poll(int pf_reg, int energy_reg) {
  struct step {
    int reg, count, pos, pairs;
  };
  const step steps[] = {{0, 6, 0, 3}, {12, 6, 6, 3}, {40, 6, 12, 1}, {pf_reg, 3, 18, 0}, {energy_reg, 4, 21, 1}};
  for (size_t i = 0; i < 5; ++i) {
    const step &s = steps[i];
    if (!modbus_read_input_into(s.reg, s.count, s.pos)) return 0;
    if (s.pairs) check_carlo_overflow_several_regs(s.pos, s.pairs);
    if (i < 4) wattlind_pause_ms(12);
  }
  return 1;
}

int carlo_gavazzi_em3XX_wattmeter_get_polling_data() { return three_phase_poll(53, 62); }
int carlo_gavazzi_em530_em540_wattmeter_get_polling_data() { return three_phase_poll(49, 52); }

int32_t div_abs(int32_t v, int32_t d) { return std::abs(v / d); }
float amps(int32_t v) { return std::fabs(static_cast<float>(v / 1000.0)); }
int32_t wh(int32_t v) { return saturate_abs(static_cast<int64_t>(v) * 100); }
float pf(uint16_t reg) { return static_cast<float>(std::abs(static_cast<int16_t>(reg)) / 1000.0); }
float hz(uint16_t reg) { return static_cast<float>(std::fabs(static_cast<int16_t>(reg) / 10.0)); }

// EM111 (input registers) and EM511 (holding registers) share one layout.
void single_phase_process(wattmeter_data *d) {
  d->v_r = div_abs(modbus_s32_lo_hi(0), 10);
  d->v_s = d->v_t = 0;
  d->v_dc = -1;
  d->c_r = amps(modbus_s32_lo_hi(2));
  d->c_s = d->c_t = 0.0f;
  d->c_dc = -1.0f;
  d->power = div_abs(modbus_s32_lo_hi(4), 10);
  d->reactive_power = div_abs(modbus_s32_lo_hi(8), 10);
  d->PF = pf(modbus_reg(14));
  d->Frequency = hz(modbus_reg(15));
  d->energy = wh(modbus_s32_lo_hi(16));
  d->reactive_energy = wh(modbus_s32_lo_hi(18));
}

void carlo_gavazzi_em111_wattmeter_process_data(wattmeter_data *d) { single_phase_process(d); }
void carlo_gavazzi_em511_wattmeter_process_data(wattmeter_data *d) { single_phase_process(d); }

// The buffer of a three-phase poll: V 0-5, A 6-11, W 12-13, var 16-17,
// PF 18, Hz 20, kWh 21-22, kvarh 23-24.
void three_phase_process(wattmeter_data *d) {
  d->v_r = div_abs(modbus_s32_lo_hi(0), 10);
  d->v_s = div_abs(modbus_s32_lo_hi(2), 10);
  d->v_t = div_abs(modbus_s32_lo_hi(4), 10);
  d->v_dc = -1;
  d->c_r = amps(modbus_s32_lo_hi(6));
  d->c_s = amps(modbus_s32_lo_hi(8));
  d->c_t = amps(modbus_s32_lo_hi(10));
  d->c_dc = -1.0f;
  d->power = div_abs(modbus_s32_lo_hi(12), 10);
  d->reactive_power = div_abs(modbus_s32_lo_hi(16), 10);
  d->PF = pf(modbus_reg(18));
  d->Frequency = hz(modbus_reg(20));
  d->energy = wh(modbus_s32_lo_hi(21));
  d->reactive_energy = wh(modbus_s32_lo_hi(23));
  LOGDEBUG("reener: %d, energy: %d, freq: %f, pf: %f", d->reactive_energy, d->energy,
           static_cast<double>(d->Frequency), static_cast<double>(d->PF));
  // The AC charger wires the meter's L1 and L2 the other way round.
  if (wattlind_is_ac_charger()) {
    std::swap(d->c_r, d->c_s);
    std::swap(d->v_r, d->v_s);
  }
}

void carlo_gavazzi_em3XX_wattmeter_process_data(wattmeter_data *d) { three_phase_process(d); }
void carlo_gavazzi_em530_em540_wattmeter_process_data(wattmeter_data *d) { three_phase_process(d); }

constexpr wattmeter_ops carlo_ops(int (*poll)(), void (*process)(wattmeter_data *)) {
  wattmeter_ops o;
  o.discover = carlo_gavazzi_discover_wattmeter;
  o.initialize = carlo_gavazzi_initialize_wattmeter;
  o.get_information = carlo_gavazzi_get_wattmeter_information;
  o.get_polling_data = poll;
  o.process_data = process;
  return o;
}

}  // namespace

constinit const wattmeter_ops carlo_gavazzi_em111_ops =
    carlo_ops(carlo_gavazzi_em111_wattmeter_get_polling_data, carlo_gavazzi_em111_wattmeter_process_data);
constinit const wattmeter_ops carlo_gavazzi_em511_ops =
    carlo_ops(carlo_gavazzi_em511_wattmeter_get_polling_data, carlo_gavazzi_em511_wattmeter_process_data);
constinit const wattmeter_ops carlo_gavazzi_em3XX_ops =
    carlo_ops(carlo_gavazzi_em3XX_wattmeter_get_polling_data, carlo_gavazzi_em3XX_wattmeter_process_data);
constinit const wattmeter_ops carlo_gavazzi_em530_em540_ops = carlo_ops(
    carlo_gavazzi_em530_em540_wattmeter_get_polling_data, carlo_gavazzi_em530_em540_wattmeter_process_data);
