// The backend link's certificate library on OpenSSL 3: PEM files, signing
// requests from the charge point's key, validity and chain checks, digests,
// the hash data that names an installed certificate, serial-number and time
// texts, and the certificate store under the certificate directories.
//
// Paths given to the file functions are file-system paths; the directories of
// the store (kCertsOcppDir, kCertsIso15118Dir) are system paths, resolved
// under the root prefix, and the store returns system paths (as the options
// ssl_*_filepath hold them).
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char *kCertsOcppDir = "/etc/ecryptfs/ssl/ocpp";
inline constexpr const char *kCertsIso15118Dir = "/etc/ecryptfs/ssl/iso15118/2";
// A received PEM text longer than this is refused.
inline constexpr size_t kCertsMaxPem = 64 * 1024;

struct X509Free {
  void operator()(X509 *p) const { X509_free(p); }
};
struct X509ReqFree {
  void operator()(X509_REQ *p) const { X509_REQ_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509ReqPtr = std::unique_ptr<X509_REQ, X509ReqFree>;
// A chain: the leaf first, each issuer after the certificate it signed.
using X509Chain = std::vector<X509Ptr>;

// ---- reading ----
// The first certificate of a PEM text; null when there is none.
X509Ptr read_cert_pem(std::string_view pem);
// Every certificate of a PEM text, in order (at most 16); empty when the
// text holds none or a block that does not parse.
X509Chain read_chain_pem(std::string_view pem);
// The same from a file (at most kCertsMaxPem bytes).
X509Ptr read_cert_file(const std::string &path);
X509Chain read_chain_file(const std::string &path);

// ---- writing (atomic, mode 0644) ----
// 0, or -1 with "failed to open file for saving cert\n".
int save_cert(X509 *cert, const std::string &path);
// 0, or -1 with "failed to open file for saving csr\n".
int save_cert_req(X509_REQ *req, const std::string &path);
// Every certificate of the chain in order into one file; as save_cert.
int save_chain_from_stack(const X509Chain &chain, const std::string &path);
// PEM texts; empty on failure.
std::string X509_to_PEM(X509 *cert);
std::string X509_REQ_to_PEM(X509_REQ *req);

// ---- the pass phrase of a private key ----
// The first line of phrase_file (30 characters at most, line end stripped)
// when it opens key_file, else the setting ssl_key_passphrase. Both paths
// are system paths. The phrase is never logged.
std::string key_passphrase(const std::string &phrase_file, const std::string &key_file);

// ---- signing requests ----
// A request with the subject C, O, CN (the talvend options
// secc_leaf_subject_*) and DC "CPO", signed with SHA-256 by the key
// "<dir>/private.key" of the system directory dir; null (logged) on failure.
X509ReqPtr generate_cert_req(const std::string &dir);
// Builds the request, gives its PEM text and saves it as
// "<dir>/generated_request.csr". 0, or -1 (out empty) when none was made.
int generate_cert_req_pem(std::string &out, const std::string &dir);

// The PEM request of the OCPP directory's key (empty on failure): what the
// daily certificate check sends when the certificate runs out.
std::string certs_ocpp_csr();

// ---- checks ----
// 1 valid now, 2 not yet valid, 3 expired; 0 when a time cannot be
// compared (the certificate then counts as not valid).
int verify_validity(X509 *cert);
// 0 when the issuer's public key verifies the certificate's signature, else -1.
int verify_signature(X509 *cert, X509 *issuer);
// Full path validation (times, CA flags, purpose, signatures) of leaf up to
// one of roots, with the certificates of intermediates as untrusted helpers.
// purpose is an X509_PURPOSE_* value, 0 for none. 0 or -1 (logged).
int verify_certificate(X509 *leaf, const X509Chain &intermediates, const std::vector<X509 *> &roots,
                       int purpose);
// A received chain (leaf first) against the root certificate, or when that is
// null the stack of roots: verify_certificate with the rest of the chain as
// intermediates. An empty chain, or neither root nor roots, gives -1.
int verify_certificate_chain_from_stack(const X509Chain &chain, X509 *root, const std::vector<X509 *> *roots);
// True when the private key of the system path key_file (opened with the
// pass phrase) belongs to the certificate.
bool certificate_matches_key(X509 *cert, const std::string &key_file, const std::string &phrase);

// ---- texts ----
// The digest named by its OpenSSL name ("sha256") of data as upper-case hex
// ("%02hhX" per byte) and its length in bytes. 0, or -1 for an unknown name.
int generate_digest(std::string_view data, std::string &hex, const char *name, unsigned &len);
// OpenSSL's printed form ("Dec 14 22:15:00 2026 GMT"). 0, or 1 on failure.
int convert_ASN1TIME(const ASN1_TIME *t, std::string &out);
// "%02X" per byte of the serial number's magnitude; empty when there is none
// or it is longer than 20 bytes.
std::string certificate_get_serialnumber(const ASN1_INTEGER *serial);
// "sha1", "sha256", "sha384", "sha512", "sha224" by the signature's digest;
// any other "Not_found".
std::string certificate_hash_algorithm(X509 *cert);
// The issuer's one-line name with every space and "/" replaced by "_" (and
// any character outside [A-Za-z0-9=_.,*@+:'()-] too); empty when it is
// longer than 200 characters.
std::string issuer_dir_name(X509 *cert);
// The one-line name of the issuer / subject.
std::string issuer_oneline(X509 *cert);

// ---- hash data ----
struct CertificateHashData {
  std::string hashAlgorithm;   // "SHA256", "SHA384" or "SHA512"
  std::string issuerNameHash;  // over the DER issuer name
  std::string issuerKeyHash;   // over the issuer's public-key bits
  std::string serialNumber;
};
// The hash data of cert, with issuer's key (null: cert must be self-issued,
// its own key). SHA-384/512 when the certificate is signed with it, else
// SHA-256. 0, or -1 when no issuer key is at hand.
int certificate_hash_data(X509 *cert, X509 *issuer, CertificateHashData &out);
// The hash data of the first certificate of a stored file (file-system
// path); its issuer is looked for in the rest of the file, then in the
// files of issuer_files. 0 or -1.
int certificate_file_hash_data(const std::string &path, const std::vector<std::string> &issuer_files,
                               CertificateHashData &out);

// ---- the store ----
// True for a certificate type that may name a file: 1 to 64 of [A-Za-z0-9_].
bool certificate_type_is_valid(std::string_view type);
// Stores the certificate as "<dir>/<issuer dir>/<type>_<serial>.pem" (issuer
// directories 0700) and adds its description to slot n of the package
// `certificates`. The stored system path, or empty (logged, nothing added)
// on failure.
std::string save_certificate(X509 *cert, const std::string &type, int slot, const std::string &dir);
// As save_certificate for a chain: the last certificate gives issuer, times,
// algorithm and key, the whole chain is written.
std::string save_certificate_stack(const X509Chain &chain, const std::string &type, int slot,
                                   const std::string &dir);
// As save_certificate_stack, described by the chain's first certificate (the
// leaf a central system signed), named after it.
std::string save_certificate_leaf_chain(const X509Chain &chain, const std::string &type, int slot,
                                        const std::string &dir);
// The stored system paths of the installed certificates of a type (compared
// whole), by slot: the manufacturer roots a
// firmware signer is checked against are those of
// "ManufacturerRootCertificate".
std::vector<std::string> installed_certificate_paths(const std::string &type);
// Every certificate of those files (file-system paths read under the root).
X509Chain installed_certificates(const std::string &type);
