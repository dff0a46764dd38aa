// Terminal bytes through the frame reassembler and every answer reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "h24.h"
#include "log.h"

namespace {
// A frame handed out is whole: STX, its length field, ETX at the end.
void check(const std::string &f) {
  if (f.size() < 6 || f[0] != h24::STX || f.back() != h24::ETX || std::stoul(f.substr(1, 4)) + 5 != f.size())
    __builtin_trap();
}

void take(h24::Framer &fr) {
  std::string f;
  while (fr.next(f)) {
    check(f);
    h24::set_nsm_from_field(f);
    h24::set_trade_number_from_info(f);
    h24::set_preauth_answer_code(f);
    (void)h24::h24_get_field(f, h24::OFF_CODE, 4);
    (void)h24::h24_get_field(f, h24::OFF_LAST_OPN, 6);
    (void)h24::h24_printable(f);
    (void)h24::h24_build_ingenico_msg(h24::KIND_SALE, h24::get_nsm(), h24::get_trade_number() / 100.0);
  }
  // what waits for more is never more than the longest frame
  if (fr.buffered() > h24::kMaxFrame + 5) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    log_init(LOG_OUTPUT_STDERR, "h24_fuzz");
    log_set_level(LOG_LEVEL_EMERG);
    return true;
  }();
  (void)quiet;
  h24::Framer fr;
  // Fed in three pieces, as split reads would bring them.
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t a = size / 3, b = 2 * size / 3;
  fr.feed(in.substr(0, a));
  take(fr);
  fr.feed(in.substr(a, b - a));
  take(fr);
  fr.feed(in.substr(b));
  take(fr);
  fr.report();
  fr.clear();
  return 0;
}
