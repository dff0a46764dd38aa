#include "hwutil.h"

#include <cstring>

#include "korvanta.h"
#include "log.h"

namespace {

// The leading fields of a serial number: the family digit, the model
// character and the two-digit hexadecimal variant (-1 when it is not there).
struct serial_fields {
  int family = -1;
  char model = 0;
  int variant = -1;
};

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False when not even the family digit and the model character are there.
bool read_serial(const char *sn, serial_fields &f) {
  if (!sn || sn[0] < '0' || sn[0] > '9') return false;
  if (sn[1] == '\0' || sn[1] == ' ' || sn[1] == '\t' || sn[1] == '\n') return false;
  f.family = sn[0] - '0';
  f.model = sn[1];
  int h1 = hexval(sn[2]);
  if (h1 >= 0) {
    int h2 = sn[2] != '\0' ? hexval(sn[3]) : -1;
    f.variant = h2 >= 0 ? h1 * 16 + h2 : h1;
  }
  return true;
}

// Models whose phases and current come from the variant.
bool variant_model(char m) { return m != 0 && std::strchr("WVK89ZSRUNTQYXLP", m) != nullptr; }

// Characters 7 and 11-12 (counting from 1) of the factory code.
char factory_char7(const std::string &fc) { return fc.size() >= 7 ? fc[6] : '\0'; }
std::string factory_chars11_12(const std::string &fc) { return fc.size() >= 12 ? fc.substr(10, 2) : ""; }

}  // namespace

int serialnumber2phases(const char *serial) {
  serial_fields f;
  if (!read_serial(serial, f)) {
    LOGWARN("%s error", __func__);
    return -1;
  }
  if (f.family != 7) return -1;
  if (variant_model(f.model)) {
    if (f.variant == 0 || f.variant == 1) return 1;
    if (f.variant == 2 || f.variant == 3) return 3;
    return -1;
  }
  if (std::strchr("FEDBCA", f.model)) return 3;
  if (f.model == 'J' || f.model == 'H') {
    std::string fc = uci_korvanta_factory_code_get();
    std::string code = factory_chars11_12(fc);
    if (code == "N4" || code == "N7") return 1;
    if (code == "N3") return 3;
    return factory_char7(fc) == '1' ? 1 : 3;
  }
  return -1;
}

int serialnumber2maxcurrent(const char *serial, const char *) {
  serial_fields f;
  if (!read_serial(serial, f)) {
    LOGWARN("%s error", __func__);
    return -1;
  }
  if (f.family != 7) return -1;
  if (variant_model(f.model)) {
    switch (f.variant) {
      case 0: return 16;
      case 1: return 32;
      case 2: return 16;
      case 3: return 32;
      default: return -1;
    }
  }
  if (std::strchr("FEDC", f.model)) return 80;
  if (f.model == 'B') return 580;
  if (f.model == 'A') return 275;
  if (f.model == 'J' || f.model == 'H') {
    std::string code = factory_chars11_12(uci_korvanta_factory_code_get());
    if (code == "N4" || code == "N7") return 10;
    if (code == "N3") return 16;
    return 32;
  }
  return 0;
}

void timespec_diff(const struct timespec *start, const struct timespec *end, struct timespec *out) {
  if (end->tv_nsec < start->tv_nsec) {
    out->tv_sec = end->tv_sec - 1 - start->tv_sec;
    out->tv_nsec = 1000000000L + end->tv_nsec - start->tv_nsec;
  } else {
    out->tv_sec = end->tv_sec - start->tv_sec;
    out->tv_nsec = end->tv_nsec - start->tv_nsec;
  }
}

int64_t timespec_to_ms(const struct timespec *ts) {
  return static_cast<int64_t>(ts->tv_sec) * 1000 + ts->tv_nsec / 1000000;
}

int ucix_list_contains(const std::vector<std::string> *list, const char *text) {
  if (!list || !text) return 0;
  size_t n = std::strlen(text);
  for (const std::string &e : *list)
    if (e.size() <= n && std::memcmp(text, e.data(), e.size()) == 0) return 1;
  return 0;
}
