// File syntax, delta lines and batch arguments: reading, quoting and export.
//
// The reader works like OpenWrt's: the input is read a line at a time into a
// buffer, arguments are unquoted in place, and a quoted string that reaches
// the end of the line pulls the next line in. The error texts and the
// line/byte figures of parse errors follow from that, so they are the ones
// OpenWrt users see.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "uci.h"

namespace uci {

namespace {

// Thrown inside the reader and the parser only; caught at their entry points.
struct Failure {
  int err;
};

struct Lexer {
  explicit Lexer(std::function<bool(std::string &)> src) : source(std::move(src)) {}
  std::function<bool(std::string &)> source;
  std::string buf;  // the statement being read; '\0' marks string ends
  size_t pos = 0;
  int line = 0;
  bool partial = false;  // the last line read has no line feed
  bool eof = false;
  const char *reason = nullptr;
  int byte = 0;
  bool quoted = false;  // the last argument had quotes (so '' is a value)

  char at(size_t i) const { return i < buf.size() ? buf[i] : '\0'; }
  void put(size_t i, char c) {
    if (i < buf.size()) buf[i] = c;
  }
  std::string str(size_t i) const {
    if (i >= buf.size()) return {};
    size_t end = buf.find('\0', i);
    return buf.substr(i, end == std::string::npos ? std::string::npos : end - i);
  }

  [[noreturn]] void fail(const char *why) {
    reason = why;
    byte = int(pos);
    throw Failure{ERR_PARSE};
  }

  // Reads the next line into the buffer at offset (what follows is dropped).
  void getln(size_t offset) {
    buf.resize(std::min(offset, buf.size()));
    if (eof) return;
    std::string next;
    if (!source(next)) {
      eof = true;
      return;
    }
    size_t nul = next.find('\0');
    if (nul != std::string::npos) next.resize(nul);
    buf += next;
    partial = next.empty() || next.back() != '\n';
    if (!partial) line++;
  }

  void skip_blanks() {
    while (at(pos) && std::isspace(static_cast<unsigned char>(at(pos)))) pos++;
  }

  void addc(size_t &target) {
    put(target, at(pos));
    target++;
    pos++;
  }

  // After a backslash: true when the next character is taken as it is; a
  // backslash at the end of the line joins the next line instead.
  bool backslash() {
    pos++;
    char c = at(pos);
    if (c == '\0' || c == '\n' || (c == '\r' && at(pos + 1) == '\n' && at(pos + 2) == '\0')) {
      getln(pos);
      return false;
    }
    return true;
  }

  void double_quoted(size_t &target) {
    pos++;
    for (;;) {
      char c = at(pos);
      if (c == '"') {
        pos++;
        return;
      }
      if (c == '\0') {
        getln(pos);
        if (!at(pos)) fail("EOF with unterminated \"");
        continue;
      }
      if (c == '\\' && !backslash()) continue;
      addc(target);
    }
  }

  void single_quoted(size_t &target) {
    pos++;
    for (;;) {
      char c = at(pos);
      if (c == '\'') {
        pos++;
        return;
      }
      if (c == '\0') {
        getln(pos);
        if (!at(pos)) fail("EOF with unterminated '");
        continue;
      }
      addc(target);
    }
  }

  // One argument, unquoted in place from target on.
  void word(size_t &target) {
    bool next = true;
    quoted = false;
    do {
      char c = at(pos);
      if (c == '\'') {
        quoted = true;
        single_quoted(target);
      } else if (c == '"') {
        quoted = true;
        double_quoted(target);
      } else if (c == '#') {
        put(pos, '\0');
        break;
      } else if (c == '\0') {
        break;
      } else if (c == ';') {
        next = false;
        break;
      } else if (c == '\\') {
        if (!backslash()) continue;
        addc(target);
      } else {
        addc(target);
      }
    } while (at(pos) && !std::isspace(static_cast<unsigned char>(at(pos))));
    if (at(pos) && next) pos++;
    put(target, '\0');
  }

  // The next argument of the statement; its offset in the buffer.
  size_t arg(bool required, bool name, bool package) {
    skip_blanks();
    size_t val = pos, target = pos;
    if (at(pos) == ';') {
      put(pos, '\0');
      pos++;
    } else {
      word(target);
    }
    if (!at(val)) {
      if (required) fail("insufficient arguments");
      return val;
    }
    if (name && !(package ? valid_package_name(str(val)) : valid_name(str(val))))
      fail("invalid character in name field");
    return val;
  }
};

// The file parser: one statement keyword at a time.
struct Parser {
  Lexer lx;
  const ParseOptions &opts;
  std::string name;  // package name given by the caller or by "package"
  bool single;
  std::vector<Package> done;
  Package *pkg = nullptr;
  std::string section;  // the section options go to ("" before the first)
  Package own;

  Parser(const std::function<bool(std::string &)> &src, const ParseOptions &o, std::string_view n)
      : lx(src), opts(o), name(n), single(!n.empty()) {
    if (opts.merge) pkg = opts.merge;
  }

  void check_end() {
    lx.skip_blanks();
    size_t extra = lx.arg(false, false, false);
    if (lx.at(extra) && opts.strict) lx.fail("too many arguments");
  }

  // Moves past the keyword (terminated in place); false at the buffer's end.
  bool past_keyword() {
    size_t add = std::strlen(lx.buf.c_str() + lx.pos) + 1;
    if (lx.pos + add > lx.buf.size()) return false;
    lx.pos += add;
    return true;
  }

  // The options of a section are complete once another section starts: the
  // vector is cut to its size (its spare room would add a third to the
  // memory a large package takes).
  void close_section() {
    if (section.empty() || !pkg) return;
    if (Section *s = pkg->find(section)) s->options.shrink_to_fit();
  }

  void finish_package() {
    close_section();
    if (pkg && pkg != opts.merge) done.push_back(std::move(own));
    pkg = nullptr;
    section.clear();
  }

  void switch_to(const std::string &n) {
    finish_package();
    if (n.empty()) return;
    for (const auto &p : done)
      if (p.name == n) throw Failure{ERR_DUPLICATE};
    own = Package{};
    own.name = n;
    pkg = &own;
  }

  void check(int r) {
    if (r != OK) throw Failure{r};
  }

  void package_statement() {
    if (!past_keyword()) lx.fail("package without name");
    size_t n = lx.arg(true, true, true);
    check_end();
    if (single) return;
    name = lx.str(n);
    switch_to(name);
  }

  void config_statement() {
    if (!pkg) {
      if (name.empty()) lx.fail("attempting to import a file without a package name");
      switch_to(name);
    }
    if (!past_keyword()) lx.fail("config without name");
    size_t t = lx.arg(true, false, false);
    if (!valid_type(lx.str(t))) lx.fail("invalid character in type field");
    size_t n = lx.arg(false, true, false);
    check_end();
    std::string type = lx.str(t), sname = lx.str(n);
    close_section();
    bool record = opts.merge != nullptr;
    if (sname.empty()) {
      sname = anonymous_name(*pkg, type);
      check(apply(*pkg, Delta{Cmd::AddList, sname, "", type}, record));
    } else {
      const Section *s = pkg->find(sname);
      if (s && opts.strict && s->type != type)
        lx.fail("section of different type overwrites prior section with same name");
      check(apply(*pkg, Delta{Cmd::Set, sname, "", type}, record));
    }
    section = sname;
  }

  void option_statement(bool list) {
    if (section.empty()) lx.fail("option/list command found before the first section");
    if (!past_keyword()) lx.fail("option without name");
    size_t n = lx.arg(true, true, false);
    size_t v = lx.arg(false, false, false);
    bool given = lx.quoted;
    check_end();
    std::string value = lx.str(v);
    // An option without a value changes nothing. An explicit '' is kept as
    // an empty value: the station's own programs write them.
    if (!list && value.empty() && !given) return;
    check(apply(*pkg, Delta{list ? Cmd::AddList : Cmd::Set, section, lx.str(n), value},
                opts.merge != nullptr));
  }

  void statements() {
    lx.skip_blanks();
    for (;;) {
      // The keyword ends at a blank or tab (a line break stays part of it).
      size_t s = lx.pos;
      while (lx.at(s) == ' ' || lx.at(s) == '\t') s++;
      if (!lx.at(s)) return;
      size_t e = s;
      while (lx.at(e) && lx.at(e) != ' ' && lx.at(e) != '\t') e++;
      lx.put(e, '\0');
      std::string kw = lx.str(s);
      if (kw[0] == '#') return;
      if (kw == "p" || kw == "package")
        package_statement();
      else if (kw == "c" || kw == "config")
        config_statement();
      else if (kw == "o" || kw == "option")
        option_statement(false);
      else if (kw == "l" || kw == "list")
        option_statement(true);
      else
        lx.fail("invalid command");
    }
  }

  int run(ParseError &err) {
    try {
      while (!lx.eof) {
        lx.pos = 0;
        lx.getln(0);
        if (lx.buf.empty()) continue;
        try {
          statements();
        } catch (const Failure &f) {
          if (f.err == ERR_PARSE && opts.print_errors)
            fprintf(stderr, "Parse error (%s) at line %d, byte %d\n", lx.reason, lx.line, lx.byte);
          if (f.err != ERR_PARSE || opts.strict) throw;
        }
      }
      if (!pkg && single) switch_to(name);
      finish_package();
    } catch (const Failure &f) {
      if (f.err == ERR_PARSE)
        err = ParseError{lx.reason ? lx.reason : "unknown", lx.line, lx.byte, lx.line + (lx.partial ? 1 : 0)};
      return f.err;
    }
    return OK;
  }
};

std::function<bool(std::string &)> lines_of(std::string_view text) {
  return [text, pos = size_t(0)](std::string &line) mutable {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    line.assign(text.substr(pos, end - pos));
    pos = end;
    return true;
  };
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_name_char(c)) return false;
  return true;
}

bool valid_package_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name)
    if (c != '-' && !is_name_char(c)) return false;
  return true;
}

bool valid_type(std::string_view type) {
  if (type.empty()) return false;
  for (char c : type)
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) return false;
  return true;
}

bool valid_text(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

int parse_stream(const std::function<bool(std::string &)> &next_line, std::string_view package,
                 std::vector<Package> &out, ParseError &err, const ParseOptions &opts) {
  Parser p(next_line, opts, package);
  int r = p.run(err);
  if (r == OK) out = std::move(p.done);
  return r;
}

int parse(std::string_view text, std::string_view source, std::string_view package,
          std::vector<Package> &out, std::string &error) {
  ParseError pe;
  int r = parse_stream(lines_of(text), package, out, pe);
  if (r == ERR_PARSE)
    error = std::string(source) + ":" + std::to_string(pe.line) + ": " + pe.reason + " (byte " +
            std::to_string(pe.byte) + ")";
  return r;
}

std::string quote(std::string_view value) {
  std::string r = "'";
  for (char c : value) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  r += '\'';
  return r;
}

namespace {

// Names and types are written without quotes; a quote in them is escaped as
// in a value.
std::string escape(std::string_view s) {
  std::string q = quote(s);
  return q.substr(1, q.size() - 2);
}

}  // namespace

bool export_package(const Package &pkg, bool with_header, bool names,
                    const std::function<bool(std::string_view)> &sink) {
  // Handed on in pieces of about this size, so that a large package is
  // never held twice.
  constexpr size_t kPiece = 64 * 1024;
  std::string r;
  r.reserve(kPiece + 4096);
  if (with_header) r += "package " + escape(pkg.name) + "\n";
  for (const Section &s : pkg.sections) {
    r.append("\nconfig ").append(escape(s.type));
    if (!s.anonymous || names) r.append(" ").append(quote(s.name));
    r += '\n';
    for (const Option &o : s.options) {
      if (o.is_list) {
        for (const auto &v : o.values) r.append("\tlist ").append(escape(o.name)).append(" ").append(quote(v)).append("\n");
      } else {
        r.append("\toption ").append(escape(o.name)).append(" ").append(quote(o.value)).append("\n");
      }
    }
    if (r.size() >= kPiece) {
      if (!sink(r)) return false;
      r.clear();
    }
  }
  r += '\n';
  return sink(r);
}

std::string export_package(const Package &pkg, bool with_header, bool names) {
  std::string out;
  export_package(pkg, with_header, names, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

namespace {

// One delta argument ("+pkg.sec.opt='v'" unquoted) into its parts.
bool split_delta(std::string word, std::string &package, Delta &out) {
  out = Delta{};
  if (word.empty()) return false;
  char prefix = word.front();
  switch (prefix) {
    case '-': out.cmd = Cmd::Remove; break;
    case '+': out.cmd = Cmd::AddList; break;  // new section (with an option: a set)
    case '|': out.cmd = Cmd::AddList; break;
    case '~': out.cmd = Cmd::DelList; break;
    case '@': out.cmd = Cmd::Rename; break;
    case '^': out.cmd = Cmd::Reorder; break;
    default: prefix = 0; break;
  }
  if (prefix) word.erase(0, 1);
  Ptr ptr;
  if (parse_ptr(word, ptr) != OK || ptr.section.empty() || ptr.extended) return false;
  if (out.cmd != Cmd::Remove && !ptr.has_value) return false;
  package = ptr.package;
  out.section = ptr.section;
  out.option = ptr.option;
  out.value = ptr.value;
  if (prefix == '+' && !out.option.empty()) out.cmd = Cmd::Set;
  switch (prefix) {
    case '^': return out.option.empty();
    case '@': return valid_name(out.value);
    case '|':
    case '~': return !out.option.empty();
    default: return true;
  }
}

// Reads delta lines; each is one argument with nothing after it.
template <typename F>
int read_delta_lines(std::string_view text, F each) {
  Lexer lx(lines_of(text));
  int bad = 0;
  while (!lx.eof) {
    lx.pos = 0;
    lx.getln(0);
    if (lx.buf.empty()) continue;
    try {
      size_t a = lx.arg(false, false, false);
      if (lx.at(lx.pos)) throw Failure{ERR_PARSE};
      std::string pkg;
      Delta d;
      std::string word = lx.str(a);
      if (word.empty()) continue;
      if (!split_delta(word, pkg, d)) throw Failure{ERR_PARSE};
      each(std::move(pkg), std::move(d));
    } catch (const Failure &) {
      bad++;
    }
  }
  return bad;
}

}  // namespace

bool parse_delta_line(std::string_view line, std::string &package, Delta &out) {
  int n = 0;
  int bad = read_delta_lines(line, [&](std::string p, Delta d) {
    package = std::move(p);
    out = std::move(d);
    n++;
  });
  return bad == 0 && n == 1;
}

int parse_deltas(std::string_view text, std::vector<std::pair<std::string, Delta>> &out,
                 int *bad_lines) {
  int bad = read_delta_lines(
      text, [&](std::string p, Delta d) { out.emplace_back(std::move(p), std::move(d)); });
  if (bad_lines) *bad_lines = bad;
  return OK;
}

std::string format_delta(std::string_view package, const Delta &d) {
  std::string r;
  if (d.cmd == Cmd::AddList && d.option.empty())
    r += '+';
  else if (d.cmd != Cmd::Set)
    r += char(d.cmd);
  r += package;
  r += '.';
  r += d.section;
  if (!d.option.empty()) {
    r += '.';
    r += d.option;
  }
  if (d.cmd != Cmd::Remove || !d.value.empty()) {
    r += '=';
    r += quote(d.value);
  }
  return r;
}

struct ArgReader::Impl {
  Lexer lx;
};

ArgReader::ArgReader(std::function<bool(std::string &)> next_line)
    : impl_(std::make_unique<Impl>(Impl{Lexer(std::move(next_line))})) {}

ArgReader::~ArgReader() = default;

bool ArgReader::next(bool new_line, std::string &arg, ParseError &err) {
  Lexer &lx = impl_->lx;
  try {
    if (new_line) {
      lx.pos = 0;
      lx.getln(0);
    }
    arg = lx.str(lx.arg(false, false, false));
  } catch (const Failure &) {
    err = ParseError{lx.reason ? lx.reason : "unknown", lx.line, lx.byte, lx.line + (lx.partial ? 1 : 0)};
    return false;
  }
  return true;
}

bool ArgReader::at_end() const { return impl_->lx.eof; }

void ArgReader::restart_line_count() { impl_->lx.line = 0; }

int ArgReader::line() const { return impl_->lx.line; }

}  // namespace uci
