#include "whitelist_dot.h"

#include <graphviz/cgraph.h>

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "log.h"

// The parser keeps what it has not read of a text (after a graph or at an
// error) for the next one, and its scanner stays in the state it was in (in
// a quoted string, a comment); aglexbad drops the text, aaglex_destroy
// starts the scanner afresh. Exported by the library though not declared in
// its public header.
extern "C" void aglexbad(void);
extern "C" int aaglex_destroy(void);

namespace {

// ---- The fast reader ----

enum class tok { id, lbrace, rbrace, lbracket, rbracket, equal, semi, comma, arrow, end, other };

struct lexer {
  const std::string &s;
  size_t pos = 0;
  std::string text;   // of the last id
  bool keyword = false;  // the last id was an unquoted DOT keyword
  std::string kw;        // its lower-case form

  void skip_space() {
    for (;;) {
      while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
        ++pos;
      if (s.compare(pos, 2, "//") == 0) {
        while (pos < s.size() && s[pos] != '\n') ++pos;
      } else if (s.compare(pos, 2, "/*") == 0) {
        size_t e = s.find("*/", pos + 2);
        if (e == std::string::npos) return;  // left for the "other" token
        pos = e + 2;
      } else {
        return;
      }
    }
  }

  static bool id_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
  }
  static bool id_char(unsigned char c) { return id_start(c) || (c >= '0' && c <= '9'); }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  tok next() {
    skip_space();
    keyword = false;
    if (pos >= s.size()) return tok::end;
    unsigned char c = static_cast<unsigned char>(s[pos]);
    switch (c) {
      case '{': ++pos; return tok::lbrace;
      case '}': ++pos; return tok::rbrace;
      case '[': ++pos; return tok::lbracket;
      case ']': ++pos; return tok::rbracket;
      case '=': ++pos; return tok::equal;
      case ';': ++pos; return tok::semi;
      case ',': ++pos; return tok::comma;
      default: break;
    }
    if (c == '-' && pos + 1 < s.size() && s[pos + 1] == '>') {
      pos += 2;
      return tok::arrow;
    }
    text.clear();
    if (c == '"') {
      for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
        if (s[pos] == '\\') {
          // As the library reads them: an escaped quote is a quote; a
          // pair of backslashes is kept as it is (a quote after it ends the
          // string); a backslash before anything else but a line end is
          // kept. A line continuation is the library's.
          if (pos + 1 < s.size() && s[pos + 1] == '"') {
            text += '"';
            ++pos;
            continue;
          }
          if (pos + 1 < s.size() && s[pos + 1] == '\\') {
            text += "\\\\";
            ++pos;
            continue;
          }
          if (pos + 1 >= s.size() || s[pos + 1] == '\n' || s[pos + 1] == '\r') return tok::other;
          text += '\\';
          continue;
        }
        text += s[pos];
      }
      if (pos >= s.size()) return tok::other;
      ++pos;
      // "a" + "b" concatenation is the library's.
      size_t save = pos;
      skip_space();
      bool plus = pos < s.size() && s[pos] == '+';
      pos = save;
      return plus ? tok::other : tok::id;
    }
    if (id_start(c)) {
      size_t b = pos;
      while (pos < s.size() && id_char(static_cast<unsigned char>(s[pos]))) ++pos;
      text.assign(s, b, pos - b);
      kw.clear();
      for (char ch : text) kw += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
      keyword = kw == "node" || kw == "edge" || kw == "graph" || kw == "digraph" ||
                kw == "subgraph" || kw == "strict";
      return tok::id;
    }
    if (digit(c) || c == '.' || c == '-') {
      size_t b = pos;
      if (s[pos] == '-') ++pos;
      size_t digits = 0;
      while (pos < s.size() && digit(static_cast<unsigned char>(s[pos]))) ++pos, ++digits;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        while (pos < s.size() && digit(static_cast<unsigned char>(s[pos]))) ++pos, ++digits;
      }
      // A numeral running into letters is split by the library with a warning.
      if (digits == 0 || (pos < s.size() && id_char(static_cast<unsigned char>(s[pos])))) return tok::other;
      text.assign(s, b, pos - b);
      return tok::id;
    }
    return tok::other;
  }
};

struct builder {
  dot_graph &g;
  std::unordered_map<std::string, int> by_name;
  int node(const std::string &name) {
    auto [it, added] = by_name.emplace(name, static_cast<int>(g.nodes.size()));
    if (added) g.nodes.push_back(dot_node{name, {}, {}, {}, -1});
    return it->second;
  }
};

// An attribute list "[a=b, c=d]" (several may follow each other); calls fn
// for each pair. False for anything else.
template <class Fn>
bool attr_lists(lexer &lx, tok &t, Fn &&fn) {
  while (t == tok::lbracket) {
    for (t = lx.next(); t != tok::rbracket; ) {
      if (t != tok::id || lx.keyword) return false;
      std::string name = lx.text;
      if (lx.next() != tok::equal) return false;
      if (lx.next() != tok::id || lx.keyword) return false;
      fn(name, lx.text);
      t = lx.next();
      if (t == tok::comma || t == tok::semi) t = lx.next();
    }
    t = lx.next();
  }
  return true;
}

void set_node_attr(dot_node &n, const std::string &name, const std::string &value) {
  if (name == "uid") n.uid = value;
  else if (name == "expirydate") n.expirydate = value;
  else if (name == "status") n.status = value;
}

}  // namespace

int dot_read_fast(const std::string &text, dot_graph &out) {
  out = dot_graph{};
  if (text.find('\0') != std::string::npos) return 0;
  lexer lx{text, 0, {}, false, {}};
  builder b{out, {}};
  tok t = lx.next();
  if (t != tok::id || !lx.keyword || lx.kw != "digraph") return 0;
  t = lx.next();
  if (t == tok::id && !lx.keyword) t = lx.next();  // the graph's name
  if (t != tok::lbrace) return 0;
  for (t = lx.next(); t != tok::rbrace;) {
    if (t != tok::id) return 0;
    if (lx.keyword) {
      // Only graph attributes; node or edge defaults and subgraphs are the library's.
      if (lx.kw != "graph") return 0;
      t = lx.next();
      if (t != tok::lbracket) return 0;
      if (!attr_lists(lx, t, [&](const std::string &n, const std::string &v) {
            if (n == "listversion") out.listversion = v;
          }))
        return 0;
    } else {
      std::string a = lx.text;
      t = lx.next();
      if (t == tok::equal) {  // a graph attribute: name = value
        if (lx.next() != tok::id || lx.keyword) return 0;
        if (a == "listversion") out.listversion = lx.text;
        t = lx.next();
      } else if (t == tok::arrow) {
        if (lx.next() != tok::id || lx.keyword) return 0;
        int from = b.node(a);
        int to = b.node(lx.text);
        // The library orders a node's outgoing edges by their heads' order
        // of creation: its first edge leads to the earliest-made head.
        int &first = out.nodes[static_cast<size_t>(from)].first_out;
        if (first < 0 || to < first) first = to;
        t = lx.next();
        if (t == tok::arrow) return 0;  // chains are the library's
        if (!attr_lists(lx, t, [](const std::string &, const std::string &) {})) return 0;
      } else {
        int n = b.node(a);
        if (!attr_lists(lx, t, [&](const std::string &name, const std::string &v) {
              set_node_attr(out.nodes[static_cast<size_t>(n)], name, v);
            }))
          return 0;
      }
    }
    if (t == tok::semi) t = lx.next();
  }
  // Anything after the graph is the library's to judge.
  return lx.next() == tok::end ? 1 : 0;
}

// ---- The graph library's reader ----

namespace {

// cgraph takes non-const names for texts it only reads.
char *c(const char *s) { return const_cast<char *>(s); }

// The library reports one error in several pieces; they are joined here and
// logged as one line.
std::string g_error;
int collect_error(char *message) {
  for (const char *p = message; *p; ++p) g_error += *p == '\n' ? ' ' : *p;
  return 0;
}
void log_error() {
  while (!g_error.empty() && g_error.back() == ' ') g_error.pop_back();
  if (!g_error.empty()) LOGERR("dot: %s", g_error.c_str());
  g_error.clear();
}

}  // namespace

void dot_collect_errors() { agseterrf(collect_error); }
void dot_log_errors() { log_error(); }

int dot_read_cgraph(const std::string &text, dot_graph &out) {
  out = dot_graph{};
  agseterrf(collect_error);
  agreseterrors();
  Agraph_t *g = agmemread(text.c_str());
  aglexbad();
  aaglex_destroy();
  log_error();
  if (!g) return 0;
  out.directed = agisdirected(g);
  out.strict = agisstrict(g);
  if (const char *v = agget(g, c("listversion"))) out.listversion = v;
  Agsym_t *uid = agattr(g, AGNODE, c("uid"), nullptr);
  Agsym_t *expiry = agattr(g, AGNODE, c("expirydate"), nullptr);
  Agsym_t *status = agattr(g, AGNODE, c("status"), nullptr);
  std::unordered_map<Agnode_t *, int> index;
  for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n)) {
    index.emplace(n, static_cast<int>(out.nodes.size()));
    dot_node d;
    d.name = agnameof(n);
    if (uid) d.uid = agxget(n, uid);
    if (expiry) d.expirydate = agxget(n, expiry);
    if (status) d.status = agxget(n, status);
    out.nodes.push_back(std::move(d));
  }
  for (Agnode_t *n = agfstnode(g); n; n = agnxtnode(g, n))
    if (Agedge_t *e = agfstout(g, n)) out.nodes[static_cast<size_t>(index[n])].first_out = index[aghead(e)];
  agclose(g);
  log_error();
  return 1;
}
