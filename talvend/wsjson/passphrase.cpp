// The pass phrase of the charge point's private key.
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>

#include "log.h"
#include "root.h"
#include "uci_talvend.h"
#include "wsjson.h"

namespace {

bool opens(const std::string &key_path, const std::string &phrase) {
  FILE *f = std::fopen(station::path(key_path).c_str(), "r");
  if (!f) return false;
  EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char *>(phrase.c_str()));
  std::fclose(f);
  if (!k) return false;
  EVP_PKEY_free(k);
  return true;
}

}  // namespace

std::string ws_key_passphrase(const std::string &key_path) {
  std::string fallback = uci_talvend_internal_ssl_key_passphrase_get();
  std::ifstream in(station::path(kWsPassphraseFile));
  std::string line;
  if (!in || !std::getline(in, line)) {
    LOGERR("failed to open the passphrase key file");
    return fallback;
  }
  if (line.size() > 30) line.resize(30);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  LOGINFO("passphrase read");
  if (!line.empty() && opens(key_path, line)) return line;
  return fallback;
}
