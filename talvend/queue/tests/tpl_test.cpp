// Frame codec: the exact image, what a reader accepts and rejects, and
// reading one image off a descriptor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kvspool.h"
#include "tpl.h"

using namespace talvend;

namespace {

using strings = std::vector<std::optional<std::string>>;

void put32(std::string &out, uint32_t v, bool big) {
  for (int i = 0; i < 4; i++) {
    int shift = big ? (3 - i) * 8 : i * 8;
    out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

// An image written by hand: flags, type string, the strings of the elements
// (key, value, key, ...), and a correction of the total length field.
std::string image(unsigned flags, const std::string &type, const strings &s, int len_delta = 0) {
  bool big = flags & 1, plus_one = flags & 2;
  std::string body = type;
  body.push_back('\0');
  put32(body, static_cast<uint32_t>(s.size() / 2), big);
  for (const auto &x : s) {
    if (!x) {
      put32(body, 0, big);
      continue;
    }
    put32(body, static_cast<uint32_t>(x->size() + (plus_one ? 1 : 0)), big);
    body += *x;
  }
  std::string img = "tpl";
  img.push_back(static_cast<char>(flags));
  put32(img, static_cast<uint32_t>(8 + body.size() + len_delta), big);
  return img + body;
}

strings decode(const std::string &img, int *rc) {
  std::optional<std::string> k, v;
  auto tn = tpl_create_map("A(ss)", &k, &v);
  strings out;
  *rc = tpl_load(*tn, img.data(), img.size());
  while (*rc == 0 && tpl_unpack(*tn, 1) == 1) {
    out.push_back(k);
    out.push_back(v);
  }
  return out;
}

}  // namespace

TEST(Tpl, HeartbeatImageIsExact) {
  const unsigned char golden[] = {
      't', 'p', 'l', 0x02, 0x2A, 0, 0, 0, 'A', '(', 's', 's', ')', 0, 0x01, 0, 0, 0,
      0x07, 0, 0, 0, 'a', 'c', 't', 'i', 'o', 'n',
      0x0B, 0, 0, 0, '/', 'H', 'e', 'a', 'r', 't', 'b', 'e', 'a', 't'};
  std::string want(reinterpret_cast<const char *>(golden), sizeof golden);
  ASSERT_EQ(want.size(), 42u);

  kv_set set;
  kv_add(set, "action", "/Heartbeat");
  std::string frame;
  ASSERT_EQ(kv_set_encode(set, frame), 0);
  EXPECT_EQ(frame, want);

  kv_set back;
  ASSERT_EQ(kv_set_decode(back, want), 0);
  ASSERT_NE(kv_set_find(back, "action"), nullptr);
  EXPECT_EQ(kv_set_find(back, "action")->value, "/Heartbeat");
}

TEST(Tpl, EncodingEdges) {
  // No pairs: N = 0, length 18.
  kv_set empty;
  std::string frame;
  ASSERT_EQ(kv_set_encode(empty, frame), 0);
  EXPECT_EQ(frame.size(), 18u);
  EXPECT_EQ(frame, image(2, "A(ss)", {}));

  // An empty value has a length field of 1 and comes back empty, not missing.
  std::optional<std::string> k = "info", v = "";
  auto tn = tpl_create_map("A(ss)", &k, &v);
  tpl_pack(*tn, 1);
  k = "x";
  v.reset();
  tpl_pack(*tn, 1);
  ASSERT_EQ(tpl_dump(*tn, frame), 0);
  EXPECT_EQ(frame, image(2, "A(ss)", {"info", "", "x", std::nullopt}));
  EXPECT_EQ(frame.substr(18 + 4 + 4, 4), std::string("\x01\0\0\0", 4));
  int rc;
  strings got = decode(frame, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got, (strings{"info", "", "x", std::nullopt}));

  EXPECT_EQ(tpl_create_map("A(si)", &k, &v), nullptr);
}

TEST(Tpl, LoadAcceptsAndRejects) {
  const strings hb = {"action", "/Heartbeat", "k", "v"};
  struct {
    const char *name;
    std::string img;
    bool ok;
  } cases[] = {
      {"little-endian", image(2, "A(ss)", hb), true},
      {"big-endian", image(3, "A(ss)", hb), true},
      {"older form", image(0, "A(ss)", hb), true},
      {"older form big-endian", image(1, "A(ss)", hb), true},
      {"length one more", image(2, "A(ss)", hb, +1), false},
      {"length one less", image(2, "A(ss)", hb, -1), false},
      {"flags 4", image(4, "A(ss)", hb), false},
      {"type A(sS)", image(2, "A(sS)", hb), false},
      {"type A(si)", image(2, "A(si)", hb), false},
      {"type A(ss", image(2, "A(ss", hb), false},
      {"type A(sx)", image(2, "A(sx)", hb), false},
      {"too short", std::string("tpl\x02\x08\0\0\0", 8), false},
      {"not tpl", "tpx" + image(2, "A(ss)", hb).substr(3), false},
  };
  for (auto &c : cases) {
    int rc;
    strings got = decode(c.img, &rc);
    EXPECT_EQ(rc == 0, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got, hb) << c.name;
    }
  }

  // Walking the data must end exactly at the end of the image.
  std::string img = image(2, "A(ss)", hb);
  std::string extra = img + "z";
  extra[4] = static_cast<char>(extra.size());
  int rc;
  decode(extra, &rc);
  EXPECT_EQ(rc, -1) << "trailing byte";
  std::string cut = img.substr(0, img.size() - 3);
  cut[4] = static_cast<char>(cut.size());
  decode(cut, &rc);
  EXPECT_EQ(rc, -1) << "string beyond the end";
  std::string many = img;
  many[14] = '\x7f';
  many[17] = '\x7f';  // element count far beyond the image
  decode(many, &rc);
  EXPECT_EQ(rc, -1) << "element count";
}

TEST(Tpl, GatherFromDescriptor) {
  std::string img = image(2, "A(ss)", {"action", "/Heartbeat"});
  std::string two = img + img;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], two.data(), two.size()), static_cast<ssize_t>(two.size()));
  ASSERT_EQ(write(p[1], img.data(), 5), 5);
  close(p[1]);
  std::string out;
  EXPECT_EQ(tpl_gather_fd_blocking(p[0], out), 1);
  EXPECT_EQ(out, img);
  EXPECT_EQ(tpl_gather_fd_blocking(p[0], out), 1);
  EXPECT_EQ(out, img);
  EXPECT_EQ(tpl_gather_fd_blocking(p[0], out), 0) << "ends after 5 bytes";
  close(p[0]);

  // Not a tpl image, and a length field far beyond the end of a file.
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::string bad = "xyz" + img.substr(3);
  std::string huge = img;
  huge[4] = huge[5] = huge[6] = '\xf0';
  std::string both = bad + huge;
  ASSERT_EQ(fwrite(both.data(), 1, both.size(), f), both.size());
  fflush(f);
  int fd = fileno(f);
  lseek(fd, 0, SEEK_SET);
  EXPECT_EQ(tpl_gather_fd_blocking(fd, out), -1);
  lseek(fd, static_cast<off_t>(bad.size()), SEEK_SET);
  EXPECT_EQ(tpl_gather_fd_blocking(fd, out), 0);
  EXPECT_TRUE(out.empty());
  fclose(f);
}
