#include "feed.h"

#include <cerrno>
#include <cstdio>

#include "log.h"

namespace renovad {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads "<digits>" at pos; false when there is none.
bool digits(std::string_view s, size_t &pos) {
  size_t start = pos;
  while (pos < s.size() && is_digit(s[pos])) pos++;
  return pos > start;
}

// "<d>.<d>.<d>" from the start; pos is left after it.
bool three_numbers(std::string_view v, size_t &pos) {
  pos = 0;
  for (int i = 0; i < 3; i++) {
    if (i > 0) {
      if (pos >= v.size() || v[pos] != '.') return false;
      pos++;
    }
    if (!digits(v, pos)) return false;
  }
  return true;
}

// Position of the feed address: the first "http", else the first "ftp".
size_t find_protocol(std::string_view text) {
  size_t p = text.find("http");
  if (p == std::string_view::npos) p = text.find("ftp");
  return p;
}

}  // namespace

std::string feed_text(const std::string &source, const std::string &url) {
  std::string t = "src " + source + " " + url + "\ndest root /\ndest ram /tmp\noption overlay_root /overlay\n";
  if (t.size() > 2047) t.resize(2047);
  return t;
}

int feed_parse(std::string_view text, std::string &source, std::string &url) {
  text = text.substr(0, 2047);
  size_t proto = find_protocol(text);
  if (proto == std::string_view::npos) {
    LOGWARN("wrong protocol at opkg.conf");
    return -1;
  }
  LOGDEBUG("protocol %.*s", static_cast<int>(text.size() - proto), text.data() + proto);
  size_t src = text.find("src");
  // The name runs from 4 characters after "src" to the blank before the
  // address: an address before "src" or right after it has no name.
  if (src == std::string_view::npos || src + 4 >= proto) {
    LOGWARN("wrong src at opkg.conf");
    return -1;
  }
  size_t lf = text.find('\n', proto);
  if (lf == std::string_view::npos) {
    LOGWARN("wrong linefeed at opkg.conf");
    return -1;
  }
  source.assign(text.substr(src + 4, proto - 1 - (src + 4)));
  LOGINFO("source %s", source.c_str());
  url.assign(text.substr(proto, lf - proto));
  LOGINFO("url %s", url.c_str());
  return 0;
}

int feed_path_url(std::string_view text, std::string &url) {
  text = text.substr(0, 511);
  size_t proto = find_protocol(text);
  if (proto == std::string_view::npos) {
    LOGERR("wrong protocol at opkg.conf");
    return -1;
  }
  size_t dest = text.find("dest", proto);
  if (dest == std::string_view::npos) {
    LOGERR("wrong dest at opkg.conf");
    return -1;
  }
  std::string_view u = text.substr(proto, dest - proto);
  if (!u.empty() && u.back() == '\n') u.remove_suffix(1);
  if (!u.empty() && u.back() == '\r') u.remove_suffix(1);
  url.assign(u);
  LOGINFO("url %s", url.c_str());
  return 0;
}

int feed_list_name(std::string_view text, std::string &name) {
  text = text.substr(0, 511);
  size_t proto = find_protocol(text);
  if (proto == std::string_view::npos) {
    LOGERR("wrong protocol at opkg.conf");
    return -1;
  }
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank >= proto) {
    LOGERR("wrong src at opkg.conf");
    return -1;
  }
  std::string_view n = text.substr(blank + 1, proto - blank - 1);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  name.assign(n);
  LOGINFO("list %s", name.c_str());
  return 0;
}

bool feed_url_valid(std::string_view url) {
  if (url.empty()) return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) return false;
  }
  return true;
}

bool version_valid(std::string_view v) {
  size_t pos = 0;
  return three_numbers(v, pos) && pos == v.size();
}

bool packages_index_valid(std::string_view v) {
  size_t pos = 0;
  return three_numbers(v, pos) && v.substr(pos) == ".Packages";
}

bool file_name_valid(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string last_component(std::string_view url) {
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string directory_part(std::string_view url) {
  size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(url.substr(0, slash));
}

bool download_url_valid(std::string_view url) {
  size_t scheme;
  if (url.starts_with("http://"))
    scheme = 7;
  else if (url.starts_with("https://"))
    scheme = 8;
  else if (url.starts_with("ftp://"))
    scheme = 6;
  else
    return false;
  if (!feed_url_valid(url)) return false;
  size_t slash = url.rfind('/');
  if (slash < scheme) return false;  // no path: the host is no file name
  return file_name_valid(url.substr(slash + 1));
}

std::vector<std::string> split_package_line(std::string_view line) {
  std::vector<std::string> parts;
  for (int i = 0; i < 2; i++) {
    size_t sep = line.find(" - ");
    if (sep == std::string_view::npos) break;
    parts.emplace_back(line.substr(0, sep));
    line.remove_prefix(sep + 3);
  }
  parts.emplace_back(line);
  return parts;
}

int errno_status(int err) {
  switch (err) {
    case ENOENT:
      return 4;
    case EACCES:
      return 6;
    case ENOTDIR:
    case EINVAL:
      return 2;
    default:
      return 9;
  }
}

}  // namespace renovad
