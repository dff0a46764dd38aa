// The "A(ss)" frame codec of the spool.
#include "tpl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "util.h"

namespace talvend {

namespace {

constexpr unsigned flag_big_endian = 1;
constexpr unsigned flag_plus_one = 2;
constexpr std::string_view type_chars = "AS($)BiucsfIUjv#";

// Appends one string in the length+1 form; false when it does not fit.
bool put_string(std::string &out, const std::optional<std::string> &s) {
  if (!s) {
    append_le32(out, 0);
    return true;
  }
  if (s->size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  append_le32(out, static_cast<std::uint32_t>(s->size() + 1));
  out += *s;
  return true;
}

// Reads one read() loop until n bytes are in; returns bytes read (< n at end
// of file) or -1 on an error other than interruption or would-block.
ssize_t read_full(int fd, char *buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      continue;
    } else {
      return -1;
    }
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

std::uint32_t tpl_length_field(const unsigned char *p, unsigned flags) {
  if (flags & flag_big_endian)
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         std::uint32_t{p[0]};
}

std::unique_ptr<tpl_node> tpl_create_map(std::string_view type, std::optional<std::string> *key,
                                         std::optional<std::string> *value) {
  if (type != tpl_type || key == nullptr || value == nullptr) return nullptr;
  auto tn = std::make_unique<tpl_node>();
  tn->key = key;
  tn->value = value;
  return tn;
}

int tpl_pack(tpl_node &tn, int index) {
  if (index != 1) return -1;
  tn.elements.emplace_back(*tn.key, *tn.value);
  return 0;
}

int tpl_dump(const tpl_node &tn, std::string &out) {
  out.clear();
  out.append("tpl", 3);
  out.push_back(static_cast<char>(flag_plus_one));
  append_le32(out, 0);  // total length, filled in below
  out.append(tpl_type);
  out.push_back('\0');
  if (tn.elements.size() > std::numeric_limits<std::uint32_t>::max()) return -1;
  append_le32(out, static_cast<std::uint32_t>(tn.elements.size()));
  for (const auto &[k, v] : tn.elements) {
    if (!put_string(out, k) || !put_string(out, v)) {
      out.clear();
      return -1;
    }
  }
  if (out.size() > tpl_max_image) {
    out.clear();
    return -1;
  }
  std::string len;
  append_le32(len, static_cast<std::uint32_t>(out.size()));
  out.replace(4, 4, len);
  return 0;
}

int tpl_load(tpl_node &tn, const void *image, std::size_t len) {
  tn.elements.clear();
  tn.next = 0;
  const auto *p = static_cast<const unsigned char *>(image);
  if (p == nullptr || len < 9 || std::memcmp(p, "tpl", 3) != 0) return -1;
  unsigned flags = p[3];
  if (flags > 3) return -1;
  if (tpl_length_field(p + 4, flags) != len) return -1;

  // Type string: terminated within the image, known characters, our type.
  const unsigned char *type = p + tpl_header_size;
  const void *nul = std::memchr(type, 0, len - tpl_header_size);
  if (nul == nullptr) return -1;
  std::string_view ts(reinterpret_cast<const char *>(type),
                      static_cast<const unsigned char *>(nul) - type);
  if (ts.find_first_not_of(type_chars) != std::string_view::npos || ts != tpl_type) return -1;

  std::size_t pos = tpl_header_size + ts.size() + 1;
  if (len - pos < 4) return -1;
  std::uint32_t n = tpl_length_field(p + pos, flags);
  pos += 4;
  // Every element takes at least 8 bytes: bound the count before reserving.
  if (n > (len - pos) / 8) return -1;

  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> elements;
  elements.reserve(n);
  auto take = [&](std::optional<std::string> &s) {
    if (len - pos < 4) return false;
    std::uint32_t field = tpl_length_field(p + pos, flags);
    pos += 4;
    std::size_t bytes = field;
    if (flags & flag_plus_one) {
      if (field == 0) {
        s.reset();
        return true;
      }
      bytes = field - 1;
    }
    if (len - pos < bytes) return false;
    s.emplace(reinterpret_cast<const char *>(p + pos), bytes);
    pos += bytes;
    return true;
  };
  for (std::uint32_t i = 0; i < n; i++) {
    std::optional<std::string> k, v;
    if (!take(k) || !take(v)) return -1;
    elements.emplace_back(std::move(k), std::move(v));
  }
  if (pos != len) return -1;
  tn.elements = std::move(elements);
  return 0;
}

int tpl_unpack(tpl_node &tn, int index) {
  if (index != 1 || tn.next >= tn.elements.size()) return 0;
  *tn.key = tn.elements[tn.next].first;
  *tn.value = tn.elements[tn.next].second;
  tn.next++;
  return 1;
}

void tpl_release(std::unique_ptr<tpl_node> &tn) { tn.reset(); }

int tpl_gather_fd_blocking(int fd, std::string &out) {
  out.clear();
  char head[tpl_header_size];
  ssize_t r = read_full(fd, head, sizeof head);
  if (r < 0) {
    std::fprintf(stderr, "tpl_gather_fd_blocking failed: %s\n", std::strerror(errno));
    return -1;
  }
  if (static_cast<std::size_t>(r) < sizeof head) return 0;
  if (std::memcmp(head, "tpl", 3) != 0) {
    std::fprintf(stderr, "tpl_gather_fd_blocking: non-tpl input\n");
    return -1;
  }
  std::uint32_t len =
      tpl_length_field(reinterpret_cast<const unsigned char *>(head + 4),
                       static_cast<unsigned char>(head[3]));
  if (len < sizeof head) return -1;  // a length shorter than its own header
  if (len > tpl_max_image) {
    std::fprintf(stderr, "tpl_gather_fd_blocking: image of %u bytes refused\n", len);
    return -1;
  }
  std::size_t rest = len - sizeof head;
  // On a regular file, a length beyond the end of the file is an incomplete
  // image: say so without making room for it.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && (at > st.st_size || static_cast<std::uint64_t>(st.st_size - at) < rest))
      return 0;
  }
  std::string image;
  image.resize(len);
  std::memcpy(image.data(), head, sizeof head);
  r = read_full(fd, image.data() + sizeof head, rest);
  if (r < 0) {
    std::fprintf(stderr, "tpl_gather_fd_blocking failed: %s\n", std::strerror(errno));
    return -1;
  }
  if (static_cast<std::size_t>(r) < rest) return 0;
  out = std::move(image);
  return 1;
}

}  // namespace talvend
