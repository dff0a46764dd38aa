// A signed update's certificate and base64 signature, as the central system
// sent them, checked over a small file: the input is the certificate text,
// a NUL byte, then the signature text.
#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "log.h"
#include "services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int fd = [] {
    log_init(LOG_OUTPUT_STDERR, "signature_fuzz");
    log_set_level(LOG_LEVEL_EMERG);
    FILE *f = tmpfile();
    fputs("firmware image\n", f);
    fflush(f);
    return fileno(f);
  }();
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t cut = text.find('\0');
  std::string pem = text.substr(0, cut);
  std::string sig = cut == std::string::npos ? "" : text.substr(cut + 1);
  lseek(fd, 0, SEEK_SET);
  std::string why;
  firmware_signature_verify(pem, sig, fd, why);
  return 0;
}
