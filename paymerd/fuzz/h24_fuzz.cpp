// Terminal bytes through the frame reassembler and every answer reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "h24.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    log_init(LOG_OUTPUT_STDERR, "h24_fuzz");
    log_set_level(LOG_LEVEL_EMERG);
    return true;
  }();
  (void)quiet;
  h24::Framer fr;
  // Fed in two pieces, as a split read would bring them.
  std::string in(reinterpret_cast<const char *>(data), size);
  fr.feed(in.substr(0, size / 2));
  std::string f;
  while (fr.next(f)) h24::set_nsm_from_field(f);
  fr.feed(in.substr(size / 2));
  while (fr.next(f)) {
    h24::set_nsm_from_field(f);
    h24::set_trade_number_from_info(f);
    h24::set_preauth_answer_code(f);
    (void)h24::h24_get_field(f, h24::OFF_CODE, 4);
    (void)h24::h24_get_field(f, h24::OFF_LAST_OPN, 6);
    (void)h24::h24_printable(f);
    (void)h24::h24_build_ingenico_msg(h24::KIND_SALE, h24::get_nsm(), h24::get_trade_number() / 100.0);
  }
  return 0;
}
