// The settings commands of the bench: help, test mode, stopping daemons,
// reboot, configuration and run-time options, bus calls, the factory code,
// the clock and the session and warning journals.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "benchtalk.h"
#include "commands.h"
#include "korvanta.h"
#include "log.h"
#include "root.h"
#include "uci.h"
#include "ucix.h"

namespace benchtalk {

namespace {

constexpr size_t kNameMax = 63;      // package, section, option
constexpr size_t kValueMax = 127;    // value, object and method names
constexpr size_t kJsonMax = 2047;    // the message of a bus call
constexpr size_t kJournalMax = 20480;
constexpr int32_t kJournalLines = 20;
constexpr int kCallTimeoutMs = 400;

enum : int32_t {
  TALVENDV15, TALVENDV16, NORVID, WATTLIND, BUSVANE, HMI, FERNSCAN, PILOTRIX, VOLTARIS, CHADEMO, V2G, WATCHCAT,
};
const scpi::Choice scpi_daemon[] = {
    {"talvendv15", TALVENDV15}, {"talvendv16", TALVENDV16}, {"norvid", NORVID}, {"wattlind", WATTLIND},
    {"busvane", BUSVANE},       {"hmi", HMI},               {"fernscan", FERNSCAN}, {"pilotrix", PILOTRIX},
    {"voltaris", VOLTARIS},     {"chademo", CHADEMO},       {"v2g", V2G},       {"watchcat", WATCHCAT},
};

const char kHelp[] =
    "*IDN? Get connectivity info\n"
    "*RST Reset charger\n"
    "TST:HWOK? Get HW ok text\n"
    "DIG:PIN Set input PIN value\n"
    "DIG:PIN? Get input PIN value\n"
    "ANALOG:PIN? Get analog PIN value (rms_rst, pilot1, pilot2, temperature, vdd12, pilot3, liquid_pressure, "
    "liquid_temperature)\n"
    "PWM:DUTY Set pwm duty (pilot 1, pilot2, fan, pilot3)\n"
    "TST:ENABLE Enable test mode\n"
    "TST:DISABLE Disable test mode\n"
    "TST:POWERMODULE Command ZEFRA180 powermodule <canId> <voltage> <current>\n"
    "TST:STOP_POWERMODULE Stop all ZEFRA180 powermodules\n"
    "TST:POWERMODULE_TEMPERATURE? Get powermodule <candId> temperatures\n"
    "TST:POWERMODULE_STATUS Get powermodule <canId> status\n"
    "TST:WATTMETERDC1? Get left wattmeter values\n"
    "TST:WATTMETERDC2? Get right wattmeter values\n"
    "TST:WATTMETERAC? Get AC wattmeter values\n"
    "STATUS:WARNINGS? Get <lines> warnings\n"
    "GET:SESSIONS Get <lines> sessions\n"
    "TST:HIGHVOLTAGE Start high voltage tests\n"
    "TST:CHARGE Stop high voltage tests\n"
    "CCSCable:TEMPerature? Get ccscables temperatures <outlet index>\n"
    "TST:GLOWPANEL Check if there is an advertising screen <ip address>\n"
    "\n";

// Package names become file names: letters, digits, '_' and '-' only.
bool package_name_ok(const std::string &p) { return uci::valid_package_name(p); }

ucix_context *load_package(const std::string &package, const char *confdir) {
  if (!package_name_ok(package)) {
    LOG_COMMAND_ERROR("ucix_init error %s (not a package name)", package.c_str());
    return nullptr;
  }
  ucix_context *ctx = ucix_init_dirs(confdir, nullptr, package.c_str());
  if (ctx == nullptr && confdir == nullptr) LOG_COMMAND_ERROR("ucix_init error %s", package.c_str());
  return ctx;
}

// Reads package, section and option; logs the first one missing.
bool read_pso(scpi::Context &ctx, const char *cmd, std::string pso[3]) {
  static const char *what[3] = {"package", "section", "option"};
  for (int i = 0; i < 3; i++) {
    if (!scpi::param_text(ctx, pso[i], kNameMax, true)) {
      LOG_COMMAND_ERROR("%s invalid %s parameter", cmd, what[i]);
      return false;
    }
  }
  return true;
}

// White space of any kind (Unicode's White_Space property).
bool white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Control characters: C0, DEL, C1 and the line and paragraph separators.
bool control_character(uint32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

// The one judge of what SET:SETTING may store. A value is stored as given
// and read back by every daemon as one line of text: text that is not
// UTF-8, control characters (line breaks among them) and white space of any
// kind at either end are refused, never trimmed. Only a named section is written: "@type[n]" names whichever
// section holds that place now. Only an option the package holds, named as
// the package spells it (names are case-sensitive), and one GET:SETTING
// reads (not a list): a name the package lacks is a mistake of the bench,
// never a new option. Returns the error to queue, or 0 when the value may be
// set; *unknown tells that the answer is "unknown".
int16_t setting_refusal(ucix_context *u, const std::string pso[3], const std::string &value, bool *unknown) {
  const std::string where = pso[0] + "." + pso[1] + "." + pso[2];
  *unknown = false;
  std::vector<uint32_t> text;
  if (!utf8_decode(value, text)) {
    LOG_COMMAND_ERROR("SET:SETTING %s refused: the value is not UTF-8", where.c_str());
    return scpi::ERR_ILLEGAL_VALUE;
  }
  if (!text.empty() && (white_space(text.front()) || white_space(text.back()))) {
    LOG_COMMAND_ERROR("SET:SETTING %s refused: the value begins or ends with white space",
                where.c_str());
    return scpi::ERR_ILLEGAL_VALUE;
  }
  for (uint32_t c : text) {
    if (control_character(c)) {
      LOG_COMMAND_ERROR("SET:SETTING %s refused: the value holds the control character U+%04X",
                  where.c_str(), static_cast<unsigned>(c));
      return scpi::ERR_ILLEGAL_VALUE;
    }
  }
  if (!benchtalk_writable(u, pso[0], pso[1], pso[2], value)) {
    LOG_COMMAND_ERROR("SET:SETTING %s refused: the test server's reach is not set over the bench",
                where.c_str());
    return scpi::ERR_COMMAND_PROTECTED;
  }
  *unknown = true;
  if (!uci::valid_name(pso[1])) {
    LOG_COMMAND_ERROR("SET:SETTING %s refused: only a section named in the package is written",
                where.c_str());
    return scpi::ERR_EXECUTION;
  }
  std::string now;
  if (!ucix_get_option(u, pso[0].c_str(), pso[1].c_str(), pso[2].c_str(), now)) {
    LOG_COMMAND_ERROR("SET:SETTING %s refused: the package holds no such option", where.c_str());
    return scpi::ERR_EXECUTION;
  }
  *unknown = false;
  return 0;
}

scpi::Result answer_option(scpi::Context &ctx, ucix_context *u, const std::string pso[3]) {
  std::string value;
  bool found = ucix_get_option(u, pso[0].c_str(), pso[1].c_str(), pso[2].c_str(), value);
  ucix_cleanup(u);
  if (!found) {
    scpi::result_text(ctx, "unknown");
    return scpi::Result::error;
  }
  scpi::result_text(ctx, secret_name(pso[2]) ? kMask : value);
  return scpi::Result::ok;
}

// A copy of a bus message with the values of secret members masked, nested
// tables and arrays included (for the log).
bus::Blob masked(const bus::Blob &in) {
  bus::Blob out;
  for (const bus::Attr &a : in) {
    if (a.type == bus::TABLE || a.type == bus::ARRAY) {
      bus::Blob inner = masked(a.blob());
      if (a.type == bus::TABLE)
        out.add_table(a.name, inner);
      else
        out.add_array(a.name, inner);
    } else if (secret_name(a.name)) {
      out.add_string(a.name, kMask);
    } else {
      out.add(a);
    }
  }
  return out;
}

// Calls a method with a JSON-less message and no interest in the reply.
int call(const std::string &object, const std::string &method, const bus::Blob &msg) {
  uint32_t id = 0;
  int st = benchtalk.ubus.lookup_id(object, id);
  if (st != bus::STATUS_OK) return -1;
  return benchtalk.ubus.invoke(id, method, msg, {}, kCallTimeoutMs);
}

// The last n lines of a journal (at most kJournalMax bytes of them).
scpi::Result journal_tail(scpi::Context &ctx, const char *file, const char *name, int32_t n) {
  if (n > kJournalLines) n = kJournalLines;
  int fd = open(station::path(file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG_COMMAND_ERROR("Error while opening %s", name);
    return scpi::Result::error;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    LOG_COMMAND_ERROR("fseek() failed");
    close(fd);
    return scpi::Result::error;
  }
  off_t size = st.st_size;
  off_t start = 0;
  if (n == 0) {
    start = size;
  } else {
    // walk back block by block, counting line feeds; the file's last line
    // feed ends its last line and does not count
    int32_t seen = 0;
    off_t end = size;
    bool found = false;
    char buf[4096];
    while (end > 0 && !found) {
      off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
      ssize_t got = pread(fd, buf, static_cast<size_t>(end - from), from);
      if (got != end - from) {
        LOG_COMMAND_ERROR("fseek() failed");
        close(fd);
        return scpi::Result::error;
      }
      for (off_t i = end - 1; i >= from; i--) {
        if (buf[i - from] != '\n' || i == size - 1) continue;
        if (++seen == n) {
          start = i + 1;
          found = true;
          break;
        }
      }
      end = from;
    }
  }
  std::string text;
  size_t want = static_cast<size_t>(size - start);
  if (want > kJournalMax) want = kJournalMax;
  text.resize(want);
  ssize_t got = want ? pread(fd, text.data(), want, start) : 0;
  close(fd);
  if (got < 0) {
    LOG_COMMAND_ERROR("fseek() failed");
    return scpi::Result::error;
  }
  text.resize(static_cast<size_t>(got));
  scpi::result_raw(ctx, text);
  return scpi::Result::ok;
}

}  // namespace

scpi::Result scpi_help(scpi::Context &ctx) {
  scpi::result_text(ctx, kHelp);
  return scpi::Result::ok;
}

scpi::Result tst_enable(scpi::Context &ctx) {
  run_programs({{init_script("pilotrix"), "stop"}, {init_script("healthcheck"), "stop"},
                {init_script("sparkwell"), "stop"}},
               [&ctx](int) {
                 scpi::result_text(ctx, "ok");
                 scpi::complete(ctx, true);
               });
  return scpi::Result::later;
}

scpi::Result tst_disable_daemon(scpi::Context &ctx) {
  int32_t daemon = 0;
  if (!scpi::param_choice(ctx, scpi_daemon, daemon, true)) {
    LOG_COMMAND_ERROR("TST:DISABLE is missing first parameter.");
    return scpi::Result::error;
  }
  std::string name;
  for (const auto &c : scpi_daemon)
    if (c.tag == daemon) name = c.name;
  run_programs({{init_script(name), "stop"}}, [&ctx, daemon](int status) {
    if (daemon == TALVENDV15 || daemon == TALVENDV16) {
      bus::Blob msg;
      msg.add_bool("remote_auth", false);
      if (call(benchtalk.hostname, "set_configuration", msg) == -1)
        LOG_COMMAND_ERROR("Failed to look up chargingpoint object");
    } else if (daemon == NORVID) {
      bus::Blob msg;
      msg.add_bool("rfid_enabled", false);
      if (call("hmi", "set_configuration", msg) == -1) LOG_COMMAND_ERROR("Failed to look up hmi object");
    }
    bool ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ok) scpi::result_text(ctx, "ok");
    scpi::complete(ctx, ok);
  });
  return scpi::Result::later;
}

scpi::Result scpi_reset(scpi::Context &ctx) {
  static loop::Timeout later([](loop::Timeout &) { run_programs({{"reboot"}}, {}); });
  later.set(1000);
  scpi::result_text(ctx, "ok");
  return scpi::Result::ok;
}

scpi::Result get_setting(scpi::Context &ctx) {
  std::string pso[3];
  if (!read_pso(ctx, "GET:SETTING", pso)) return scpi::Result::error;
  ucix_context *u = load_package(pso[0], nullptr);
  if (u == nullptr) return scpi::Result::error;
  return answer_option(ctx, u, pso);
}

scpi::Result set_setting(scpi::Context &ctx) {
  std::string pso[3], value;
  if (!read_pso(ctx, "SET:SETTING", pso)) return scpi::Result::error;
  if (!scpi::param_text(ctx, value, kValueMax, true)) {
    LOG_COMMAND_ERROR("SET:SETTING invalid value parameter");
    return scpi::Result::error;
  }
  ucix_context *u = load_package(pso[0], nullptr);
  if (u == nullptr) return scpi::Result::error;
  bool unknown = false;
  if (int16_t err = setting_refusal(u, pso, value, &unknown)) {
    ucix_cleanup(u);
    // "unknown" fails with the kit's own execution error
    if (unknown)
      scpi::result_text(ctx, "unknown");
    else
      scpi::error_push(ctx, err);
    return scpi::Result::error;
  }
  if (ucix_set_option(u, pso[0].c_str(), pso[1].c_str(), pso[2].c_str(), value.c_str()) != 0) {
    ucix_cleanup(u);
    scpi::result_text(ctx, "unknown");
    return scpi::Result::error;
  }
  int rc = ucix_commit(u, pso[0].c_str());
  ucix_cleanup(u);
  if (rc != 0) {
    LOG_COMMAND_ERROR("SET:SETTING commit of %s failed", pso[0].c_str());
    return scpi::Result::error;
  }
  scpi::result_text(ctx, secret_name(pso[2]) ? kMask : value);
  return scpi::Result::ok;
}

scpi::Result set_ubus_setting(scpi::Context &ctx) {
  std::string object, method, json;
  if (!scpi::param_text(ctx, object, kValueMax, true)) {
    LOG_COMMAND_ERROR("SET:UBUS_SETTING invalid object parameter");
    return scpi::Result::error;
  }
  if (!scpi::param_text(ctx, method, kValueMax, true)) {
    LOG_COMMAND_ERROR("SET:UBUS_SETTING invalid method parameter");
    return scpi::Result::error;
  }
  if (!scpi::param_text(ctx, json, kJsonMax, true)) {
    LOG_COMMAND_ERROR("SET:UBUS_SETTING invalid json parameter");
    return scpi::Result::error;
  }
  uint32_t id = 0;
  if (benchtalk.ubus.lookup_id(object, id) != bus::STATUS_OK) {
    LOG_COMMAND_ERROR("Failed to look up %s object", object.c_str());
    return scpi::Result::error;
  }
  bus::Blob msg;
  if (!bus::from_json(json, msg)) {
    LOG_COMMAND_ERROR("SET:UBUS_SETTING: the message is not a JSON object");
    return scpi::Result::error;
  }
  LOGWARN("%s", bus::to_json(masked(msg)).c_str());
  int st = benchtalk.ubus.invoke(id, method, msg, {}, kCallTimeoutMs);
  if (st != bus::STATUS_OK) {
    LOG_COMMAND_ERROR("could not make call! %d", st);
    scpi::result_text(ctx, "could not make call!");
    return scpi::Result::error;
  }
  scpi::result_text(ctx, "call ok");
  return scpi::Result::ok;
}

scpi::Result get_runtime(scpi::Context &ctx) {
  std::string pso[3];
  if (!read_pso(ctx, "GET:RUNTIME", pso)) return scpi::Result::error;
  std::string dir = station::path("/tmp/.config");
  ucix_context *u = load_package(pso[0], dir.c_str());
  if (u == nullptr) return scpi::Result::error;
  return answer_option(ctx, u, pso);
}

scpi::Result scpi_opt(scpi::Context &ctx) {
  const char *code = uci_korvanta_factory_code_get();
  if (code == nullptr || *code == '\0') {
    scpi::result_text(ctx, "unknown");
    return scpi::Result::error;
  }
  scpi::result_text(ctx, code);
  return scpi::Result::ok;
}

scpi::Result set_date(scpi::Context &ctx) {
  uint32_t t = 0;
  if (!scpi::param_uint32(ctx, t, true)) {
    LOG_COMMAND_ERROR("SET_DATE is missing first parameter.");
    return scpi::Result::error;
  }
  LOGINFO("set_date %u", t);
  if (station::set_clock(static_cast<time_t>(t)) != 0) {
    LOG_COMMAND_ERROR("set_date: cannot set the clock: %s", std::strerror(errno));
    return scpi::Result::error;
  }
  run_programs({{"hwclock", "-u", "-w"}}, [&ctx](int) {
    scpi::result_text(ctx, "ok");
    scpi::complete(ctx, true);
  });
  return scpi::Result::later;
}

scpi::Result status_warnings(scpi::Context &ctx) {
  int32_t n = 0;
  if (!scpi::param_int32(ctx, n, true) || n < 0) {
    LOG_COMMAND_ERROR("STATUS_WARNINGS? invalid parameter");
    return scpi::Result::error;
  }
  return journal_tail(ctx, "/etc/warnings.csv", "warnings.csv", n);
}

scpi::Result get_sessions(scpi::Context &ctx) {
  int32_t n = kJournalLines;
  if ((!scpi::param_int32(ctx, n, false) && ctx.cmd_error) || n < 0) {
    LOG_COMMAND_ERROR("GET:SESSIONS invalid parameter. Default is 20");
    return scpi::Result::error;
  }
  return journal_tail(ctx, "/etc/sessions.csv", "sessions.csv", n);
}

scpi::Result system_comm_tcpip_control_q(scpi::Context &) {
  LOG_COMMAND_ERROR("**SCPI_SystemCommTcpipControlQ not implemented");
  return scpi::Result::error;
}

}  // namespace benchtalk
