// Certificates from the central system: PEM chains and everything read
// from them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "certs.h"
#include "log.h"

// Feeds arbitrary bytes through the PEM chain reader, then runs the text, validity and hash-data
// functions on each parsed certificate, and finally path validation with the chain's own last
// certificate as root.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    log_init(LOG_OUTPUT_STDERR, "certs_fuzz");
    log_set_level(LOG_LEVEL_EMERG);
    return true;
  }();
  (void)quiet;
  X509Chain chain = read_chain_pem(std::string_view(reinterpret_cast<const char *>(data), size));
  for (const X509Ptr &c : chain) {
    certificate_get_serialnumber(X509_get0_serialNumber(c.get()));
    issuer_dir_name(c.get());
    certificate_hash_algorithm(c.get());
    verify_validity(c.get());
    std::string t;
    convert_ASN1TIME(X509_get0_notAfter(c.get()), t);
    CertificateHashData h;
    // A lone certificate is passed without an issuer, which takes the self-issued path instead.
    certificate_hash_data(c.get(), chain.size() > 1 ? chain.back().get() : nullptr, h);
  }
  if (!chain.empty()) verify_certificate_chain_from_stack(chain, chain.back().get(), nullptr);
  return 0;
}
