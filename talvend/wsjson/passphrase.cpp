// The pass phrase of the charge point's private key (the certificate
// library's reader, with the OCPP directory's pass-phrase file).
#include "certs.h"
#include "wsjson.h"

std::string ws_key_passphrase(const std::string &key_path) {
  return key_passphrase(kWsPassphraseFile, key_path);
}
