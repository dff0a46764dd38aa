// The "A(ss)" frame codec of the spool: an array of (key, value) string pairs.
//
// Image layout: "tpl", flags, 32-bit total length, the type string "A(ss)\0",
// the 32-bit element count, then per element the key and the value, each a
// 32-bit length field and the bytes. Flag bit 0 means the length fields are
// big-endian; flag bit 1 means strings are stored as length+1 (1 = empty,
// 0 = missing). The encoder always writes little-endian with bit 1 set; the
// decoder also reads big-endian images and the older form (length itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvend {

inline constexpr std::string_view tpl_type = "A(ss)";
inline constexpr std::size_t tpl_header_size = 8;
// Largest image written or read (a spooled OCPP message is far smaller): a
// length field above it is refused before anything is allocated.
inline constexpr std::uint32_t tpl_max_image = 16 * 1024 * 1024;

// Encoder/decoder bound to two string variables, key and value.
// A std::nullopt variable packs as a missing string; a missing string
// unpacks as std::nullopt.
struct tpl_node {
  std::optional<std::string> *key = nullptr;
  std::optional<std::string> *value = nullptr;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> elements;
  std::size_t next = 0;  // next element for tpl_unpack
};

// A codec for the type "A(ss)" bound to key and value; none for any other type.
std::unique_ptr<tpl_node> tpl_create_map(std::string_view type, std::optional<std::string> *key,
                                         std::optional<std::string> *value);
// Appends one element with the variables' current strings (index must be 1). 0 or -1.
int tpl_pack(tpl_node &tn, int index);
// Writes the packed elements as one image into out. 0, or -1 when it is
// larger than tpl_max_image.
int tpl_dump(const tpl_node &tn, std::string &out);
// Checks and loads an image; 0, or -1 when the image is rejected.
int tpl_load(tpl_node &tn, const void *image, std::size_t len);
// Sets the variables to the next loaded element: 1, or 0 after the last.
int tpl_unpack(tpl_node &tn, int index);
void tpl_release(std::unique_ptr<tpl_node> &tn);

// Reads one complete image from the descriptor's current position:
// 1 with the image in out, 0 when the input ends before the image is complete,
// -1 on an error. On a regular file the length field is checked against the
// bytes left in the file before anything is allocated.
int tpl_gather_fd_blocking(int fd, std::string &out);

// Reads a 32-bit length field of an image with the given flags byte.
std::uint32_t tpl_length_field(const unsigned char *p, unsigned flags);

}  // namespace talvend
