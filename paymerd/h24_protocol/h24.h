// H24 frames exchanged with the card payment terminal: the request
// builders, the fixed answer positions, the value stores one answer hands to
// the next request, and the reassembly of terminal bytes into frames.
//
// Frame: STX, 4-digit length of what follows (ETX included), body, ETX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace h24 {

inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;
inline constexpr char EOT = 0x04;
inline constexpr char NACK = 0x05;
inline constexpr char ACK = 0x06;
inline constexpr char VT = 0x0b;
inline constexpr char DC4 = 0x14;
inline constexpr char SYN = 0x16;

// Largest frame accepted from the terminal or built here.
inline constexpr size_t kMaxFrame = 1023;

// Request kinds as the senders number them.
enum Kind : int {
  KIND_PREAUTH = 1,
  KIND_SALE = 2,
  KIND_ACK = 3,
  KIND_LAST_OPERATION = 6,
  KIND_REFUSAL_CLOSE = 7,
  KIND_CANCEL = 8,
  KIND_REVERSAL = 10,
};

// Answer positions (offsets from the frame's STX).
inline constexpr size_t OFF_CONTROL = 7;
inline constexpr size_t OFF_SYN_KIND = 8;
inline constexpr size_t OFF_CLASS = 10;
inline constexpr size_t OFF_NSM = 35;
inline constexpr size_t OFF_TRADE = 39;
inline constexpr size_t OFF_SALE_MARK = 42;
inline constexpr size_t OFF_CODE = 44;
inline constexpr size_t OFF_REVERSAL_CODE = 45;
inline constexpr size_t OFF_LAST_KIND = 44;
inline constexpr size_t OFF_OPN = 57;
inline constexpr size_t OFF_LAST_OPN = 62;
inline constexpr size_t OFF_UID = 86;

// ---- answer fields ----

// The width characters at off, cut at the frame's end or at a 0 byte.
std::string h24_get_field(std::string_view frame, size_t off, size_t width);
// The byte at off, or 0 beyond the frame.
char h24_byte(std::string_view frame, size_t off);
// Decimal value of a text up to its first non-digit (0 when none).
int32_t h24_to_int(std::string_view text);

// ---- formatting ----

// Left-pads text with '0' to width (keeps the rightmost width characters).
std::string zero_pad_left(std::string_view text, size_t width);
// "12.34" -> "1234".
std::string drop_decimal_point(std::string_view text);
// n as 6 / 4 zero-padded digits.
std::string h24_int_6digits(int32_t n);
std::string h24_int_4digits(int32_t n);
// Amount in hundredths, 9 digits (12.34 -> 000001234).
std::string h24_format_amount9(double amount);
// Amount in thousandths, 6 digits (12.34 -> 012340).
std::string h24_format_amount6(double amount);
// The 4-digit length field of a body (ETX included).
std::string h24_length_field(size_t body_len);
// The 10-character request reference: digits 0 to 8 from a generator seeded
// with the current second, so two frames of one second repeat it.
std::string h24_random_operation_number();
// "PAY:" and the uid number as 4 digits.
std::string h24_pay_field(int32_t uid);

// True when an amount fits a field: finite, >= 0, at most max.
bool h24_amount_fits(double amount, double max);
inline constexpr double kMaxAmount6 = 999.99;
inline constexpr double kMaxAmount9 = 9999999.99;

// ---- builders ----
// Each returns the whole frame, or "" (logged) when a value does not fit.

std::string h24_build_terminal_information();
// kinds 1 (reference unused), 2 and 10 (reference = operation number).
std::string h24_build_ingenico_msg(int kind, int32_t opn, double amount);
// kinds 3, 6, 7 and 8.
std::string h24_build_msg(int kind);
std::string h24_build_ack();

// ---- value stores ----

int32_t get_nsm();
void set_nsm(int32_t nsm);
// Takes the NSM at offset 35 of an answer.
void set_nsm_from_field(std::string_view frame);
int32_t get_trade_number();
void set_trade_number(int32_t n);
// Takes the 7 characters at offset 39 of the terminal-information answer.
void set_trade_number_from_info(std::string_view frame);
int32_t get_preauth_answer_code();
// Takes the 4 characters at offset 86 of an accepted pre-authorisation.
void set_preauth_answer_code(std::string_view frame);
// The related operation code sent in pre-authorisations and refusal closes.
void set_related_op_code(const std::string &code);
// The last reference sent.
const std::string &get_key();

// ---- reassembly ----

// Collects terminal bytes and hands out whole frames. Bytes before STX, a
// bad length field, a length above kMaxFrame or a frame not ending in ETX
// are skipped, in time linear in the bytes; a run of skipped bytes is
// logged as one line when the next frame comes, when the buffer is
// cleared or when report() is called, never one line per byte.
class Framer {
 public:
  void feed(std::string_view bytes);
  // Takes the next whole frame into out; false when none is complete.
  bool next(std::string &out);
  // Bytes held for a frame not yet complete.
  size_t buffered() const { return buf_.size() - pos_; }
  // Bytes skipped since the last log line.
  size_t skipped() const { return skipped_; }
  // Logs the bytes skipped so far, if any.
  void report();
  // Drops what is held (the connection ended), logging what is skipped.
  void clear();

 private:
  void compact();
  std::string buf_;
  size_t pos_ = 0;       // start of what is not taken yet
  size_t skipped_ = 0;   // bytes skipped since the last log line
};

// Printable form of a frame for the log (control bytes as <XX>).
std::string h24_printable(std::string_view frame);

}  // namespace h24
