// Fuzz harness: the texts the load manager takes from outside — cron
// expressions and date-times of charging-profile rules (backend link) and
// the stored rule values (configuration file). Nothing may crash or hang;
// a stored value that parses must print back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cronexpr.h"
#include "log.h"
#include "plant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    log_init(LOG_OUTPUT_STDERR, "quelmard_fuzz");
    log_set_level(LOG_LEVEL_EMERG);
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char *>(data), size);

  cron_fields f{};
  const char *err = nullptr;
  cron_parse_expr(text.c_str(), &f, &err);
  if (!err) {
    const time_t t = 1780272000;
    time_t n = cron_next_utc(&f, t);
    time_t p = cron_prev_utc(&f, t);
    if ((n != -1 && n <= t) || (p != -1 && p >= t)) __builtin_trap();
  }

  time_t when = 0;
  quelmard::s2datetime(text.c_str(), &when);

  quelmard::SchRule r;
  if (quelmard::sch_rule_parse(text, r)) {
    quelmard::SchRule again;
    if (!quelmard::sch_rule_parse(quelmard::sch_rule_text(r), again) ||
        quelmard::sch_rule_text(again) != quelmard::sch_rule_text(r))
      __builtin_trap();
  }
  return 0;
}
