#include "h24.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

#include "log.h"

namespace h24 {

namespace {

// Daemon-wide stores, touched only from the event loop.
int32_t g_nsm = 0;
int32_t g_trade_number = 0;
int32_t g_uid_number = 0;
std::string g_key;
std::string g_related_op_code = "000";

constexpr const char *kHeader = "01600";
constexpr const char *kTerminalId = "19KorvantaCP";

// "01" "600" class "19KorvantaCP".
std::string begin_body(char cls) {
  std::string b = kHeader;
  b += cls;
  b += kTerminalId;
  return b;
}

std::string frame_of(std::string body) {
  body += ETX;
  std::string f(1, STX);
  f += h24_length_field(body.size());
  f += body;
  return f;
}

std::string next_reference() {
  g_key = h24_random_operation_number();
  return g_key;
}

bool fits_digits(int32_t n, int digits) {
  int32_t max = 1;
  for (int i = 0; i < digits; i++) max *= 10;
  return n >= 0 && n < max;
}

}  // namespace

std::string h24_get_field(std::string_view frame, size_t off, size_t width) {
  if (off >= frame.size()) return {};
  std::string_view f = frame.substr(off, width);
  size_t nul = f.find('\0');
  if (nul != std::string_view::npos) f = f.substr(0, nul);
  return std::string(f);
}

char h24_byte(std::string_view frame, size_t off) { return off < frame.size() ? frame[off] : '\0'; }

int32_t h24_to_int(std::string_view text) {
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

std::string zero_pad_left(std::string_view text, size_t width) {
  if (text.size() >= width) return std::string(text.substr(text.size() - width));
  return std::string(width - text.size(), '0') + std::string(text);
}

std::string drop_decimal_point(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '.') out += c;
  return out;
}

std::string h24_int_6digits(int32_t n) { return zero_pad_left(std::to_string(n), 6); }
std::string h24_int_4digits(int32_t n) { return zero_pad_left(std::to_string(n), 4); }

static std::string hundredths(double amount) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.2f", amount);
  return drop_decimal_point(buf);
}

std::string h24_format_amount9(double amount) { return zero_pad_left(hundredths(amount), 9); }
std::string h24_format_amount6(double amount) { return zero_pad_left(hundredths(amount) + "0", 6); }

std::string h24_length_field(size_t body_len) { return zero_pad_left(std::to_string(body_len), 4); }

std::string h24_random_operation_number() {
  std::minstd_rand gen(static_cast<unsigned>(time(nullptr)));
  std::string r;
  for (int i = 0; i < 10; i++) r += static_cast<char>('0' + gen() % 9);
  return r;
}

std::string h24_pay_field(int32_t uid) { return "PAY:" + h24_int_4digits(uid); }

bool h24_amount_fits(double amount, double max) {
  // Compared in hundredths as they are sent, so 999.994 still fits 999.99.
  return std::isfinite(amount) && amount >= 0 && std::round(amount * 100) <= std::round(max * 100);
}

std::string h24_build_terminal_information() {
  std::string b = begin_body('I');
  b += "T";
  b += "#";
  b += next_reference();
  b += "#";
  b += "M";
  return frame_of(b);
}

std::string h24_build_ingenico_msg(int kind, int32_t opn, double amount) {
  if (kind != KIND_PREAUTH && kind != KIND_SALE && kind != KIND_REVERSAL) {
    printf("Unknown message type\n");
    return {};
  }
  double max = kind == KIND_REVERSAL ? kMaxAmount9 : kMaxAmount6;
  if (!h24_amount_fits(amount, max)) {
    LOGERR("amount %f does not fit the request, nothing sent\n", amount);
    return {};
  }
  if (!fits_digits(g_nsm, 6) || (kind != KIND_PREAUTH && !fits_digits(opn, 6))) {
    LOGERR("NSM %d or operation number %d over 6 digits, nothing sent\n", g_nsm, opn);
    return {};
  }
  std::string b = begin_body('S');
  b += kind == KIND_PREAUTH ? "P" : kind == KIND_SALE ? "K" : "AP";
  b += "#";
  b += next_reference();
  b += "#";
  b += h24_int_6digits(g_nsm);
  b += "#";
  b += kind == KIND_PREAUTH ? g_related_op_code : h24_int_6digits(opn);
  b += "#";
  b += "01";
  b += DC4;
  b += "199";
  b += "#";
  b += kind == KIND_REVERSAL ? std::string("001000") : h24_format_amount6(amount);
  b += "#";
  b += h24_format_amount9(amount);
  b += "#";
  b += "000000";
  b += "#";
  if (kind != KIND_REVERSAL) {
    b += VT;
    b += "m01";
  }
  return frame_of(b);
}

std::string h24_build_ack() {
  std::string b = "01";
  b += ACK;
  b += "0";
  return frame_of(b);
}

std::string h24_build_msg(int kind) {
  switch (kind) {
    case KIND_ACK:
      return h24_build_ack();
    case KIND_LAST_OPERATION: {
      std::string b = begin_body('I');
      b += "C";
      b += "#";
      b += next_reference();
      b += "#";
      b += "0";
      return frame_of(b);
    }
    case KIND_REFUSAL_CLOSE: {
      if (!fits_digits(g_nsm, 6)) {
        LOGERR("NSM %d over 6 digits, nothing sent\n", g_nsm);
        return {};
      }
      std::string b = begin_body('S');
      b += "RC";
      b += "#";
      b += next_reference();
      b += "#";
      b += h24_int_6digits(g_nsm);
      b += "#";
      b += g_related_op_code;
      b += "#";
      b += "00";
      b += VT;
      b += "gTP";
      return frame_of(b);
    }
    case KIND_CANCEL: {
      if (!fits_digits(g_nsm, 6)) {
        LOGERR("NSM %d over 6 digits, nothing sent\n", g_nsm);
        return {};
      }
      std::string b = begin_body('R');
      b += "L";
      b += "#";
      b += next_reference();
      b += "#";
      b += h24_int_6digits(g_nsm);
      return frame_of(b);
    }
    default:
      printf("Unknown message type\n");
      return {};
  }
}

int32_t get_nsm() { return g_nsm; }
void set_nsm(int32_t nsm) { g_nsm = nsm; }
void set_nsm_from_field(std::string_view frame) { g_nsm = h24_to_int(h24_get_field(frame, OFF_NSM, 6)); }

int32_t get_trade_number() { return g_trade_number; }
void set_trade_number(int32_t n) {
  g_trade_number = n;
  LOGINFO("Trade number is: %d\n", n);
}
void set_trade_number_from_info(std::string_view frame) {
  set_trade_number(h24_to_int(h24_get_field(frame, OFF_TRADE, 7)));
}

int32_t get_preauth_answer_code() { return g_uid_number; }
void set_preauth_answer_code(std::string_view frame) {
  g_uid_number = h24_to_int(h24_get_field(frame, OFF_UID, 4));
}

void set_related_op_code(const std::string &code) { g_related_op_code = code; }
const std::string &get_key() { return g_key; }

void Framer::feed(std::string_view bytes) {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) compact();
  buf_.append(bytes);
}

void Framer::compact() {
  buf_.erase(0, pos_);
  pos_ = 0;
}

void Framer::report() {
  if (skipped_ == 0) return;
  LOGWARN("terminal: %zu bytes outside a frame skipped\n", skipped_);
  skipped_ = 0;
}

void Framer::clear() {
  skipped_ += buffered();
  report();
  buf_.clear();
  pos_ = 0;
}

bool Framer::next(std::string &out) {
  for (;;) {
    size_t stx = buf_.find(STX, pos_);
    if (stx == std::string::npos) {
      skipped_ += buf_.size() - pos_;
      buf_.clear();
      pos_ = 0;
      return false;
    }
    skipped_ += stx - pos_;
    pos_ = stx;
    if (buf_.size() - pos_ < 5) {
      compact();
      return false;
    }
    size_t len = 0;
    bool digits = true;
    for (size_t i = 1; i < 5; i++) {
      char c = buf_[pos_ + i];
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    // Not a frame start: skip the STX and look for the next one.
    if (!digits || len == 0 || len > kMaxFrame) {
      skipped_++;
      pos_++;
      continue;
    }
    if (buf_.size() - pos_ < 5 + len) {
      compact();
      return false;
    }
    if (buf_[pos_ + 5 + len - 1] != ETX) {
      skipped_++;
      pos_++;
      continue;
    }
    report();
    out.assign(buf_, pos_, 5 + len);
    pos_ += 5 + len;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return true;
  }
}

std::string h24_printable(std::string_view frame) {
  std::string out;
  for (unsigned char c : frame) {
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      snprintf(b, sizeof b, "<%02X>", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace h24
