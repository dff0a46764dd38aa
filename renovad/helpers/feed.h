// Texts of the software update that come from outside: the package manager's
// feed file, request fields, download addresses and the package lists that
// opkg prints. Pure functions, so that they can be tested and fuzzed alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace renovad {

// The feed file as written: "src <source> <url>" and the fixed lines.
std::string feed_text(const std::string &source, const std::string &url);

// Feed name and address read back from the feed file (its first 2047 bytes).
// 0, or -1 after logging why ("wrong protocol at opkg.conf", ...).
int feed_parse(std::string_view text, std::string &source, std::string &url);

// The feed address in the first 511 bytes: from the first "http" (else
// "ftp") up to the first "dest", a final line feed and carriage return
// removed. 0, or -1 after logging why.
int feed_path_url(std::string_view text, std::string &url);

// The feed name in the first 511 bytes: the first word after the first
// blank, up to the feed address. 0, or -1 after logging why.
int feed_list_name(std::string_view text, std::string &name);

// A feed address that may go into the feed file: one non-empty line without
// blanks or control characters.
bool feed_url_valid(std::string_view url);

// Exactly three decimal numbers separated by dots ("2.10.3").
bool version_valid(std::string_view v);
// A package index of a version: "<d>.<d>.<d>.Packages".
bool packages_index_valid(std::string_view v);

// A file name that may be joined to a directory: [A-Za-z0-9._-]+, not "."
// or "..".
bool file_name_valid(std::string_view name);
// The last path component of an address or path ("" when it ends in '/').
std::string last_component(std::string_view url);
// Everything before the last '/' ("" when there is none).
std::string directory_part(std::string_view url);
// An image address curl may fetch: http://, https:// or ftp://, and a last
// component that is a valid file name.
bool download_url_valid(std::string_view url);

// One line of an opkg package list split at " - ": name, version and, when
// present, the description (the rest of the line).
std::vector<std::string> split_package_line(std::string_view line);

// Bus status of a system error: ENOENT 4, EACCES 6, ENOTDIR and EINVAL 2,
// anything else 9.
int errno_status(int err);

}  // namespace renovad
