// A small SCPI command parser: header matching, parameters, results, the
// error queue, the IEEE 488.2 status registers and the common commands.
//
// Input is one complete line at a time (its line end included or not).
// The header is matched against the command table in order, case-insensitively:
// a pattern node in mixed case ("SYSTem") matches its upper-case short form
// ("SYST") or its whole long form ("SYSTEM"); an upper-case node matches
// whole; digits and underscores are literal; "[:NODE]" is optional; "?" is
// part of the header; "*XXX" common headers match whole. No match: -113.
//
// Parameters follow the header after white space, separated by commas.
// Results written by a command are separated by ","; a line that wrote
// output is ended by CR LF. A handler may answer later (Result::later): it
// then calls complete() once, and lines given in the meantime are held and
// run after it, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scpi {

// Standard error codes used here.
enum : int16_t {
  ERR_NONE = 0,
  ERR_SYNTAX = -102,
  ERR_DATA_TYPE = -104,
  ERR_PARAM_NOT_ALLOWED = -108,
  ERR_MISSING_PARAM = -109,
  ERR_UNDEFINED_HEADER = -113,
  ERR_INVALID_STRING = -151,
  ERR_EXECUTION = -200,
  ERR_COMMAND_PROTECTED = -203,
  ERR_ILLEGAL_VALUE = -224,
  ERR_QUEUE_OVERFLOW = -350,
  ERR_INPUT_OVERRUN = -363,
};

// The standard text of an error code ("Undefined header"); "Unknown error"
// for codes not listed.
const char *error_text(int16_t code);

enum class Result { ok, error, later };

struct Context;
using Handler = std::function<Result(Context &)>;

struct Command {
  std::string pattern;
  Handler cb;
};

// A named choice of a parameter.
struct Choice {
  std::string_view name;
  int32_t tag;
};

enum class Control { srq, other };

struct Interface {
  // Writes bytes to the client; returns the number written.
  std::function<size_t(Context &, std::string_view)> write;
  // Called on every error pushed (the code as pushed).
  std::function<void(Context &, int16_t)> error;
  // Service request and other control messages; returns 0 when handled.
  std::function<int(Context &, Control, uint16_t)> control;
  // After a line's output.
  std::function<int(Context &)> flush;
};

// Status register bits.
enum : uint8_t {
  STB_EAV = 0x04,  // error queue not empty
  STB_QES = 0x08,  // questionable summary
  STB_ESB = 0x20,  // event summary
  STB_SRQ = 0x40,  // service request
  ESR_OPC = 0x01,
  ESR_QYE = 0x04,
  ESR_DDE = 0x08,
  ESR_EXE = 0x10,
  ESR_CME = 0x20,
};

struct Context {
  // set by init()
  std::vector<Command> commands;
  Interface iface;
  std::string idn[4];
  size_t input_size = 0;   // the most a held line queue may hold, bytes
  size_t queue_size = 17;  // error queue entries
  void *user = nullptr;    // the application's own data

  // error queue and registers
  std::deque<int16_t> errors;
  uint8_t stb = 0, sre = 0, esr = 0, ese = 0;
  uint16_t ques = 0, ques_enable = 0;

  // the command running now
  std::string line;       // its whole line
  size_t pos = 0;         // parameter cursor in line
  bool first_param = true;
  bool cmd_error = false;  // an error was pushed during the command
  int outputs = 0;         // results written since the line began
  bool waiting = false;    // a handler has not answered yet
  bool cmd_done = false;
  bool pumping = false;
  std::deque<std::string> held;
  size_t held_bytes = 0;
};

// Sets up a context: the command table (matched in order), the interface,
// the four texts of *IDN?, the bound of held input and the error queue size.
void init(Context &ctx, std::vector<Command> commands, Interface iface, const std::string idn[4],
          size_t input_size, size_t queue_size);
// Runs one complete line (or holds it while a command answers later).
void input(Context &ctx, std::string_view line);
// Ends the command that answered later (ok or failed) and runs held lines.
void complete(Context &ctx, bool ok);
// True while a command has not answered or held lines wait to run.
bool busy(const Context &ctx);
// Forgets the held lines (their client left); a command still running ends
// as usual.
void drop_held(Context &ctx);

// ---- parameters: false when absent or invalid (an error is pushed for
// a missing mandatory one or an invalid one) ----

// Text, unquoted or in '...' / "..." with the quote doubled inside; more
// than max characters: -224.
bool param_text(Context &ctx, std::string &out, size_t max, bool mandatory);
// One of the choices by whole name, any case; unknown: -224; quoted: -104.
bool param_choice(Context &ctx, std::span<const Choice> choices, int32_t &tag, bool mandatory);
bool param_int32(Context &ctx, int32_t &out, bool mandatory);
bool param_uint32(Context &ctx, uint32_t &out, bool mandatory);
bool param_double(Context &ctx, double &out, bool mandatory);

// ---- results ----

// Text in double quotes, inner quotes doubled.
void result_text(Context &ctx, std::string_view text);
// Characters as they are.
void result_raw(Context &ctx, std::string_view text);
void result_int32(Context &ctx, int32_t v);
// "%g".
void result_double(Context &ctx, double v);

// ---- errors and registers ----

// Queues an error (a full queue keeps its oldest entries and ends with
// -350), sets the event status bit of its class and calls the error callback.
void error_push(Context &ctx, int16_t code);
// The oldest error, removed; 0 when none.
int16_t error_pop(Context &ctx);
size_t error_count(const Context &ctx);

// ---- the common commands ----

Result core_cls(Context &ctx);
Result core_ese(Context &ctx);
Result core_ese_q(Context &ctx);
Result core_esr_q(Context &ctx);
Result core_idn_q(Context &ctx);
Result core_opc(Context &ctx);
Result core_opc_q(Context &ctx);
Result core_sre(Context &ctx);
Result core_sre_q(Context &ctx);
Result core_stb_q(Context &ctx);
Result core_tst_q(Context &ctx);
Result core_wai(Context &ctx);
Result system_error_next_q(Context &ctx);
Result system_error_count_q(Context &ctx);
Result system_version_q(Context &ctx);
Result status_questionable_event_q(Context &ctx);
Result status_questionable_enable(Context &ctx);
Result status_questionable_enable_q(Context &ctx);
Result status_preset(Context &ctx);

// Rows for the common commands above, in the usual order (*CLS first,
// STATus:PRESet last).
std::vector<Command> common_commands();

// True when header (without parameters) matches pattern.
bool header_matches(std::string_view pattern, std::string_view header);
// The first command of the table that line (one line, its line end included
// or not) names, whatever its parameters, as input() runs it; nullptr for a
// blank line or an unknown header. header, when given, is set to the
// line's header (a view into line; empty for a blank line).
const Command *find_command(const Context &ctx, std::string_view line, std::string_view *header = nullptr);

}  // namespace scpi
