// Iskra WM3M4C: three-phase AC meter that signs the billing data of a
// session (OCMF). Texts travel two characters per register, high byte first.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "drivers.h"
#include "log.h"
#include "ocmf.h"
#include "util.h"

namespace {

constexpr int kMeasurementStatus = 7000;
constexpr int kCommand = 7051;
constexpr int kSignatureStatus = 7052;
constexpr int kTimeOffset = 7053;
constexpr int kDateTime = 7054;
constexpr int kDatasetLength = 7056;
constexpr int kBillingSize = 7057;
constexpr int kSignatureSize = 7058;
constexpr int kLcdParameters = 7062;
constexpr int kRegister7073 = 7073;
constexpr int kDatasetBase = 7100;
constexpr int kBillingBase = 7612;
constexpr int kPublicKeyBase = 8124;
constexpr int kSignatureBase = 8188;
constexpr size_t kPiece = 240;
// Largest billing dataset and signature the registers and the run-time
// package can hold.
constexpr int kBillingMax = 1023;
constexpr int kSignatureMax = 255;
// How long the meter may report "signing in progress" before we give up.
constexpr auto kBillingWait = std::chrono::seconds(10);

void pause() { wattlind_pause_ms(12); }

std::string regs_to_text(const uint16_t *regs, size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    s += static_cast<char>(regs[i] >> 8);
    s += static_cast<char>(regs[i] & 0xff);
  }
  return s;
}

int read_holding(int addr, uint16_t &value) {
  if (!wattlind.modbus) return -1;
  return modbus_read_registers(wattlind.modbus, addr, 1, &value);
}

int iskra_wm3m4c_read_measurement_status(int16_t &status) {
  uint16_t v = 0;
  int rc = read_holding(kMeasurementStatus, v);
  status = static_cast<int16_t>(v);
  if (rc == 1) LOGINFO("measurement status %hi", status);
  return rc;
}

int iskra_wm3m4c_read_signature_status(int16_t &status) {
  uint16_t v = 0;
  int rc = read_holding(kSignatureStatus, v);
  status = static_cast<int16_t>(v);
  return rc;
}

int iskra_wm3m4c_read_billing_size(int16_t &size) {
  uint16_t v = 0;
  int rc = read_holding(kBillingSize, v);
  size = static_cast<int16_t>(v);
  if (rc == 1) LOGINFO("billing_size %hi bytes", size);
  return rc;
}

int iskra_wm3m4c_read_signature_size(int16_t &size) {
  uint16_t v = 0;
  int rc = read_holding(kSignatureSize, v);
  size = static_cast<int16_t>(v);
  if (rc == 1) LOGINFO("signature_size %hi bytes", size);
  return rc;
}

int iskra_wm3m4c_write_command_register(char command) {
  LOGINFO("Command %c", command);
  return modbus_write_one(kCommand, static_cast<uint16_t>(static_cast<uint8_t>(command) << 8));
}

int iskra_wm3m4c_write_UTC_time_offset(int16_t offset) {
  LOGINFO("time offset %hi", offset);
  return modbus_write_one(kTimeOffset, static_cast<uint16_t>(offset));
}

int iskra_wm3m4c_write_date_time(int64_t unix_timestamp) {
  LOGINFO("unix_timestamp %i", static_cast<int>(unix_timestamp));
  auto t = static_cast<uint32_t>(unix_timestamp);
  uint16_t regs[2] = {static_cast<uint16_t>(t >> 16), static_cast<uint16_t>(t & 0xffff)};
  if (!wattlind.modbus) return -1;
  return modbus_write_registers(wattlind.modbus, kDateTime, 2, regs);
}

int iskra_wm3m4c_write_dataset_length(int length) {
  LOGINFO("json_dataset length %i", length);
  return modbus_write_one(kDatasetLength, static_cast<uint16_t>(length));
}

int iskra_wm3m4c_write_LCD_parameters(uint16_t lcd_parameters) {
  LOGINFO("lcd_parameters %hu", lcd_parameters);
  return modbus_write_one(kLcdParameters, lcd_parameters);
}

int iskra_wm3m4c_write_register_7073() { return modbus_write_one(kRegister7073, 1); }

// The text in pieces of 240 bytes from 7100, then its length into 7056.
int iskra_wm3m4c_write_dataset(const std::string &text) {
  LOGINFO("json_dataset %s", text.c_str());
  if (text.empty()) return 0;
  int rc = 0;
  for (size_t offset = 0; offset < text.size(); offset += kPiece) {
    size_t len = std::min(kPiece, text.size() - offset);
    std::vector<uint16_t> regs((len + 1) / 2, 0);
    for (size_t i = 0; i < len; ++i) {
      auto c = static_cast<uint8_t>(text[offset + i]);
      regs[i / 2] |= static_cast<uint16_t>(i % 2 == 0 ? c << 8 : c);
    }
    LOGINFO("Sending %i registers", static_cast<int>(regs.size()));
    rc = wattlind.modbus ? modbus_write_registers(wattlind.modbus, kDatasetBase + static_cast<int>(offset / 2),
                                                  static_cast<int>(regs.size()), regs.data())
                         : -1;
    pause();
    if (rc < 0) {
      LOGWARN("Warning sendind iskra dataset. rc %i", rc);
      break;
    }
  }
  int lrc = iskra_wm3m4c_write_dataset_length(static_cast<int>(text.size()));
  return rc < 0 ? rc : lrc;
}

// Reads `len` bytes from `base` in pieces of 240 bytes. The last result.
int read_block(int base, size_t len, std::vector<uint8_t> &out) {
  out.assign(len, 0);
  for (size_t offset = 0; offset < len; offset += kPiece) {
    size_t piece = std::min(kPiece, len - offset);
    int nregs = static_cast<int>((piece + 1) / 2);
    LOGINFO("Reading %i registers (%i bytes)", nregs, static_cast<int>(piece));
    std::vector<uint16_t> regs(static_cast<size_t>(nregs));
    int rc = wattlind.modbus ? modbus_read_registers(wattlind.modbus, base + static_cast<int>(offset / 2),
                                                     nregs, regs.data())
                             : -1;
    pause();
    if (rc != nregs) {
      LOGWARN("Warning reading iskra block at %d. rc %i", base + static_cast<int>(offset / 2), rc);
      return rc < 0 ? rc : -1;
    }
    for (size_t i = 0; i < piece; ++i)
      out[offset + i] = static_cast<uint8_t>(i % 2 == 0 ? regs[i / 2] >> 8 : regs[i / 2] & 0xff);
  }
  return 1;
}

int iskra_wm3m4c_read_dataset(size_t len, std::string &out) {
  std::vector<uint8_t> bytes;
  int rc = read_block(kBillingBase, len, bytes);
  if (rc < 0) return rc;
  out.assign(bytes.begin(), bytes.end());
  // The meter pads with zero bytes; the text ends at the first one.
  size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  if (log_get_level() > 6) write_char_to_file("/tmp/dataset_iskra.json", out, "w");
  return 1;
}

int iskra_wm3m4c_read_signature(size_t len, std::vector<uint8_t> &out) {
  int rc = read_block(kSignatureBase, len, out);
  if (rc < 0) return rc;
  write_char_to_binary_file("/tmp/signature", out);
  return 1;
}

int iskra_wm3m4c_get_public_key(std::vector<uint8_t> &out) {
  int rc = read_block(kPublicKeyBase, 64, out);
  if (rc < 0) return 0;
  write_char_to_binary_file("/tmp/public_key", out);
  return 1;
}

bool iskra_wm3m4c_read_model(std::string &model) {
  uint16_t regs[8];
  if (!wattlind.modbus || modbus_read_input_registers(wattlind.modbus, 1, 8, regs) != 8) return false;
  model = regs_to_text(regs, 8);
  return true;
}

int iskra_wm3m4c_discover_wattmeter(wattmeter_slot *slot) {
  LOGINFO("Check powermeter treephase(ISKRA WM3M4C)");
  std::string model;
  if (!iskra_wm3m4c_read_model(model)) return 0;
  std::string shown = model.substr(0, model.find('\0'));
  LOGINFO("WM3M4C %s", shown.c_str());
  if (model.compare(0, 6, "WM3M4C") != 0) return 0;
  LOGINFO("Discovered powermeter %s", "ISKRA WM3M4C");
  wattmeter_discovered(slot, 1, false);
  return 1;
}

int iskra_wm3m4c_initialize_wattmeter() {
  iskra_wm3m4c_write_LCD_parameters(49);
  return 1;
}

int iskra_wm3m4c_get_wattmeter_information(std::string &model, std::string &serial, std::string &sw,
                                          std::string &hw) {
  uint16_t regs[14];
  if (!wattlind.modbus || modbus_read_input_registers(wattlind.modbus, 1, 14, regs) != 14) return 0;
  model = regs_to_text(regs, 8);
  model.resize(strnlen(model.c_str(), model.size()));
  trim_spaces(model);
  serial = regs_to_text(regs + 8, 4);
  serial.resize(strnlen(serial.c_str(), serial.size()));
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f", regs[12] / 100.0);
  sw = buf;
  hw = regs_to_text(regs + 13, 1);
  hw.resize(strnlen(hw.c_str(), hw.size()));
  return 1;
}

int iskra_wm3m4c_get_wattmeter_public_key(std::vector<uint8_t> &key) { return iskra_wm3m4c_get_public_key(key); }

int iskra_wm3m4c_wattmeter_get_polling_data() {
  struct step {
    int reg, count, pos;
  };
  const step steps[] = {{105, 8, 0}, {126, 6, 8}, {164, 2, 14}, {140, 10, 16}, {418, 6, 26}};
  for (const step &s : steps) {
    if (!modbus_read_input_into(s.reg, s.count, s.pos)) return 0;
    pause();
  }
  LOGDEBUG("Voltage: 0x%04x 0x%04x 0x%04x 0x%04x 0x%04x 0x%04x", modbus_reg(2), modbus_reg(3), modbus_reg(4),
           modbus_reg(5), modbus_reg(6), modbus_reg(7));
  LOGDEBUG("Current: 0x%04x 0x%04x 0x%04x 0x%04x 0x%04x 0x%04x", modbus_reg(8), modbus_reg(9), modbus_reg(10),
           modbus_reg(11), modbus_reg(12), modbus_reg(13));
  return 1;
}

int32_t t5_int(int pos) { return static_cast<int32_t>(std::min<uint32_t>(iskra_getT5(pos), 2147483647u)); }

void iskra_wm3m4c_wattmeter_process_data(wattmeter_data *d) {
  d->power = saturate_abs(iskra_getT6(16));
  d->reactive_power = saturate_abs(iskra_getT6(24));
  d->energy = saturate_abs(modbus_s32_hi_lo(26));
  d->v_r = t5_int(2);
  d->v_s = t5_int(4);
  d->v_t = t5_int(6);
  d->v_dc = -1;
  d->c_r = static_cast<float>(iskra_getT5(8));
  d->c_s = static_cast<float>(iskra_getT5(10));
  d->c_t = static_cast<float>(iskra_getT5(12));
  d->c_dc = -1.0f;
  // The AC charger wires this meter's L1 and L3 the other way round.
  if (wattlind_is_ac_charger()) {
    std::swap(d->c_r, d->c_t);
    std::swap(d->v_r, d->v_t);
  }
  LOGDEBUG("power %i", d->power);
  LOGDEBUG("reactive_power %i", d->reactive_power);
  LOGDEBUG("Energy %i", d->energy);
  LOGDEBUG("voltage %i %i %i", d->v_r, d->v_s, d->v_t);
  LOGDEBUG("current %.0f %.0f %.0f", static_cast<double>(d->c_r), static_cast<double>(d->c_s),
           static_cast<double>(d->c_t));
}

int iskra_wm3m4c_get_energy(uint32_t *energy) {
  uint16_t regs[6];
  if (!wattlind.modbus || modbus_read_input_registers(wattlind.modbus, 418, 6, regs) != 6) return 0;
  pause();
  auto e = static_cast<int32_t>(static_cast<uint32_t>(regs[0]) << 16 | regs[1]);
  *energy = static_cast<uint32_t>(saturate_abs(e));
  LOGINFO("Energy %u", *energy);
  return 1;
}

// Steps 2 to 6 of a start: the result of command "B", or 0.
int send_start_sequence(const ocmf_params &p) {
  if (iskra_wm3m4c_write_register_7073() < 0) return 0;
  pause();
  if (iskra_wm3m4c_write_date_time(get_unix_timestamp()) < 0) return 0;
  pause();
  if (iskra_wm3m4c_write_UTC_time_offset(get_time_offset_minutes()) < 0) return 0;
  pause();
  if (iskra_wm3m4c_write_dataset(ocmf_build_dataset(p)) < 0) return 0;
  return iskra_wm3m4c_write_command_register('B') < 0 ? 0 : 1;
}

int iskra_wm3m4c_send_wattmeter_dig_signing_start_data(const ocmf_params &p) {
  int16_t status = 0;
  if (iskra_wm3m4c_read_measurement_status(status) < 0) return 0;
  if (status != 0 && iskra_wm3m4c_write_command_register('E') < 0) return 0;
  if (!send_start_sequence(p)) return 0;
  int16_t sig = 0;
  if (iskra_wm3m4c_read_signature_status(sig) < 0) return 0;
  LOGINFO("signature status %hi", sig);
  if (iskra_wm3m4c_read_measurement_status(status) < 0) return 0;
  return 1;
}

int iskra_wm3m4c_restart_dig_signing(const ocmf_params &p) {
  int16_t status = 0;
  if (iskra_wm3m4c_read_measurement_status(status) < 0) return 0;
  if (status != 2) return 1;
  return send_start_sequence(p);
}

int iskra_wm3m4c_stop_wattmeter_measurement() {
  int16_t status = 0;
  if (iskra_wm3m4c_read_measurement_status(status) < 0) return 0;
  if (status == 0) {
    LOGWARN("Warning, there is not a charging session. Impossible to get the billing JSON");
    return 0;
  }
  if (iskra_wm3m4c_write_command_register('r') < 0) return 0;
  pause();
  return 1;
}

int iskra_wm3m4c_get_billing_data(std::string &dataset) {
  int16_t status = 2;
  auto deadline = std::chrono::steady_clock::now() + kBillingWait;
  for (;;) {
    if (iskra_wm3m4c_read_signature_status(status) == 1) {
      LOGINFO("signature status %hi", status);
      if (status != 2) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      LOGWARN("Impossible to get de billing JSON: the meter is still signing");
      return -98;
    }
  }
  if (status != 15) {
    LOGWARN("Impossible to get de billing JSON");
    return -98;
  }
  int16_t size = 0;
  if (iskra_wm3m4c_read_billing_size(size) < 0) return -1;
  if (size <= 0 || size > kBillingMax) {
    LOGWARN("billing dataset of %hi bytes refused", size);
    return -1;
  }
  return iskra_wm3m4c_read_dataset(static_cast<size_t>(size), dataset);
}

int iskra_wm3m4c_get_signature_data(std::vector<uint8_t> &signature) {
  int16_t size = 0;
  if (iskra_wm3m4c_read_signature_size(size) < 0) return 0;
  if (size <= 0 || size > kSignatureMax) {
    LOGWARN("signature of %hi bytes refused", size);
    return 0;
  }
  return iskra_wm3m4c_read_signature(static_cast<size_t>(size), signature) > 0 ? 1 : 0;
}

constexpr wattmeter_ops make_ops() {
  wattmeter_ops o;
  o.discover = iskra_wm3m4c_discover_wattmeter;
  o.initialize = iskra_wm3m4c_initialize_wattmeter;
  o.get_information = iskra_wm3m4c_get_wattmeter_information;
  o.get_public_key = iskra_wm3m4c_get_wattmeter_public_key;
  o.get_polling_data = iskra_wm3m4c_wattmeter_get_polling_data;
  o.process_data = iskra_wm3m4c_wattmeter_process_data;
  o.get_energy = iskra_wm3m4c_get_energy;
  o.restart_dig_signing = iskra_wm3m4c_restart_dig_signing;
  o.send_dig_signing_start_data = iskra_wm3m4c_send_wattmeter_dig_signing_start_data;
  o.stop_measurement = iskra_wm3m4c_stop_wattmeter_measurement;
  o.get_billing_data = iskra_wm3m4c_get_billing_data;
  o.get_signature_data = iskra_wm3m4c_get_signature_data;
  return o;
}

}  // namespace

constinit const wattmeter_ops iskra_wm3m4c_ops = make_ops();
