// Small helpers of the power-meter daemon: time values for the signing
// meter, file writers, hexadecimal texts, event-name splitting and the
// data log of the test mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct wattmeter_data;

// Seconds since the epoch.
int64_t get_unix_timestamp();
// The local time zone's present offset to UTC in minutes.
int16_t get_time_offset_minutes();

// Writes the text to the file (system path) in mode "w" (truncate) or "a"
// (append); a symbolic link at the path is not followed. New files get mode
// 0644. 1, or 0 after "file %s can't be opened".
int write_char_to_file(const char *path, const std::string &text, const char *mode);
int write_char_to_binary_file(const char *path, const std::vector<uint8_t> &bytes);
// Replaces the file whole through the one writer (temporary, rename). 1, or
// 0 after "file %s can't be opened".
int write_file_atomic(const char *path, const std::string &text);

void hexdump(const uint8_t *bytes, size_t len);
void hexdump16(const uint16_t *regs, size_t count);
// Two upper-case hexadecimal digits per byte.
std::string charBuffer2hexString(const uint8_t *bytes, size_t len);
// Pairs of digits to bytes (a digit outside 0-9a-fA-F counts as 0; a last
// lone digit is dropped).
std::vector<uint8_t> hexString2charBuffer(const std::string &text);
int hex_digit_value(char c);
// Removes trailing white space in place.
void trim_spaces(std::string &text);
// "<serial>.<connector>.<event>" -> serial and connector. -1 for names that
// begin with "wattlind" or have no dot; the connector is left unchanged when
// no dot follows it from the fourteenth character on.
int split_event_object_name(const std::string &name, std::string &serial, std::string &connector);
// Appends one line to <root>/root/zefra60_watt_data_log.csv.
void powermeter_csv_log(int slot, const wattmeter_data &d);
// Saturating conversions to 32 bits (values read from packages or meters can
// be anything).
int32_t sat32(int64_t v);
int32_t float_to_i32(double v);
// ms between two wall-clock times.
int64_t elapsed_ms(const struct timespec &start, const struct timespec &end);
struct timespec wall_now();
