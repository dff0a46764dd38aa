#include "whitelist.h"

#include <fcntl.h>
#include <graphviz/cgraph.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <climits>
#include <string_view>

#include "authorization.h"
#include "log.h"
#include "root.h"
#include "util.h"
#include "whitelist_dot.h"

namespace {

constexpr const char *kRootTag = "0";
// The writer's form is the system's ctime text (space-padded day); the
// reader also takes a zero-padded day.
constexpr const char *kWriteDateFormat = "%a %b %e %H:%M:%S %Y";
constexpr const char *kReadDateFormat = "%a %b %d %H:%M:%S %Y";
// A list file holds no subgraphs: nesting deeper than this is refused before
// the graph library sees it (its parser keeps state after such a failure).
constexpr int kMaxDotNesting = 32;

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// cgraph takes non-const names for texts it only reads.
char *c(const char *s) { return const_cast<char *>(s); }

// The entry below the root with this idTag; the root itself is never found.
whitelist_entry *find_tag(const whitelist *list, const char *idtag) {
  if (!list->root || absent(idtag) || strcmp(idtag, kRootTag) == 0) return nullptr;
  auto it = list->index.find(idtag);
  return it == list->index.end() ? nullptr : it->second;
}

// Visits the sub-tree of e in pre-order (parents before children, siblings
// in order) without recursion.
template <class Fn>
void preorder(whitelist_entry *e, Fn &&fn) {
  std::vector<whitelist_entry *> stack{e};
  while (!stack.empty()) {
    whitelist_entry *x = stack.back();
    stack.pop_back();
    fn(x);
    for (auto it = x->children.rbegin(); it != x->children.rend(); ++it) stack.push_back(it->get());
  }
}

void unindex(whitelist *list, whitelist_entry *e) {
  preorder(e, [&](whitelist_entry *x) { list->index.erase(x->idtag); });
}

// Detaches the entry (with its sub-tree) from its parent.
std::unique_ptr<whitelist_entry> detach(whitelist_entry *e) {
  auto &siblings = e->parent->children;
  for (auto it = siblings.begin(); it != siblings.end(); ++it) {
    if (it->get() == e) {
      std::unique_ptr<whitelist_entry> owned = std::move(*it);
      siblings.erase(it);
      owned->parent = nullptr;
      return owned;
    }
  }
  return nullptr;
}

void attach(whitelist_entry *parent, std::unique_ptr<whitelist_entry> e) {
  e->parent = parent;
  parent->children.push_back(std::move(e));
}

bool is_within(const whitelist_entry *e, const whitelist_entry *ancestor) {
  for (; e; e = e->parent)
    if (e == ancestor) return true;
  return false;
}

const char *status_word(int32_t status) {
  switch (status) {
    case WHITELIST_ACCEPTED:
      return "accepted";
    case WHITELIST_BLOCKED:
      return "blocked";
    case WHITELIST_BLACKLISTED:
      return "blacklisted";
    case WHITELIST_EXPIRED:
      return "expired";
    default:
      return nullptr;
  }
}

// A status word that is empty or unknown reads as -1: no list status, so
// the checks leave such an entry undecided, as before it was saved.
int32_t status_from_word(const char *w) {
  if (!w) return -1;
  for (int32_t s = 0; s <= 3; ++s)
    if (strcmp(w, status_word(s)) == 0) return s;
  return -1;
}

std::string local_date(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char buf[64] = "";
  if (localtime_r(&tt, &tm)) strftime(buf, sizeof buf, kWriteDateFormat, &tm);
  return buf;
}

// Seconds since the epoch of a local calendar time (what mktime gives with
// the daylight-saving flag left to it), without mktime's look at the time
// zone files on every call.
int64_t local_to_epoch(int y, int mon, int d, int h, int mi, int sec) {
  // Days from the civil date (proleptic Gregorian calendar).
  y -= mon <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  const int64_t as_utc = days * 86400 + h * 3600 + mi * 60 + sec;
  auto offset = [](int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    return localtime_r(&tt, &tm) ? static_cast<int64_t>(tm.tm_gmtoff) : 0;
  };
  int64_t t = as_utc - offset(as_utc);
  int64_t o2 = offset(t);
  return as_utc - o2;
}

// The ctime form "Mon Jan  5 07:08:09 2037" (day padded with a space or a
// zero); false for anything else.
bool parse_ctime_text(const char *text, int64_t &out) {
  static const char *const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  static const char *const days = "SunMonTueWedThuFriSat";
  std::string_view t(text);
  if (t.size() != 24 || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[13] != ':' ||
      t[16] != ':' || t[19] != ' ')
    return false;
  bool day_name = false;
  for (int i = 0; i < 7 && !day_name; ++i) day_name = t.substr(0, 3) == std::string_view(days + 3 * i, 3);
  int mon = 0;
  for (int i = 0; i < 12 && !mon; ++i)
    if (t.substr(4, 3) == std::string_view(months + 3 * i, 3)) mon = i + 1;
  if (!day_name || !mon) return false;
  auto num = [&](size_t at, size_t n, int &v) {
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      char ch = t[at + i];
      if (ch == ' ' && i == 0 && n == 2) continue;
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    return true;
  };
  int d, h, mi, sec, y;
  if (!num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, sec) || !num(20, 4, y))
    return false;
  if (d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  out = local_to_epoch(y, mon, d, h, mi, sec);
  return true;
}

int64_t parse_local_date(const char *text) {
  if (absent(text)) return 0;
  int64_t t;
  if (parse_ctime_text(text, t)) return t;
  struct tm tm {};
  const char *end = strptime(text, kReadDateFormat, &tm);
  if (!end) return 0;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// The loader drops one leading "0x" of a uid (lists of other writers carry
// it); the writer adds one to an idTag that begins with it, so it comes back
// unchanged.
const char *skip_hex_prefix(const char *s) {
  return s && std::string_view(s).starts_with("0x") ? s + 2 : s;
}
std::string uid_of(const std::string &idtag) {
  return idtag.starts_with("0x") ? "0x" + idtag : idtag;
}

// A backslash of an idTag is written "\5C" in the list file: the graph
// writer leaves a backslash as it is, and one before the closing quote
// would escape it. The reader turns "\5C" back; files written before never
// held a backslash (such idTags were not stored), so nothing of theirs
// changes.
std::string file_text(const std::string &idtag) {
  std::string out;
  out.reserve(idtag.size());
  for (char ch : idtag) {
    if (ch == '\\') out += "\\5C";
    else out += ch;
  }
  return out;
}
std::string from_file_text(const char *text) {
  std::string out;
  for (const char *p = text; *p; ++p) {
    if (p[0] == '\\' && p[1] == '5' && (p[2] == 'C' || p[2] == 'c')) {
      out += '\\';
      p += 2;
    } else {
      out += *p;
    }
  }
  return out;
}

// The length rule of a list counts as the idTag rules do.
bool too_long(const char *idtag) { return idtag_length(idtag) > kWhitelistMaxIdTag; }

// Whether the graph library may be given a DOT text: braces nested no
// deeper than a list file has, and no comment, quoted or HTML string left
// open at its end. The library's parser keeps such state after a failure,
// and the next list read would fail with it.
bool dot_text_safe(const std::string &whole) {
  // The library reads up to the first NUL.
  const std::string text(whole.c_str());
  enum { plain, comment, quoted, html } state = plain;
  int depth = 0, html_depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    switch (state) {
      case plain:
        if (ch == '"') {
          state = quoted;
        } else if (ch == '<') {
          state = html;
          html_depth = 1;
        } else if (text.compare(i, 2, "/*") == 0) {
          state = comment;
          ++i;
        } else if (text.compare(i, 2, "//") == 0 || ch == '#') {
          while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (ch == '{') {
          if (++depth > kMaxDotNesting) return false;
        } else if (ch == '}') {
          --depth;
        }
        break;
      case comment:
        if (text.compare(i, 2, "*/") == 0) {
          state = plain;
          ++i;
        }
        break;
      case quoted:
        // A backslash before a quote or a line end escapes it; a pair of
        // backslashes is read as one unit (a quote after it ends the string).
        if (ch == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\n' || text[i + 1] == '\\')) ++i;
        else if (ch == '"') state = plain;
        break;
      case html:
        if (ch == '<') ++html_depth;
        else if (ch == '>' && --html_depth == 0) state = plain;
        break;
    }
  }
  return state == plain;
}

// A list version: a decimal 32-bit number, or nothing (0).
bool parse_list_version(const char *text, int32_t &out) {
  out = 0;
  if (absent(text)) return true;
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

whitelist_entry::~whitelist_entry() {
  std::vector<std::unique_ptr<whitelist_entry>> stack = std::move(children);
  while (!stack.empty()) {
    std::unique_ptr<whitelist_entry> e = std::move(stack.back());
    stack.pop_back();
    for (auto &ch : e->children) stack.push_back(std::move(ch));
    e->children.clear();
  }
}

std::string whitelist_path(const char *serial, const char *file) {
  if (!serial_is_valid(serial)) {
    LOGERR("invalid serial for list file");
    return {};
  }
  if (absent(file) || strchr(file, '/') || file[0] == '.' || strlen(file) > 64) {
    LOGERR("invalid list file name");
    return {};
  }
  return station::path("/home/talvend/offline/") + serial + "/" + file;
}

void whitelist_init(whitelist *list) {
  list->index.clear();
  list->root = std::make_unique<whitelist_entry>();
  list->root->idtag = std::string(kRootTag);  // gcc 12 sees a false overlap in assign()
  list->changed = 0;
  list->list_version = 0;
}

void whitelist_clear(whitelist *list) {
  list->index.clear();
  list->root.reset();
}

int whitelist_insert(whitelist *list, const char *idtag, const char *parent, int64_t expiry,
                     int32_t status) {
  if (expiry < now()) {
    LOGDEBUG("expired %s", idtag ? idtag : "");
    status = WHITELIST_EXPIRED;
  }
  // An empty idTag is no idTag: it could never be found again.
  if (absent(idtag)) return 0;
  if (strcmp(idtag, kRootTag) == 0) return -1;
  if (too_long(idtag) || (parent && too_long(parent))) {
    LOGERR("idTag longer than %zu characters refused", kWhitelistMaxIdTag);
    return -1;
  }
  if (!list->root) {
    LOGERR("%s: list not initialised", __func__);
    return -1;
  }
  LOGDEBUG("%s %s", "whitelist_insert", idtag);
  // An idTag naming itself as its parent has no parent of its own.
  bool no_parent = absent(parent) || strcmp(parent, kRootTag) == 0 || strcmp(parent, idtag) == 0;

  std::unique_ptr<whitelist_entry> moving;
  whitelist_entry *e = find_tag(list, idtag);
  if (e) {
    LOGDEBUG("found %s", idtag);
    if (e->status != status) {
      e->status = status;
      list->changed = 1;
    }
    if (e->expiry != expiry) {
      e->expiry = expiry;
      LOGDEBUG("%s uid %s refresh_date %ld", __func__, idtag, static_cast<long>(expiry));
      list->changed = 1;
      e->status = status;
    }
    bool at_top = e->parent == list->root.get();
    if (!no_parent && !at_top && e->parent->idtag == parent) {
      LOGDEBUG("same parent %s, dont change", parent);
      return 0;
    }
    if (no_parent && at_top) {
      LOGDEBUG("same no parent, dont change");
      return 0;
    }
    if (!no_parent) {
      // Moving an entry below itself would cut its family off the tree.
      whitelist_entry *p = find_tag(list, parent);
      if (p && is_within(p, e)) {
        LOGERR("%s: %s cannot move below its own family %s", __func__, idtag, parent);
        return -1;
      }
    }
    list->changed = 1;
    moving = detach(e);
  } else {
    LOGDEBUG("not found %s", idtag);
    list->changed = 1;
    moving = std::make_unique<whitelist_entry>();
    moving->idtag = idtag;
    moving->expiry = expiry;
    moving->status = status;
    list->index[moving->idtag] = moving.get();
  }

  if (no_parent) {
    LOGDEBUG("no parent, append to root");
    attach(list->root.get(), std::move(moving));
    return 0;
  }
  if (e) LOGDEBUG("new parent %s -> %s", idtag, parent);
  whitelist_entry *p = find_tag(list, parent);
  if (!p) {
    LOGDEBUG("new parent %s -> %s (doesnt exist)", idtag, parent);
    LOGDEBUG("insert parent %s", parent);
    whitelist_insert(list, parent, nullptr, expiry, status);
    p = find_tag(list, parent);
  }
  LOGDEBUG("new parent %s -> %s (exist)", idtag, parent);
  attach(p ? p : list->root.get(), std::move(moving));
  return 0;
}

int whitelist_remove(whitelist *list, const char *idtag) {
  LOGDEBUG("%s uid %s", __func__, idtag ? idtag : "");
  whitelist_entry *e = find_tag(list, idtag);
  if (e) {
    unindex(list, e);
    detach(e);
  }
  list->changed = 1;
  return 0;
}

int whitelist_status(whitelist *list, const char *idtag) {
  whitelist_entry *e = find_tag(list, idtag);
  if (!e) return WHITELIST_NOT_FOUND;
  int64_t t = now();
  if (e->expiry <= t) {
    LOGDEBUG("Caducado uid %s now %ld expiry_date %ld", idtag, static_cast<long>(t),
             static_cast<long>(e->expiry));
    e->status = WHITELIST_EXPIRED;
    list->changed = 1;
    return WHITELIST_EXPIRED;
  }
  return e->status;
}

int whitelist_family_status(whitelist *list, const char *session_idtag, const char *stop_idtag) {
  // Only a missing idTag is no idTag; an empty one is an unknown tag.
  if (!session_idtag || !stop_idtag) return 0;
  if (whitelist_status(list, stop_idtag) != WHITELIST_ACCEPTED) return WHITELIST_NOT_FOUND;
  whitelist_entry *session = find_tag(list, session_idtag);
  if (!session) return WHITELIST_NOT_FOUND;
  whitelist_entry *head = session->parent == list->root.get() ? session : session->parent;
  return is_within(find_tag(list, stop_idtag), head) ? 0 : WHITELIST_NOT_FOUND;
}

void whitelist_expire(whitelist *list) {
  if (!list->root) return;
  int64_t t = now();
  for (auto &[tag, e] : list->index) {
    if (e->expiry != 0 && e->expiry <= t) {
      e->status = WHITELIST_EXPIRED;
      list->changed = 1;
    }
  }
}

void whitelist_purge_expired(whitelist *list) {
  if (!list->root) return;
  int64_t t = now();
  std::vector<whitelist_entry *> stack{list->root.get()};
  while (!stack.empty()) {
    whitelist_entry *e = stack.back();
    stack.pop_back();
    std::erase_if(e->children, [&](const std::unique_ptr<whitelist_entry> &ch) {
      if (ch->expiry != 0 && ch->expiry < t) {
        unindex(list, ch.get());
        list->changed = 1;
        return true;
      }
      return false;
    });
    for (auto &ch : e->children) stack.push_back(ch.get());
  }
}

const char *whitelist_first_tag(const whitelist *list) {
  if (!list->root || list->root->children.empty()) return nullptr;
  return list->root->children.front()->idtag.c_str();
}

int64_t whitelist_latest_expiry(const whitelist *list) {
  int64_t latest = list->root ? list->root->expiry : 0;
  for (const auto &[tag, e] : list->index) latest = std::max(latest, e->expiry);
  return latest;
}

int whitelist_count(const whitelist *list) {
  return list->root ? static_cast<int>(list->index.size()) + 1 : 0;
}

int whitelist_is_dirty(const whitelist *list) { return list->changed; }
int whitelist_list_version(const whitelist *list) { return list->list_version; }
// The version is part of the list's file: a new one makes the list changed.
void whitelist_set_list_version(whitelist *list, int version) {
  if (list->list_version == version) return;
  list->list_version = version;
  list->changed = 1;
}

int whitelist_status_from_ocpp(int ocpp_status) {
  switch (ocpp_status) {
    case 0:
      return WHITELIST_ACCEPTED;  // Accepted
    case 4:
      return WHITELIST_ACCEPTED;  // ConcurrentTx
    case 1:
      return WHITELIST_BLACKLISTED;  // Blocked
    case 3:
      return WHITELIST_BLACKLISTED;  // Invalid
    case 2:
      return WHITELIST_EXPIRED;  // Expired
    default:
      return ocpp_status;
  }
}

int whitelist_save(whitelist *list, const char *serial, const char *file) {
  std::string path = whitelist_path(serial, file);
  if (path.empty()) return -1;
  if (!list->root) whitelist_init(list);
  // The list is written to memory, then replaced whole by the one writer.
  char *text = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&text, &size);
  if (!fp) {
    LOGERR("error writing %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  dot_collect_errors();
  Agraph_t *g = agopen(c(path.c_str()), Agdirected, nullptr);
  dot_log_errors();
  if (!g) {
    LOGERR("error writing %s", path.c_str());
    fclose(fp);
    free(text);
    return -1;
  }
  std::string version = std::to_string(list->list_version);
  agattr(g, AGRAPH, c("listversion"), c(""));
  agset(g, c("listversion"), c(version.c_str()));
  Agsym_t *uid = agattr(g, AGNODE, c("uid"), c(""));
  Agsym_t *expiry = agattr(g, AGNODE, c("expirydate"), c(""));
  Agsym_t *status = agattr(g, AGNODE, c("status"), c(""));

  // Pre-order, so every parent's node comes before its children's.
  std::vector<std::pair<whitelist_entry *, Agnode_t *>> stack{{list->root.get(), nullptr}};
  while (!stack.empty()) {
    auto [e, parent_node] = stack.back();
    stack.pop_back();
    const std::string name = file_text(e->idtag);
    Agnode_t *n = agnode(g, c(name.c_str()), 1);
    agxset(n, uid, c(uid_of(name).c_str()));
    agxset(n, expiry, c(local_date(e->expiry).c_str()));
    if (const char *w = status_word(e->status)) agxset(n, status, c(w));
    agedge(g, n, parent_node ? parent_node : n, nullptr, 1);
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it)
      stack.emplace_back(it->get(), n);
  }

  bool ok = agwrite(g, fp) == 0;
  agclose(g);
  dot_log_errors();
  ok = fclose(fp) == 0 && ok;
  std::string data = ok && text ? std::string(text, size) : std::string();
  free(text);
  if (!ok || write_file_atomic(path, data, 0644) != 0) {
    LOGERR("error writing %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  list->changed = 0;
  return 0;
}

int whitelist_from_dot(whitelist *list, const std::string &text, int reader) {
  whitelist_clear(list);
  whitelist_init(list);
  dot_graph g;
  int fast = reader == 2 ? 0 : dot_read_fast(text, g);
  if (!fast) {
    if (reader == 1) return -2;
    if (!dot_text_safe(text)) {
      LOGERR("list file nested too deeply or left open");
      return -1;
    }
    if (!dot_read_cgraph(text, g)) return -1;
  }
  if (!g.directed || g.strict) {
    LOGERR("list file is not a plain directed graph");
    return -1;
  }
  int32_t version = 0;
  if (!parse_list_version(g.listversion.c_str(), version)) {
    LOGERR("list version unreadable: %.32s", g.listversion.c_str());
    return -1;
  }
  list->list_version = version;
  for (const dot_node &n : g.nodes) {
    const std::string tag = from_file_text(skip_hex_prefix(n.uid.c_str()));
    if (tag.empty() || tag == kRootTag) continue;
    if (n.first_out < 0) continue;
    int64_t exp = parse_local_date(n.expirydate.c_str());
    int32_t st = status_from_word(n.status.c_str());
    const std::string parent = from_file_text(skip_hex_prefix(g.nodes[static_cast<size_t>(n.first_out)].uid.c_str()));
    whitelist_insert(list, tag.c_str(), parent.c_str(), exp, st);
  }
  return 0;
}

int whitelist_load(whitelist *list, const char *serial, const char *file) {
  std::string path = whitelist_path(serial, file);
  if (path.empty()) return -1;
  FILE *fp = fopen(path.c_str(), "re");
  if (!fp) {
    // No list saved yet (a first start) is no error.
    if (errno == ENOENT) LOGINFO("error opening %s", path.c_str());
    else LOGERR("error opening %s", path.c_str());
    return -1;
  }
  std::string text;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;) text.append(buf, n);
  bool read_ok = !ferror(fp);
  fclose(fp);
  if (read_ok && whitelist_from_dot(list, text, 0) == 0) return 0;
  // Whatever makes the file unreadable, it is set aside and the list stays
  // empty; the caller saves a fresh one.
  whitelist_clear(list);
  whitelist_init(list);
  LOGERR("%s error agread", "whitelist_from_dot");
  std::string aside = path + ".bad";
  if (rename(path.c_str(), aside.c_str()) == 0)
    LOGERR("unreadable list %s set aside as %s", path.c_str(), aside.c_str());
  return -1;
}
