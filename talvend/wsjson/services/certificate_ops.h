// What the certificate requests of the OCPP security extension and of the
// Plug-and-Charge DataTransfers share: checking and storing a received
// certificate, the hash data of an installed one, deleting one.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "certs.h"

// A text member of a JSON object, or null.
const char *certs_member_text(const rapidjson::Value &o, const char *key);

// A signed certificate chain (leaf first) for the key "<dir>/private.key":
// the leaf must be valid now, verify up to a certificate of the file
// roots_path (system path) with the rest of the chain as intermediates and
// for purpose, and belong to the key. Registered and stored (the whole chain,
// described by the leaf) in dir. The stored system path, or "" (logged,
// nothing kept).
std::string certs_take_signed_chain(const X509Chain &chain, const std::string &type, const std::string &dir,
                                    const std::string &roots_path, int purpose);
// A root certificate valid now, registered and stored alone in dir. The
// stored system path, or "".
std::string certs_take_root(X509 *cert, const std::string &type, const std::string &dir);

// The hash data of the certificate of a slot, from its stored file (issuer
// looked for in that file, the other installed files and the anchors of
// the options). 0 or -1.
int certs_slot_hash_data(int slot, CertificateHashData &out);

// Writes {"hashAlgorithm", "issuerNameHash", "issuerKeyHash", "serialNumber"}.
void certs_write_hash_data(rapidjson::Writer<rapidjson::StringBuffer> &w, const CertificateHashData &h);

// Deletes the installed certificate with this serial number: options that
// name its file are set to "none", the file and the package entry go.
// "Accepted", "NotFound" or "Failed"; path gets the file's system path.
const char *certs_delete(const std::string &serial, std::string &path);

// Run after a certificate is stored or deleted (bus events) and to start
// the daily expiry check; installed by the daemon.
struct certs_hooks {
  void (*installed)(const char *path) = nullptr;
  void (*deleted)(const char *path) = nullptr;
  void (*expiry_check)() = nullptr;
};
const certs_hooks &ws_certificate_hooks();
