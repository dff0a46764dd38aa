#include "fans.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "filewriter.h"
#include "log.h"
#include "modbus_rtu.h"
#include "root.h"
#include "uci_wattlind.h"
#include "util.h"
#include "wattlind.h"

namespace {

constexpr uint16_t kEbmReset = 0xD000;
constexpr uint16_t kEbmPassword = 0xD002;
constexpr uint16_t kFanAddress = 0xD100;
constexpr uint16_t kEbmParameterSetSource = 0xD104;
constexpr uint16_t kEbmParameterSetInternal = 0xD105;
constexpr uint16_t kEbmOperatingMode1 = 0xD106;
constexpr uint16_t kEbmMaxSpeed = 0xD119;
constexpr uint16_t kEbmSpeed = 0xD149;
constexpr uint16_t kEbmParity = 0xD14A;
constexpr uint16_t kEbmFanType = 0xD1A5;
constexpr uint16_t kDeltaFirmware = 8;
constexpr uint16_t kDeltaBaud = 0x0201;
constexpr uint16_t kDeltaMode = 0x011B;

// The built-in password, made of two constants of the fan maker.
constexpr uint16_t kPasswordHigh = 0x0A5A;
constexpr uint32_t kPasswordLow = 0x5AA5F00Fu;
constexpr const char *kPasswordFile = "/etc/wattlind/fan_password";

int fan_id() { return wattlind.get_fan_modbus_id ? wattlind.get_fan_modbus_id() : 1; }

void pause() { wattlind_pause_ms(12); }

// One register (function 6) with the line flushed first; logs the value.
int write_reg(const char *fn, const char *what, uint16_t reg, uint16_t value) {
  if (!wattlind.modbus) return -1;
  modbus_flush(wattlind.modbus);
  LOGINFO("%s %s %hu", fn, what, value);
  int rc = modbus_write_register(wattlind.modbus, reg, value);
  if (rc < 0) LOGWARN("Warning sending %s %s %hu errno %i %s", fn, what, value, errno, modbus_strerror(errno));
  return rc;
}

int ebm_papst_write_reset() { return write_reg(__func__, "reset", kEbmReset, 2); }
int ebm_papst_write_fan_address() { return write_reg(__func__, "address", kFanAddress, static_cast<uint16_t>(fan_id())); }
int ebm_papst_write_communication_speed() {
  return write_reg(__func__, "speed", kEbmSpeed,
                   static_cast<uint16_t>(ebm_papst_baud_code(uci_wattlind_internal_modbus_baudrate_get())));
}
int ebm_papst_write_parity_config() {
  return write_reg(__func__, "parity", kEbmParity, static_cast<uint16_t>(ebm_papst_parity_code('N', 1)));
}
int ebm_papst_write_fan_max_speed() {
  return write_reg(__func__, "fan_speed", kEbmMaxSpeed,
                   static_cast<uint16_t>(uci_wattlind_fan_maximum_speed_get() & 0xffff));
}
int ebm_papst_write_parameter_set_source() { return write_reg(__func__, "mode", kEbmParameterSetSource, 1); }
int ebm_papst_write_parameter_set_internal() { return write_reg(__func__, "mode", kEbmParameterSetInternal, 0); }
int ebm_papst_write_operating_mode_set_1() { return write_reg(__func__, "mode", kEbmOperatingMode1, 2); }

// The password never reaches the log: the library trace is off meanwhile.
int ebm_papst_write_password() {
  if (!wattlind.modbus) return -1;
  uint16_t regs[3];
  if (!ebm_papst_password(regs)) return -1;
  modbus_flush(wattlind.modbus);
  LOGINFO("%s", __func__);
  modbus_rtu_set_debug(false);
  int rc = modbus_write_registers(wattlind.modbus, kEbmPassword, 3, regs);
  int saved = errno;
  modbus_rtu_set_debug(wattlind.log_level >= 7);
  if (rc < 0) LOGWARN("Warning sending ebm_papst password errno %i %s", saved, modbus_strerror(saved));
  return rc;
}

int delta_hpam_write_fan_address() { return write_reg(__func__, "address", kFanAddress, static_cast<uint16_t>(fan_id())); }
int delta_hpam_write_uart_baud_rate() {
  return write_reg(__func__, "speed", kDeltaBaud,
                   static_cast<uint16_t>(delta_hpam_baud_code(uci_wattlind_internal_modbus_baudrate_get())));
}
int delta_hpam_write_uart_mode() {
  return write_reg(__func__, "mode", kDeltaMode, static_cast<uint16_t>(delta_hpam_uart_mode_code('N', 1)));
}
int delta_hpam_write_fan_operating_mode() { return write_reg(__func__, "operating_mode", kFanAddress, 0); }

std::string regs_text(const uint16_t *regs, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += static_cast<char>(regs[i] >> 8);
    s += static_cast<char>(regs[i] & 0xff);
  }
  return s.substr(0, strnlen(s.c_str(), s.size()));
}

int ebm_papst_read_fan_type(std::string &text) {
  uint16_t regs[6];
  if (!wattlind.modbus) return -1;
  int n = modbus_read_registers(wattlind.modbus, kEbmFanType, 6, regs);
  if (n == 6) text = regs_text(regs, 6);
  return n;
}

int delta_hpam_read_fw_version(std::string &text) {
  uint16_t regs[16];
  if (!wattlind.modbus) return -1;
  int n = modbus_read_registers(wattlind.modbus, kDeltaFirmware, 16, regs);
  if (n == 16) text = regs_text(regs, 16);
  return n;
}

bool reopen(int baud, char parity) {
  if (connect_modbus_rtu_rs485(uci_wattlind_internal_modbus_interface_get(), baud, parity) < 0) {
    LOGERR("ERROR CHANGING MODBUS SETTINGS");
    return false;
  }
  wattlind_select(1);
  return true;
}

int ebm_papst_detect_fan_modbus() {
  LOGINFO("Trying charger modbus config. ");
  wattlind_select(fan_id());
  std::string text;
  if (ebm_papst_read_fan_type(text) == 6) {
    LOGINFO("Fan Model %s", text.c_str());
    return 1;
  }
  const struct {
    int baud;
    char parity;
    const char *what;
  } fallbacks[] = {{19200, 'E', "Trying default modbus config. "}, {9600, 'N', "Trying Korvanta modbus config. "}};
  for (const auto &f : fallbacks) {
    LOGINFO("Impossible to get ebm papst fan type. Wrong modbus config???");
    LOGINFO("%s", f.what);
    if (!reopen(f.baud, f.parity)) return -1;
    if (ebm_papst_read_fan_type(text) == 6) {
      LOGINFO("Fan Model %s", text.c_str());
      return 2;
    }
  }
  LOGINFO("Impossible to get ebm papst fan type. Wrong modbus config???");
  return -1;
}

int delta_hpam_detect_fan_modbus() {
  LOGINFO("Trying charger modbus config. ");
  wattlind_select(fan_id());
  std::string text;
  if (delta_hpam_read_fw_version(text) == 16) {
    LOGINFO("FW_version %s", text.substr(0, 10).c_str());
    return 1;
  }
  LOGINFO("Impossible to get delta hpam FW version. Wrong modbus config???");
  LOGINFO("Trying default modbus config. ");
  if (!reopen(9600, 'N')) return -1;
  if (delta_hpam_read_fw_version(text) == 16) {
    LOGINFO("FW_version %s", text.substr(0, 6).c_str());
    return 2;
  }
  LOGINFO("Impossible to get delta hpam FW version. Wrong modbus config???");
  return -1;
}

// Runs the writes in order, 12 ms apart; the first failure ends it.
int run_writes(std::initializer_list<int (*)()> writes) {
  int rc = 0;
  for (auto w : writes) {
    rc = w();
    pause();
    if (rc < 0) return rc;
  }
  return rc;
}

int ebm_papst_config_fan_comm_parameters() {
  wattlind_select(1);
  return run_writes({ebm_papst_write_fan_address, ebm_papst_write_password, ebm_papst_write_communication_speed,
                     ebm_papst_write_parity_config, ebm_papst_write_reset});
}

int delta_hpam_config_fan_comm_parameters() {
  int rc = delta_hpam_write_fan_address();
  pause();
  if (rc < 0) return rc;
  wattlind_select(fan_id());
  return run_writes({delta_hpam_write_uart_baud_rate, delta_hpam_write_uart_mode});
}

int ebm_papst_init_fan_parameters() {
  wattlind_select(fan_id());
  return run_writes({ebm_papst_write_parameter_set_source, ebm_papst_write_parameter_set_internal,
                     ebm_papst_write_operating_mode_set_1, ebm_papst_write_password, ebm_papst_write_fan_max_speed,
                     ebm_papst_write_reset});
}

int delta_hpam_init_fan_parameters() {
  wattlind_select(fan_id());
  return run_writes({delta_hpam_write_fan_operating_mode});
}

}  // namespace

bool ebm_papst_password(uint16_t out[3]) {
  std::string path = station::path(kPasswordFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    ::mkdir(station::path("/etc/wattlind").c_str(), 0755);
    char text[16];
    snprintf(text, sizeof text, "%04X%08X\n", kPasswordHigh, kPasswordLow);
    if (write_file_atomic(path, text, 0600) != 0) LOGERR("cannot write %s", kPasswordFile);
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    LOGERR("cannot read %s", kPasswordFile);
    return false;
  }
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  trim_spaces(text);
  if (text.size() != 12 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    LOGERR("%s holds no 12-digit hexadecimal password", kPasswordFile);
    return false;
  }
  for (int i = 0; i < 3; ++i) out[i] = static_cast<uint16_t>(std::stoul(text.substr(static_cast<size_t>(4 * i), 4), nullptr, 16));
  return true;
}

int ebm_papst_baud_code(int baud) {
  switch (baud) {
    case 1200: return 0;
    case 2400: return 1;
    case 4800: return 2;
    case 9600: return 3;
    case 19200: return 4;
    case 38400: return 5;
    case 57600: return 6;
    case 115200: return 7;
    default: return 5;
  }
}

int ebm_papst_parity_code(char parity, int stop_bits) {
  if (parity == 'E' && stop_bits == 1) return 0;
  if (parity == 'O' && stop_bits == 1) return 1;
  if (parity == 'N' && stop_bits == 2) return 2;
  return 3;
}

int delta_hpam_baud_code(int baud) { return baud == 19200 ? 0 : 3; }

int delta_hpam_uart_mode_code(char parity, int stop_bits) {
  if (parity == 'E' && stop_bits == 1) return 1;
  if (parity == 'O' && stop_bits == 1) return 2;
  if (parity == 'N' && stop_bits == 2) return 3;
  return 0;
}

int fan_type_rotate(int type) { return type == 0 ? 1 : 0; }

const char *fan_type_name(int type) {
  return type == 0 ? "EBM-PAPST" : type == 1 ? "DELTA HPAM" : "unknown";
}

int fan_configured() { return uci_wattlind_fan_fan_type_get() != 999 ? 1 : 0; }

void selectFan() {
  int type = uci_wattlind_fan_fan_type_get();
  LOGNOTICE("fan type %i - %s", type, fan_type_name(type));
  if (type == 0) {
    wattlind.fan_type = 0;
    wattlind.fan_comm_config_supported = 1;
    wattlind.fan_detect = ebm_papst_detect_fan_modbus;
    wattlind.fan_config_comm = ebm_papst_config_fan_comm_parameters;
    wattlind.fan_init = ebm_papst_init_fan_parameters;
    wattlind.fan_write_max_speed = ebm_papst_write_fan_max_speed;
  } else if (type == 1) {
    wattlind.fan_type = 1;
    wattlind.fan_comm_config_supported = 0;
    wattlind.fan_detect = delta_hpam_detect_fan_modbus;
    wattlind.fan_config_comm = delta_hpam_config_fan_comm_parameters;
    wattlind.fan_init = delta_hpam_init_fan_parameters;
    wattlind.fan_write_max_speed = nullptr;
  }
}
