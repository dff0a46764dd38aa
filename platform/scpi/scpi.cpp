#include "scpi.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace scpi {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// ---- header matching ----

struct Node {
  std::string_view text;
  bool optional = false;
};

// "SYSTem:ERRor[:NEXT]" -> SYSTem, ERRor, NEXT (optional).
bool split_pattern(std::string_view p, std::vector<Node> &out) {
  size_t i = 0;
  while (i < p.size()) {
    bool opt = false;
    if (p[i] == '[') {
      opt = true;
      i++;
    }
    if (i < p.size() && p[i] == ':') i++;
    size_t start = i;
    while (i < p.size() && p[i] != ':' && p[i] != '[' && p[i] != ']') i++;
    if (i == start) return false;
    out.push_back({p.substr(start, i - start), opt});
    if (opt) {
      if (i >= p.size() || p[i] != ']') return false;
      i++;
    }
  }
  return true;
}

bool node_matches(std::string_view pattern, std::string_view in) {
  size_t short_len = 0;
  while (short_len < pattern.size() && !std::islower(static_cast<unsigned char>(pattern[short_len]))) short_len++;
  return equal_nocase(pattern, in) || equal_nocase(pattern.substr(0, short_len), in);
}

bool match_nodes(const std::vector<Node> &p, size_t pi, const std::vector<std::string_view> &h, size_t hi) {
  if (pi == p.size()) return hi == h.size();
  bool here = hi < h.size() && node_matches(p[pi].text, h[hi]) && match_nodes(p, pi + 1, h, hi + 1);
  if (here) return true;
  return p[pi].optional && match_nodes(p, pi + 1, h, hi);
}

// ---- output ----

void write(Context &ctx, std::string_view s) {
  if (ctx.iface.write && !s.empty()) ctx.iface.write(ctx, s);
}

void begin_result(Context &ctx) {
  if (ctx.outputs++ > 0) write(ctx, ",");
}

// ---- registers ----

void update_stb(Context &ctx) {
  uint8_t before = ctx.stb;
  uint8_t stb = ctx.stb & static_cast<uint8_t>(~(STB_EAV | STB_QES | STB_ESB | STB_SRQ));
  if (!ctx.errors.empty()) stb |= STB_EAV;
  if (ctx.ques & ctx.ques_enable) stb |= STB_QES;
  if (ctx.esr & ctx.ese) stb |= STB_ESB;
  if (stb & ctx.sre & static_cast<uint8_t>(~STB_SRQ)) stb |= STB_SRQ;
  ctx.stb = stb;
  if ((stb & STB_SRQ) && !(before & STB_SRQ) && ctx.iface.control) ctx.iface.control(ctx, Control::srq, stb);
}

uint8_t esr_bit(int16_t code) {
  if (code <= -100 && code > -200) return ESR_CME;
  if (code <= -200 && code > -300) return ESR_EXE;
  if (code <= -300 && code > -400) return ESR_DDE;
  if (code <= -400 && code > -500) return ESR_QYE;
  if (code > 0) return ESR_DDE;
  return 0;
}

// ---- parameters ----

enum class Tok { none, quoted, plain, bad };

// Moves to the next parameter and takes its token. none: no parameter left.
Tok next_token(Context &ctx, std::string &tok) {
  const std::string &l = ctx.line;
  size_t i = ctx.pos;
  while (i < l.size() && is_space(l[i])) i++;
  if (!ctx.first_param) {
    if (i >= l.size()) return Tok::none;
    if (l[i] != ',') {
      error_push(ctx, ERR_SYNTAX);
      return Tok::bad;
    }
    i++;
    while (i < l.size() && is_space(l[i])) i++;
  }
  if (i >= l.size() || l[i] == ',') {
    ctx.pos = i;
    return Tok::none;
  }
  tok.clear();
  Tok kind;
  if (l[i] == '"' || l[i] == '\'') {
    char q = l[i++];
    for (;;) {
      if (i >= l.size()) {
        error_push(ctx, ERR_INVALID_STRING);
        return Tok::bad;
      }
      if (l[i] == q) {
        if (i + 1 < l.size() && l[i + 1] == q) {
          tok += q;
          i += 2;
          continue;
        }
        i++;
        break;
      }
      tok += l[i++];
    }
    kind = Tok::quoted;
  } else {
    while (i < l.size() && l[i] != ',' && !is_space(l[i])) tok += l[i++];
    kind = Tok::plain;
  }
  size_t j = i;
  while (j < l.size() && is_space(l[j])) j++;
  if (j < l.size() && l[j] != ',') {
    error_push(ctx, ERR_SYNTAX);
    return Tok::bad;
  }
  ctx.pos = i;
  ctx.first_param = false;
  return kind;
}

// Common start of every parameter reader: the token, or false with the
// error of a missing mandatory parameter pushed.
bool take(Context &ctx, std::string &tok, Tok &kind, bool mandatory) {
  kind = next_token(ctx, tok);
  if (kind == Tok::bad) return false;
  if (kind == Tok::none) {
    if (mandatory) error_push(ctx, ERR_MISSING_PARAM);
    return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// [+-]digits: the value in v (saturated flag when it does not fit 64 bits).
bool parse_integer(std::string_view s, long long &v, bool &too_big) {
  too_big = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return false;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) too_big = true;
  return true;
}

bool parse_decimal(std::string_view s, double &v) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++, int_digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++, frac_digits++;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++, exp_digits++;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  std::string_view t = s;
  if (t[0] == '+') t.remove_prefix(1);
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range) v = HUGE_VAL;
  return true;
}

void run_line(Context &ctx, std::string line);

void finish(Context &ctx, bool ok) {
  if (!ok && !ctx.cmd_error) error_push(ctx, ERR_EXECUTION);
  if (!ctx.cmd_error) {
    size_t i = ctx.pos;
    while (i < ctx.line.size() && is_space(ctx.line[i])) i++;
    if (i < ctx.line.size()) error_push(ctx, ERR_PARAM_NOT_ALLOWED);
  }
  if (ctx.outputs > 0) write(ctx, "\r\n");
  if (ctx.iface.flush) ctx.iface.flush(ctx);
}

void pump(Context &ctx) {
  if (ctx.pumping) return;
  ctx.pumping = true;
  while (!ctx.waiting && !ctx.held.empty()) {
    std::string l = std::move(ctx.held.front());
    ctx.held.pop_front();
    ctx.held_bytes -= l.size();
    run_line(ctx, std::move(l));
  }
  ctx.pumping = false;
}

void run_line(Context &ctx, std::string line) {
  ctx.line = std::move(line);
  ctx.pos = 0;
  ctx.first_param = true;
  ctx.cmd_error = false;
  ctx.outputs = 0;
  std::string_view header;
  const Command *cmd = find_command(ctx, ctx.line, &header);
  if (header.empty()) return;  // an empty line
  ctx.pos = static_cast<size_t>(header.data() - ctx.line.data()) + header.size();
  if (cmd == nullptr) {
    error_push(ctx, ERR_UNDEFINED_HEADER);
    if (ctx.iface.flush) ctx.iface.flush(ctx);
    return;
  }
  ctx.waiting = true;
  ctx.cmd_done = false;
  Result r = cmd->cb ? cmd->cb(ctx) : Result::ok;
  if (r == Result::later) return;  // complete() ends it (or already has)
  if (!ctx.cmd_done) {
    ctx.waiting = false;
    ctx.cmd_done = true;
    finish(ctx, r == Result::ok);
  }
}

}  // namespace

const char *error_text(int16_t code) {
  switch (code) {
    case 0: return "No error";
    case -100: return "Command error";
    case ERR_SYNTAX: return "Syntax error";
    case ERR_DATA_TYPE: return "Data type error";
    case ERR_PARAM_NOT_ALLOWED: return "Parameter not allowed";
    case ERR_MISSING_PARAM: return "Missing parameter";
    case ERR_UNDEFINED_HEADER: return "Undefined header";
    case ERR_INVALID_STRING: return "Invalid string data";
    case ERR_EXECUTION: return "Execution error";
    case ERR_COMMAND_PROTECTED: return "Command protected";
    case -220: return "Parameter error";
    case ERR_ILLEGAL_VALUE: return "Illegal parameter value";
    case -310: return "System error";
    case ERR_QUEUE_OVERFLOW: return "Queue overflow";
    case ERR_INPUT_OVERRUN: return "Input buffer overrun";
    default: return "Unknown error";
  }
}

bool header_matches(std::string_view pattern, std::string_view header) {
  bool pq = !pattern.empty() && pattern.back() == '?';
  bool hq = !header.empty() && header.back() == '?';
  if (pq != hq) return false;
  if (pq) {
    pattern.remove_suffix(1);
    header.remove_suffix(1);
  }
  if (!pattern.empty() && pattern[0] == '*') return equal_nocase(pattern, header);
  if (header.empty() || header[0] == '*') return false;
  std::vector<Node> p;
  if (!split_pattern(pattern, p)) return false;
  std::vector<std::string_view> h;
  size_t i = 0;
  for (;;) {
    size_t c = header.find(':', i);
    std::string_view n = header.substr(i, c == std::string_view::npos ? std::string_view::npos : c - i);
    if (n.empty()) return false;
    h.push_back(n);
    if (c == std::string_view::npos) break;
    i = c + 1;
  }
  return match_nodes(p, 0, h, 0);
}

const Command *find_command(const Context &ctx, std::string_view line, std::string_view *header) {
  size_t i = 0;
  while (i < line.size() && is_space(line[i])) i++;
  size_t start = i;
  while (i < line.size() && !is_space(line[i])) i++;
  std::string_view h = line.substr(start, i - start);
  if (header) *header = h;
  if (h.empty()) return nullptr;
  for (const auto &c : ctx.commands)
    if (header_matches(c.pattern, h)) return &c;
  return nullptr;
}

void init(Context &ctx, std::vector<Command> commands, Interface iface, const std::string idn[4],
          size_t input_size, size_t queue_size) {
  ctx.commands = std::move(commands);
  ctx.iface = std::move(iface);
  for (int i = 0; i < 4; i++) ctx.idn[i] = idn[i];
  ctx.input_size = input_size;
  ctx.queue_size = queue_size < 1 ? 1 : queue_size;
}

void input(Context &ctx, std::string_view line) {
  if (ctx.held_bytes + line.size() > ctx.input_size) {
    error_push(ctx, ERR_INPUT_OVERRUN);
    return;
  }
  ctx.held.emplace_back(line);
  ctx.held_bytes += line.size();
  pump(ctx);
}

void complete(Context &ctx, bool ok) {
  if (!ctx.waiting) return;
  ctx.waiting = false;
  ctx.cmd_done = true;
  finish(ctx, ok);
  pump(ctx);
}

bool busy(const Context &ctx) { return ctx.waiting || !ctx.held.empty(); }

void drop_held(Context &ctx) {
  ctx.held.clear();
  ctx.held_bytes = 0;
}

bool param_text(Context &ctx, std::string &out, size_t max, bool mandatory) {
  std::string tok;
  Tok kind;
  if (!take(ctx, tok, kind, mandatory)) return false;
  if (tok.size() > max) {
    error_push(ctx, ERR_ILLEGAL_VALUE);
    return false;
  }
  out = std::move(tok);
  return true;
}

bool param_choice(Context &ctx, std::span<const Choice> choices, int32_t &tag, bool mandatory) {
  std::string tok;
  Tok kind;
  if (!take(ctx, tok, kind, mandatory)) return false;
  if (kind != Tok::plain) {
    error_push(ctx, ERR_DATA_TYPE);
    return false;
  }
  for (const auto &c : choices)
    if (!c.name.empty() && equal_nocase(c.name, tok)) {
      tag = c.tag;
      return true;
    }
  error_push(ctx, ERR_ILLEGAL_VALUE);
  return false;
}

bool param_int32(Context &ctx, int32_t &out, bool mandatory) {
  std::string tok;
  Tok kind;
  if (!take(ctx, tok, kind, mandatory)) return false;
  long long v = 0;
  bool big = false;
  if (kind != Tok::plain || !parse_integer(tok, v, big)) {
    error_push(ctx, ERR_DATA_TYPE);
    return false;
  }
  if (big || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    error_push(ctx, ERR_ILLEGAL_VALUE);
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

bool param_uint32(Context &ctx, uint32_t &out, bool mandatory) {
  std::string tok;
  Tok kind;
  if (!take(ctx, tok, kind, mandatory)) return false;
  long long v = 0;
  bool big = false;
  if (kind != Tok::plain || !parse_integer(tok, v, big)) {
    error_push(ctx, ERR_DATA_TYPE);
    return false;
  }
  if (big || tok[0] == '-' || v < 0 || v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) {
    error_push(ctx, ERR_ILLEGAL_VALUE);
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool param_double(Context &ctx, double &out, bool mandatory) {
  std::string tok;
  Tok kind;
  if (!take(ctx, tok, kind, mandatory)) return false;
  double v = 0;
  if (kind != Tok::plain || !parse_decimal(tok, v)) {
    error_push(ctx, ERR_DATA_TYPE);
    return false;
  }
  if (!std::isfinite(v)) {
    error_push(ctx, ERR_ILLEGAL_VALUE);
    return false;
  }
  out = v;
  return true;
}

void result_text(Context &ctx, std::string_view text) {
  begin_result(ctx);
  std::string s = "\"";
  for (char c : text) {
    if (c == '"') s += '"';
    s += c;
  }
  s += '"';
  write(ctx, s);
}

void result_raw(Context &ctx, std::string_view text) {
  begin_result(ctx);
  write(ctx, text);
}

void result_int32(Context &ctx, int32_t v) {
  begin_result(ctx);
  write(ctx, std::to_string(v));
}

void result_double(Context &ctx, double v) {
  begin_result(ctx);
  char b[64];
  std::snprintf(b, sizeof b, "%g", v);
  write(ctx, b);
}

void error_push(Context &ctx, int16_t code) {
  if (ctx.errors.size() >= ctx.queue_size) {
    ctx.errors.back() = ERR_QUEUE_OVERFLOW;
  } else {
    ctx.errors.push_back(code);
  }
  ctx.cmd_error = true;
  ctx.esr |= esr_bit(code);
  update_stb(ctx);
  if (ctx.iface.error) ctx.iface.error(ctx, code);
}

int16_t error_pop(Context &ctx) {
  if (ctx.errors.empty()) return 0;
  int16_t e = ctx.errors.front();
  ctx.errors.pop_front();
  update_stb(ctx);
  return e;
}

size_t error_count(const Context &ctx) { return ctx.errors.size(); }

// ---- common commands ----

namespace {

Result set_register(Context &ctx, uint8_t &reg) {
  int32_t v = 0;
  if (!param_int32(ctx, v, true)) return Result::error;
  reg = static_cast<uint8_t>(v);
  update_stb(ctx);
  return Result::ok;
}

}  // namespace

Result core_cls(Context &ctx) {
  ctx.esr = 0;
  ctx.errors.clear();
  ctx.ques = 0;
  update_stb(ctx);
  return Result::ok;
}

Result core_ese(Context &ctx) { return set_register(ctx, ctx.ese); }

Result core_ese_q(Context &ctx) {
  result_int32(ctx, ctx.ese);
  return Result::ok;
}

Result core_esr_q(Context &ctx) {
  result_int32(ctx, ctx.esr);
  ctx.esr = 0;
  update_stb(ctx);
  return Result::ok;
}

Result core_idn_q(Context &ctx) {
  for (const auto &t : ctx.idn) result_raw(ctx, t);
  return Result::ok;
}

Result core_opc(Context &ctx) {
  ctx.esr |= ESR_OPC;
  update_stb(ctx);
  return Result::ok;
}

Result core_opc_q(Context &ctx) {
  result_int32(ctx, 1);
  return Result::ok;
}

Result core_sre(Context &ctx) { return set_register(ctx, ctx.sre); }

Result core_sre_q(Context &ctx) {
  result_int32(ctx, ctx.sre);
  return Result::ok;
}

Result core_stb_q(Context &ctx) {
  result_int32(ctx, ctx.stb);
  return Result::ok;
}

Result core_tst_q(Context &ctx) {
  result_int32(ctx, 0);
  return Result::ok;
}

Result core_wai(Context &) { return Result::ok; }

Result system_error_next_q(Context &ctx) {
  int16_t e = error_pop(ctx);
  result_int32(ctx, e);
  result_text(ctx, error_text(e));
  return Result::ok;
}

Result system_error_count_q(Context &ctx) {
  result_int32(ctx, static_cast<int32_t>(error_count(ctx)));
  return Result::ok;
}

Result system_version_q(Context &ctx) {
  result_raw(ctx, "1999.0");
  return Result::ok;
}

Result status_questionable_event_q(Context &ctx) {
  result_int32(ctx, ctx.ques);
  ctx.ques = 0;
  update_stb(ctx);
  return Result::ok;
}

Result status_questionable_enable(Context &ctx) {
  int32_t v = 0;
  if (!param_int32(ctx, v, true)) return Result::error;
  ctx.ques_enable = static_cast<uint16_t>(v);
  update_stb(ctx);
  return Result::ok;
}

Result status_questionable_enable_q(Context &ctx) {
  result_int32(ctx, ctx.ques_enable);
  return Result::ok;
}

Result status_preset(Context &ctx) {
  ctx.ques_enable = 0;
  update_stb(ctx);
  return Result::ok;
}

std::vector<Command> common_commands() {
  return {
      {"*CLS", core_cls},
      {"*ESE", core_ese},
      {"*ESE?", core_ese_q},
      {"*ESR?", core_esr_q},
      {"*IDN?", core_idn_q},
      {"*OPC", core_opc},
      {"*OPC?", core_opc_q},
      {"*SRE", core_sre},
      {"*SRE?", core_sre_q},
      {"*STB?", core_stb_q},
      {"*TST?", core_tst_q},
      {"*WAI", core_wai},
      {"SYSTem:ERRor[:NEXT]?", system_error_next_q},
      {"SYSTem:ERRor:COUNt?", system_error_count_q},
      {"SYSTem:VERSion?", system_version_q},
      {"STATus:QUEStionable[:EVENt]?", status_questionable_event_q},
      {"STATus:QUEStionable:ENABle", status_questionable_enable},
      {"STATus:QUEStionable:ENABle?", status_questionable_enable_q},
      {"STATus:PRESet", status_preset},
  };
}

}  // namespace scpi
