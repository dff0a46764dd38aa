#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

std::string cut(const char *text, size_t max) {
  if (!text) return {};
  return std::string(text, strnlen(text, max));
}

bool utf8_decode(std::string_view text, std::vector<uint32_t> &out) {
  out.clear();
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    if (more == 4 || (more > 0 && more >= text.size() - i)) return false;
    uint32_t cp = more == 0 ? c : c & (0x3Fu >> more);
    for (size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    // overlong forms, surrogates and values past Unicode are no text
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    out.push_back(cp);
    i += more + 1;
  }
  return true;
}

bool serial_is_valid(std::string_view serial) {
  if (serial.size() != 12) return false;
  for (char c : serial)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

bool secret_name(std::string_view name) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&n](std::string_view w) { return n.find(w) != std::string::npos; };
  if (has("pass") || has("secret") || has("token") || has("psk")) return true;
  // a key, but not a public one nor the path of a key file
  return has("key") && !has("public") && !n.ends_with("path") && !n.ends_with("file");
}

void put_le32(unsigned char *out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value & 0xff);
  out[1] = static_cast<unsigned char>((value >> 8) & 0xff);
  out[2] = static_cast<unsigned char>((value >> 16) & 0xff);
  out[3] = static_cast<unsigned char>((value >> 24) & 0xff);
}

void append_le32(std::string &out, uint32_t value) {
  unsigned char b[4];
  put_le32(b, value);
  out.append(reinterpret_cast<const char *>(b), 4);
}

uint32_t get_le32(const unsigned char *in) {
  return uint32_t{in[0]} | (uint32_t{in[1]} << 8) | (uint32_t{in[2]} << 16) |
         (uint32_t{in[3]} << 24);
}

int mkdir_p(const char *path, unsigned mode) {
  if (!path || !*path || strlen(path) >= 1024) {
    errno = EINVAL;
    return -1;
  }
  std::string p = path;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  if (stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    if (stat(prefix.c_str(), &st) != 0) {
      if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return -1;
    } else if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
  }
  if (mkdir(p.c_str(), mode) == 0) return 0;
  if (errno == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return -1;
}
