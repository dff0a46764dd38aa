// Certificates, requests, checks and texts on OpenSSL 3.
#include "certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "log.h"
#include "util.h"
#include "root.h"
#include "uci_certificates.h"
#include "uci_talvend.h"

namespace {

struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr size_t kMaxChain = 16;

std::string bio_text(BIO *b) {
  char *data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 && data ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Reads a whole file of at most kCertsMaxPem bytes; false when it cannot.
bool slurp(const std::string &path, std::string &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out.size() <= kCertsMaxPem;
}

// Replaced whole through the one writer.
bool write_atomic(const std::string &path, const std::string &data, mode_t mode) {
  return write_file_atomic(path, data, mode) == 0;
}

std::string hex_upper(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The digest of the certificate's signature, or NID_undef.
int signature_digest_nid(X509 *cert) {
  int md = NID_undef, pk = NID_undef;
  if (!OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md, &pk)) return NID_undef;
  return md;
}

bool mkdir_private(const std::string &path) {
  // Parents first; the last part is the issuer's own directory (0700).
  std::string part;
  size_t pos = 1;
  while (pos != std::string::npos) {
    pos = path.find('/', pos);
    part = path.substr(0, pos);
    if (pos != std::string::npos) ++pos;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

X509Ptr read_cert_pem(std::string_view pem) {
  if (pem.empty() || pem.size() > kCertsMaxPem) return nullptr;
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return nullptr;
  X509Ptr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return c;
}

X509Chain read_chain_pem(std::string_view pem) {
  X509Chain chain;
  if (pem.empty() || pem.size() > kCertsMaxPem) return chain;
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return chain;
  while (chain.size() <= kMaxChain) {
    X509 *c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
    if (!c) break;
    chain.emplace_back(c);
  }
  // The end of the text is the only good reason to stop.
  const unsigned long err = ERR_peek_last_error();
  const bool at_end = ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!at_end || chain.size() > kMaxChain) chain.clear();
  return chain;
}

X509Ptr read_cert_file(const std::string &path) {
  std::string text;
  if (!slurp(path, text)) return nullptr;
  return read_cert_pem(text);
}

X509Chain read_chain_file(const std::string &path) {
  std::string text;
  if (!slurp(path, text)) return {};
  return read_chain_pem(text);
}

std::string X509_to_PEM(X509 *cert) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!cert || !b || !PEM_write_bio_X509(b.get(), cert)) return {};
  return bio_text(b.get());
}

std::string X509_REQ_to_PEM(X509_REQ *req) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!req || !b || !PEM_write_bio_X509_REQ(b.get(), req)) return {};
  return bio_text(b.get());
}

int save_cert(X509 *cert, const std::string &path) {
  const std::string pem = X509_to_PEM(cert);
  if (pem.empty() || !write_atomic(path, pem, 0644)) {
    LOGERR("failed to open file for saving cert\n");
    return -1;
  }
  return 0;
}

int save_cert_req(X509_REQ *req, const std::string &path) {
  const std::string pem = X509_REQ_to_PEM(req);
  if (pem.empty() || !write_atomic(path, pem, 0644)) {
    LOGERR("failed to open file for saving csr\n");
    return -1;
  }
  return 0;
}

int save_chain_from_stack(const X509Chain &chain, const std::string &path) {
  std::string pem;
  for (const X509Ptr &c : chain) {
    const std::string one = X509_to_PEM(c.get());
    if (one.empty()) {
      pem.clear();
      break;
    }
    pem += one;
  }
  if (pem.empty() || !write_atomic(path, pem, 0644)) {
    LOGERR("failed to open file for saving cert\n");
    return -1;
  }
  return 0;
}

std::string key_passphrase(const std::string &phrase_file, const std::string &key_file) {
  std::string fallback = uci_talvend_internal_ssl_key_passphrase_get();
  std::ifstream in(station::path(phrase_file));
  std::string line;
  if (!in || !std::getline(in, line)) {
    LOGERR("failed to open the passphrase key file");
    return fallback;
  }
  if (line.size() > 30) line.resize(30);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  LOGINFO("passphrase read");
  if (line.empty()) return fallback;
  FILE *f = std::fopen(station::path(key_file).c_str(), "r");
  if (!f) return fallback;
  PkeyPtr k(PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char *>(line.c_str())));
  std::fclose(f);
  ERR_clear_error();
  return k ? line : fallback;
}

namespace {

PkeyPtr read_key(const std::string &key_file, const std::string &phrase) {
  FILE *f = std::fopen(station::path(key_file).c_str(), "r");
  if (!f) return nullptr;
  PkeyPtr k(PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char *>(phrase.c_str())));
  std::fclose(f);
  ERR_clear_error();
  return k;
}

}  // namespace

X509ReqPtr generate_cert_req(const std::string &dir) {
  const std::string key_file = dir + "/private.key";
  const std::string phrase = key_passphrase(dir + "/passphrase.txt", key_file);
  LOGINFO("try to read key at: %s", key_file.c_str());
  if (::access(station::path(key_file).c_str(), R_OK) != 0) {
    LOGERR("failed to open the private key file\n");
    return nullptr;
  }
  PkeyPtr key = read_key(key_file, phrase);
  if (!key) {
    LOGERR("failed to read the private key file\n");
    return nullptr;
  }
  X509ReqPtr req(X509_REQ_new());
  if (!req) {
    LOGERR("failed to create a new X509 REQ\n");
    return nullptr;
  }
  X509_NAME *name = X509_REQ_get_subject_name(req.get());
  const std::string c = uci_talvend_internal_secc_leaf_subject_country_get();
  const std::string o = uci_talvend_internal_secc_leaf_subject_organization_get();
  const std::string cn = uci_talvend_internal_secc_leaf_subject_commonname_get();
  const std::pair<const char *, const std::string *> entries[] = {
      {"C", &c}, {"O", &o}, {"CN", &cn}, {"DC", nullptr}};
  for (const auto &[field, value] : entries) {
    const std::string v = value ? *value : std::string("CPO");
    if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(v.c_str()),
                                    -1, -1, 0)) {
      ERR_clear_error();
      LOGERR("failed to add %s to the request\n", field);
      return nullptr;
    }
  }
  if (!X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) || !X509_REQ_set_pubkey(req.get(), key.get())) {
    LOGERR("failed to set pub key\n");
    return nullptr;
  }
  LOGINFO("try to generate sing REQ");
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    ERR_clear_error();
    LOGERR("failed to sign the certificate\n");
    return nullptr;
  }
  return req;
}

int generate_cert_req_pem(std::string &out, const std::string &dir) {
  out.clear();
  X509ReqPtr req = generate_cert_req(dir);
  if (!req) {
    LOGERR("failed to generate cert req\n");
    return -1;
  }
  out = X509_REQ_to_PEM(req.get());
  if (out.empty()) return -1;
  if (save_cert_req(req.get(), station::path(dir + "/generated_request.csr")) != 0)
    LOGERR("failed to save generated cert request\n");
  return 0;
}

std::string certs_ocpp_csr() {
  std::string pem;
  generate_cert_req_pem(pem, kCertsOcppDir);
  return pem;
}

int verify_validity(X509 *cert) {
  if (!cert) return 0;
  const int before = X509_cmp_current_time(X509_get0_notBefore(cert));
  LOGINFO("not before result: %d", before);
  if (before == 0) return 0;
  if (before > 0) return 2;
  const int after = X509_cmp_current_time(X509_get0_notAfter(cert));
  LOGINFO("not after result: %d", after);
  if (after == 0) return 0;
  return after < 0 ? 3 : 1;
}

int verify_signature(X509 *cert, X509 *issuer) {
  if (!cert || !issuer) return -1;
  EVP_PKEY *key = X509_get0_pubkey(issuer);
  const int r = key ? X509_verify(cert, key) : -1;
  ERR_clear_error();
  LOGINFO("verify result: %d", r);
  if (r != 1) return -1;
  LOGINFO("Certificate verified correctly\n");
  return 0;
}

int verify_certificate(X509 *leaf, const X509Chain &intermediates, const std::vector<X509 *> &roots,
                       int purpose) {
  if (!leaf || roots.empty()) return -1;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!store || !ctx || !untrusted) return -1;
  for (X509 *r : roots)
    if (r) X509_STORE_add_cert(store.get(), r);
  for (const X509Ptr &c : intermediates)
    if (c) sk_X509_push(untrusted.get(), c.get());
  int ok = X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get());
  if (ok == 1 && purpose != 0) ok = X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  if (ok == 1) ok = X509_verify_cert(ctx.get());
  if (ok != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    LOGERR("Certificate verification failed: %s", X509_verify_cert_error_string(err));
    ERR_clear_error();
    return -1;
  }
  LOGINFO("Certificate chain verified correctly");
  return 0;
}

int verify_certificate_chain_from_stack(const X509Chain &chain, X509 *root, const std::vector<X509 *> *roots) {
  LOGINFO("verify_certificate_chain_from_stack");
  if (chain.empty() || !chain.front()) return -1;
  X509Chain rest;
  for (size_t i = 1; i < chain.size(); ++i) {
    X509_up_ref(chain[i].get());
    rest.emplace_back(chain[i].get());
  }
  if (root) {
    LOGINFO("verify against rootCA");
    return verify_certificate(chain.front().get(), rest, {root}, 0);
  }
  if (roots && !roots->empty()) {
    LOGINFO("verify against stack of RootCAs");
    if (verify_certificate(chain.front().get(), rest, *roots, 0) == 0) {
      LOGINFO("Found a root that verifies chain");
      return 0;
    }
    LOGERR("Not rootCA found for verifying certificate chain");
  }
  return -1;
}

bool certificate_matches_key(X509 *cert, const std::string &key_file, const std::string &phrase) {
  PkeyPtr key = read_key(key_file, phrase);
  const bool ok = cert && key && X509_check_private_key(cert, key.get()) == 1;
  ERR_clear_error();
  return ok;
}

int generate_digest(std::string_view data, std::string &hex, const char *name, unsigned &len) {
  const EVP_MD *md = name ? EVP_get_digestbyname(name) : nullptr;
  if (!md) {
    LOGERR("Unknown message digest %s\n", name ? name : "");
    return -1;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &n, md, nullptr)) return -1;
  hex = hex_upper(out, n);
  len = n;
  return 0;
}

int convert_ASN1TIME(const ASN1_TIME *t, std::string &out) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!t || !b || ASN1_TIME_print(b.get(), t) <= 0) {
    ERR_clear_error();
    LOGERR("ASN1_TIME_print failed or wrote no data.\n");
    return 1;
  }
  out = bio_text(b.get());
  if (out.empty()) {
    LOGERR("BIO_gets call failed to transfer contents to buf");
    return 1;
  }
  if (out.size() > 127) out.resize(127);
  return 0;
}

std::string certificate_get_serialnumber(const ASN1_INTEGER *serial) {
  if (!serial) return {};
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
  if (!bn) return {};
  const int n = BN_num_bytes(bn.get());
  if (n > 20) return {};
  unsigned char bytes[20];
  BN_bn2bin(bn.get(), bytes);
  std::string text = n == 0 ? std::string("00") : hex_upper(bytes, static_cast<size_t>(n));
  LOGINFO("serial number: %s", text.c_str());
  return text;
}

std::string certificate_hash_algorithm(X509 *cert) {
  switch (cert ? signature_digest_nid(cert) : NID_undef) {
    case NID_sha1: return "sha1";
    case NID_sha256: return "sha256";
    case NID_sha384: return "sha384";
    case NID_sha512: return "sha512";
    case NID_sha224: return "sha224";
    default: return "Not_found";
  }
}

std::string issuer_oneline(X509 *cert) {
  char *s = cert ? X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0) : nullptr;
  std::string out = s ? s : "";
  OPENSSL_free(s);
  return out;
}

std::string issuer_dir_name(X509 *cert) {
  std::string name = issuer_oneline(cert);
  if (name.empty() || name.size() > 200) return {};
  for (char &c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool keep = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                      std::string_view("=_.,*@+:'()-").find(c) != std::string_view::npos;
    if (!keep) c = '_';
  }
  // A name of dots alone would climb; a one-line name always starts with '/'.
  if (name.find_first_not_of('.') == std::string::npos) return {};
  return name;
}

int certificate_hash_data(X509 *cert, X509 *issuer, CertificateHashData &out) {
  if (!cert) return -1;
  if (!issuer) {
    if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)) != 0) return -1;
    issuer = cert;
  }
  const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(issuer);
  const X509_NAME *name = X509_get_issuer_name(cert);
  const unsigned char *der = nullptr;
  size_t der_len = 0;
  if (!bits || !X509_NAME_get0_der(name, &der, &der_len)) return -1;
  const int md = signature_digest_nid(cert);
  const char *alg = md == NID_sha384 ? "sha384" : md == NID_sha512 ? "sha512" : "sha256";
  CertificateHashData h;
  unsigned len = 0;
  if (generate_digest(std::string_view(reinterpret_cast<const char *>(der), der_len), h.issuerNameHash, alg, len) ||
      generate_digest(std::string_view(reinterpret_cast<const char *>(bits->data), static_cast<size_t>(bits->length)),
                      h.issuerKeyHash, alg, len))
    return -1;
  h.hashAlgorithm = md == NID_sha384 ? "SHA384" : md == NID_sha512 ? "SHA512" : "SHA256";
  h.serialNumber = certificate_get_serialnumber(X509_get0_serialNumber(cert));
  if (h.serialNumber.empty()) return -1;
  out = std::move(h);
  return 0;
}

int certificate_file_hash_data(const std::string &path, const std::vector<std::string> &issuer_files,
                               CertificateHashData &out) {
  X509Chain chain = read_chain_file(path);
  if (chain.empty()) return -1;
  X509 *cert = chain.front().get();
  const X509_NAME *want = X509_get_issuer_name(cert);
  auto pick = [&](const X509Chain &from, size_t first) -> X509 * {
    for (size_t i = first; i < from.size(); ++i)
      if (X509_NAME_cmp(X509_get_subject_name(from[i].get()), want) == 0 &&
          verify_signature(cert, from[i].get()) == 0)
        return from[i].get();
    return nullptr;
  };
  if (X509 *issuer = pick(chain, 1)) return certificate_hash_data(cert, issuer, out);
  if (X509_NAME_cmp(want, X509_get_subject_name(cert)) == 0) return certificate_hash_data(cert, nullptr, out);
  for (const std::string &f : issuer_files) {
    X509Chain others = read_chain_file(f);
    if (X509 *issuer = pick(others, 0)) return certificate_hash_data(cert, issuer, out);
  }
  return -1;
}

bool certificate_type_is_valid(std::string_view type) {
  if (type.empty() || type.size() > 64) return false;
  for (char c : type)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

namespace {

// Writes the file(s) and adds the description of `desc` to the slot.
std::string store(X509 *desc, const X509Chain *chain, const std::string &type, int slot, const std::string &dir) {
  if (!desc || !certificate_type_is_valid(type)) {
    LOGERR("bad certificate type: %s", type.c_str());
    return {};
  }
  const std::string issuer = issuer_dir_name(desc);
  const std::string serial = certificate_get_serialnumber(X509_get0_serialNumber(desc));
  if (issuer.empty() || serial.empty()) {
    LOGERR("certificate without a usable issuer or serial number");
    return {};
  }
  LOGINFO("subject_name path gen: %s", issuer.c_str());
  const std::string issuer_dir = dir + "/" + issuer;
  if (!mkdir_private(station::path(issuer_dir))) {
    LOGERR("cannot create directory %s: %s", issuer_dir.c_str(), std::strerror(errno));
    return {};
  }
  LOGINFO("created directory %s successfully! \n", issuer_dir.c_str());
  const std::string path = issuer_dir + "/" + type + "_" + serial + ".pem";
  int r = 0;
  if (chain) {
    LOGINFO("save signed cert stack at path: %s", path.c_str());
    r = save_chain_from_stack(*chain, station::path(path));
  } else {
    LOGINFO("save signed cert at path: %s", path.c_str());
    r = save_cert(desc, station::path(path));
  }
  if (r != 0) return {};
  std::string not_after, not_before;
  convert_ASN1TIME(X509_get0_notAfter(desc), not_after);
  convert_ASN1TIME(X509_get0_notBefore(desc), not_before);
  std::string pubkey;
  {
    BioPtr b(BIO_new(BIO_s_mem()));
    EVP_PKEY *k = X509_get0_pubkey(desc);
    if (b && k && PEM_write_bio_PUBKEY(b.get(), k)) pubkey = bio_text(b.get());
    else LOGERR("Error getting public key from certificate");
    ERR_clear_error();
  }
  const std::string props[] = {
      "certType: " + type,
      "certPATH: " + path,
      "not_after: " + not_after,
      "not_before: " + not_before,
      "Hash_algorithm: " + certificate_hash_algorithm(desc),
      "issuerName: " + issuer_oneline(desc),
      "pubKey: " + pubkey,
  };
  for (const std::string &p : props) uci_certificates_Cert_property_add(slot, p);
  return path;
}

}  // namespace

std::string save_certificate(X509 *cert, const std::string &type, int slot, const std::string &dir) {
  return store(cert, nullptr, type, slot, dir);
}

std::string save_certificate_stack(const X509Chain &chain, const std::string &type, int slot,
                                   const std::string &dir) {
  LOGINFO("save_certificate_stack");
  if (chain.empty()) return {};
  for (size_t i = 0; i < chain.size(); ++i) LOGINFO("find cert pos: %d", static_cast<int>(i));
  return store(chain.back().get(), &chain, type, slot, dir);
}

std::string save_certificate_leaf_chain(const X509Chain &chain, const std::string &type, int slot,
                                        const std::string &dir) {
  if (chain.empty()) return {};
  return store(chain.front().get(), &chain, type, slot, dir);
}

std::vector<std::string> installed_certificate_paths(const std::string &type) {
  std::vector<std::string> paths;
  for (int slot = 0; slot < kCertSlots; ++slot) {
    if (uci_certificates_entry(slot).empty() || uci_certificates_property(slot, "certType") != type) continue;
    const std::string path = uci_certificates_property(slot, "certPATH");
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

X509Chain installed_certificates(const std::string &type) {
  X509Chain all;
  for (const std::string &path : installed_certificate_paths(type))
    for (X509Ptr &c : read_chain_file(station::path(path))) all.push_back(std::move(c));
  return all;
}
