// Small helpers that several modules share: text limits, the serial-number
// check that keeps bus data out of file paths, the rule that tells a secret
// setting, 32-bit little-endian fields and directory creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filewriter.h"  // the one writer of files beside other users (platform/filewriter)

// True for a missing or empty text.
inline bool absent(const char *text) { return text == nullptr || *text == '\0'; }

// The text cut to at most max bytes; a missing text gives "".
std::string cut(const char *text, size_t max);

// The code points of a UTF-8 text in out; false when the text is not UTF-8
// (a stray or missing continuation byte, an overlong form, a surrogate or a
// value past U+10FFFF).
bool utf8_decode(std::string_view text, std::vector<uint32_t> &out);

// True for a charging point's serial number: 12 characters of [0-9A-Z].
bool serial_is_valid(std::string_view serial);
inline bool serial_is_valid(const char *serial) {
  return serial != nullptr && serial_is_valid(std::string_view(serial));
}

// The software-update daemon's point-wide warning ("<serial>.warning") after
// an update that failed: a notice about the update, no fault of an outlet.
inline constexpr const char *kUpdateWarning = "opkg upgrade";

// What the value of a secret setting is logged and answered as.
inline constexpr const char *kSecretMask = "********";

// True for a setting or field whose value is a secret: its name holds "pass",
// "secret", "token" or "psk" (any case), or "key" unless it names a public
// key or the path of a key file ("...path", "...file").
bool secret_name(std::string_view name);

// 32-bit unsigned little-endian fields.
void put_le32(unsigned char *out, uint32_t value);
void append_le32(std::string &out, uint32_t value);
uint32_t get_le32(const unsigned char *in);

// Creates every missing directory of path, parents first. 0 when path is a
// directory afterwards, -1 otherwise (errno tells why). For folders no other
// local user can write to; a daemon's own folder is taken with take_dir.
int mkdir_p(const char *path, unsigned mode);
