// File syntax and delta lines: parsing, quoting and export.
#include <cstdio>

#include "uci.h"

namespace uci {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Walks the text one statement (line) at a time.
struct Lexer {
  std::string_view text;
  size_t pos = 0;
  int line = 1;
  std::string error;

  explicit Lexer(std::string_view t) : text(t) {}

  bool at_end() const { return pos >= text.size(); }

  // Reads the next word of the current statement. Returns false at the end
  // of the statement (newline, comment or end of text) or on error.
  bool word(std::string &out) {
    out.clear();
    while (!at_end() && is_blank(text[pos])) pos++;
    if (at_end() || text[pos] == '\n') return false;
    if (text[pos] == '#') {
      while (!at_end() && text[pos] != '\n') pos++;
      return false;
    }
    while (!at_end()) {
      char c = text[pos];
      if (is_blank(c) || c == '\n') break;
      if (c == '\'') {
        pos++;
        for (;;) {
          if (at_end()) return fail("unterminated '");
          char q = text[pos++];
          if (q == '\'') break;
          if (q == '\n') line++;
          out += q;
        }
      } else if (c == '"') {
        pos++;
        for (;;) {
          if (at_end()) return fail("unterminated \"");
          char q = text[pos++];
          if (q == '"') break;
          if (q == '\\') {
            if (at_end()) return fail("unterminated \"");
            q = text[pos++];
            if (q == '\n') {  // line continuation
              line++;
              continue;
            }
          } else if (q == '\n') {
            line++;
          }
          out += q;
        }
      } else if (c == '\\') {
        pos++;
        if (at_end()) break;
        char q = text[pos++];
        if (q == '\n') {
          line++;
          continue;
        }
        out += q;
      } else {
        out += c;
        pos++;
      }
    }
    return true;
  }

  bool fail(const char *why) {
    error = why;
    pos = text.size();
    return false;
  }

  // Skips the rest of the current line; returns false when it held more words.
  bool end_of_statement() {
    std::string extra;
    if (word(extra)) return false;
    if (!error.empty()) return false;
    if (!at_end() && text[pos] == '\n') {
      pos++;
      line++;
    }
    return true;
  }
};

uint32_t hash_section(const Section &s) {
  uint32_t h = 5381;
  auto mix = [&](std::string_view v) {
    for (unsigned char c : v) h = h * 33 + c;
    h = h * 33;
  };
  mix(s.type);
  for (const Option &o : s.options) {
    mix(o.name);
    if (o.is_list)
      for (const auto &v : o.values) mix(v);
    else
      mix(o.value);
  }
  return h;
}

}  // namespace

// Generated name of an anonymous section: position and content give the
// same name in every process loading the same file.
std::string anonymous_name(const Package &pkg, const Section &s, size_t index) {
  uint32_t h = hash_section(s);
  for (;;) {
    char buf[32];
    snprintf(buf, sizeof buf, "cfg%02x%04x", unsigned(index & 0xff), unsigned(h & 0xffff));
    if (pkg.find(buf) == nullptr) return buf;
    h++;
  }
}

int parse(std::string_view text, std::string_view source, std::string_view package,
          std::vector<Package> &out, std::string &error) {
  std::vector<Package> result;
  Lexer lx{text};
  Package *pkg = nullptr;
  Section *sec = nullptr;
  if (!package.empty()) {
    result.emplace_back();
    result.back().name = std::string(package);
    pkg = &result.back();
  }
  // Finishes a section: anonymous ones get their name once the options are known.
  auto close_section = [&]() {
    if (pkg && sec && sec->anonymous && sec->name.empty())
      sec->name = anonymous_name(*pkg, *sec, size_t(sec - pkg->sections.data()));
    sec = nullptr;
  };
  auto fail = [&](int line, const std::string &why) {
    error = std::string(source) + ":" + std::to_string(line) + ": " + why;
    return ERR_PARSE;
  };
  std::string kw, a, b;
  while (!lx.at_end()) {
    int line = lx.line;
    if (!lx.word(kw)) {
      if (!lx.error.empty()) return fail(line, lx.error);
      if (!lx.at_end()) {  // blank line or comment
        lx.pos++;
        lx.line++;
      }
      continue;
    }
    if (kw == "package") {
      if (!lx.word(a) || !valid_package_name(a))
        return fail(line, lx.error.empty() ? "invalid package name" : lx.error);
      if (!lx.end_of_statement()) return fail(line, "too many arguments");
      close_section();
      if (package.empty()) {
        result.emplace_back();
        result.back().name = a;
        pkg = &result.back();
      }
    } else if (kw == "config") {
      if (!pkg) return fail(line, "config outside of a package");
      if (!lx.word(a) || !valid_name(a))
        return fail(line, lx.error.empty() ? "invalid section type" : lx.error);
      bool named = lx.word(b);
      if (!lx.error.empty()) return fail(line, lx.error);
      if (named && !valid_name(b)) return fail(line, "invalid section name");
      if (named && !lx.end_of_statement()) return fail(line, "too many arguments");
      if (!named && !lx.at_end()) {
        lx.pos++;
        lx.line++;
      }
      close_section();
      // A repeated name continues the earlier section.
      Section *existing = named ? pkg->find(b) : nullptr;
      if (existing) {
        existing->type = a;
        sec = existing;
      } else {
        pkg->sections.emplace_back();
        sec = &pkg->sections.back();
        sec->type = a;
        sec->anonymous = !named;
        if (named) sec->name = b;
      }
    } else if (kw == "option" || kw == "list") {
      if (!sec) return fail(line, kw + " outside of a section");
      if (!lx.word(a) || !valid_name(a))
        return fail(line, lx.error.empty() ? "invalid option name" : lx.error);
      if (!lx.word(b)) return fail(line, lx.error.empty() ? "missing value" : lx.error);
      if (!lx.end_of_statement())
        return fail(line, lx.error.empty() ? "too many arguments" : lx.error);
      Option *o = sec->find(a);
      if (kw == "option") {
        if (!o) {
          sec->options.emplace_back();
          o = &sec->options.back();
          o->name = a;
        }
        o->is_list = false;
        o->values.clear();
        o->value = b;
      } else {
        if (!o) {
          sec->options.emplace_back();
          o = &sec->options.back();
          o->name = a;
          o->is_list = true;
        } else if (!o->is_list) {
          o->is_list = true;
          o->values = {o->value};
          o->value.clear();
        }
        o->values.push_back(b);
      }
    } else {
      return fail(line, "invalid command");
    }
  }
  close_section();
  out = std::move(result);
  return OK;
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

std::string export_package(const Package &pkg, bool with_header) {
  std::string r;
  if (with_header) r += "package " + pkg.name + "\n\n";
  for (const Section &s : pkg.sections) {
    r += "config " + s.type;
    if (!s.anonymous) r += " " + quote(s.name);
    r += '\n';
    for (const Option &o : s.options) {
      if (o.is_list) {
        for (const auto &v : o.values) r += "\tlist " + o.name + " " + quote(v) + "\n";
      } else {
        r += "\toption " + o.name + " " + quote(o.value) + "\n";
      }
    }
    r += '\n';
  }
  return r;
}

namespace {

bool split_delta(std::string_view word, std::string &package, Delta &out) {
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
  if (prefix) word.remove_prefix(1);
  size_t eq = word.find('=');
  std::string_view addr = word.substr(0, eq);
  size_t d1 = addr.find('.');
  if (d1 == std::string_view::npos) return false;
  package = std::string(addr.substr(0, d1));
  std::string_view rest = addr.substr(d1 + 1);
  size_t d2 = rest.find('.');
  out.section = std::string(rest.substr(0, d2));
  if (d2 != std::string_view::npos) {
    out.option = std::string(rest.substr(d2 + 1));
    if (!valid_name(out.option)) return false;
  }
  if (!valid_package_name(package) || !valid_name(out.section)) return false;
  if (prefix == '+' && !out.option.empty()) out.cmd = Cmd::Set;
  if ((prefix == '|' || prefix == '~') && out.option.empty()) return false;
  if (eq == std::string_view::npos) return out.cmd == Cmd::Remove;
  out.value = std::string(word.substr(eq + 1));
  return true;
}

}  // namespace

bool split_words(std::string_view line, std::vector<std::string> &out) {
  out.clear();
  Lexer lx{line};
  std::string w;
  for (;;) {
    while (!lx.at_end() && lx.text[lx.pos] == '\n') lx.pos++;  // one command per call
    if (lx.at_end()) break;
    if (!lx.word(w)) {
      if (!lx.error.empty()) return false;
      continue;
    }
    out.push_back(w);
  }
  return true;
}

bool parse_delta_line(std::string_view line, std::string &package, Delta &out) {
  Lexer lx{line};
  std::string word;
  if (!lx.word(word) || !lx.end_of_statement()) return false;
  return split_delta(word, package, out);
}

int parse_deltas(std::string_view text, std::vector<std::pair<std::string, Delta>> &out,
                 int *bad_lines) {
  Lexer lx{text};
  std::string word;
  int bad = 0;
  while (!lx.at_end()) {
    if (!lx.word(word)) {
      if (!lx.error.empty()) {
        bad++;
        break;
      }
      if (!lx.at_end()) {
        lx.pos++;
        lx.line++;
      }
      continue;
    }
    std::string pkg;
    Delta d;
    if (!lx.end_of_statement() || !split_delta(word, pkg, d)) {
      bad++;
      while (!lx.at_end() && lx.text[lx.pos] != '\n') lx.pos++;
      continue;
    }
    out.emplace_back(std::move(pkg), std::move(d));
  }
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

}  // namespace uci
