/*
 * Builds a throwaway certificate directory under /tmp on the first call of dir() and hands the
 * same path out afterwards. make() fills it by running the openssl tool through openssl() and
 * run(), then a Python script for the dated certificates. Each issuer's certificate and key must
 * be on disk before anything is signed with them, so the order of the steps in make() matters. The
 * directory is removed when the test program exits.
 */
#include "pki.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testing.h"

namespace pki {

namespace {

// The v3_ca section marks roots and the intermediate as issuers, v3_leaf marks what may not issue.
// The CN here gives way to the -subj that every req call passes.
constexpr const char *kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[v3_leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyAgreement
extendedKeyUsage = clientAuth
)";

// Certificates with dates openssl x509 cannot set, signed by the root.
constexpr const char *kDated = R"(
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
d = sys.argv[1]
ca = x509.load_pem_x509_certificate(open(d + "/ca.pem", "rb").read())
ca_key = serialization.load_pem_private_key(open(d + "/ca.key", "rb").read(), None)
now = datetime.datetime.now(datetime.timezone.utc)
for name, nb, na, serial in (("future", now + datetime.timedelta(minutes=5), now + datetime.timedelta(days=5), 0x2001),
                             ("expired", now - datetime.timedelta(days=5), now - datetime.timedelta(days=1), 0x2002)):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(ca.subject).public_key(key.public_key()).serial_number(serial)
            .not_valid_before(nb).not_valid_after(na)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), True)
            .sign(ca_key, hashes.SHA256()))
    open(d + "/" + name + ".pem", "wb").write(cert.public_bytes(serialization.Encoding.PEM))
)";

// Returns void, as do its lambdas, because ASSERT_EQ can only stand in a function without a return
// value.
void make(const std::string &d) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(d + "/openssl.cnf") << kConfig;
  const std::string cnf = d + "/openssl.cnf";
  auto f = [&](const char *n) { return d + "/" + n; };
  // With -nodes the keys stay unencrypted, so the signing steps and the Python script can load
  // them without a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto req = [&](const std::vector<std::string> &extra) {
    std::vector<std::string> a = {"req", "-config", cnf};
    a.insert(a.end(), ec.begin(), ec.end());
    a.insert(a.end(), extra.begin(), extra.end());
    ASSERT_EQ(openssl(a), 0);
  };
  // ca is a base name and the other names are whole file names: "inter" stands for inter.pem and
  // inter.key.
  auto sign = [&](const char *csr, const char *ca, const char *serial, const char *ext, const char *md,
                  const char *out) {
    const std::string base = d + "/" + ca;
    ASSERT_EQ(openssl({"x509", "-req", "-in", f(csr), "-CA", base + ".pem", "-CAkey", base + ".key",
                       "-set_serial", serial, "-days", "20", "-extfile", cnf, "-extensions", ext, md, "-out",
                       f(out)}),
              0);
  };
  req({"-x509", "-extensions", "v3_ca", "-keyout", f("ca.key"), "-out", f("ca.pem"), "-days", "30", "-sha256",
       "-set_serial", "0x01A2", "-subj", "/C=ES/O=Some CA/CN=Root 1"});
  req({"-keyout", f("inter.key"), "-out", f("inter.csr"), "-subj", "/C=ES/O=Some CA/CN=Sub 1"});
  sign("inter.csr", "ca", "0x1001", "v3_ca", "-sha256", "inter.pem");
  req({"-keyout", f("leaf.key"), "-out", f("leaf.csr"), "-subj", "/C=ES/O=Vesk/CN=leaf"});
  sign("leaf.csr", "inter", "0x1002", "v3_leaf", "-sha384", "leaf.pem");
  // The issuer here is the leaf, which has CA:FALSE: the signature is genuine but the chain is not
  // allowed.
  req({"-keyout", f("byleaf.key"), "-out", f("byleaf.csr"), "-subj", "/CN=signed by a leaf"});
  sign("byleaf.csr", "leaf", "0x1003", "v3_leaf", "-sha256", "byleaf.pem");
  req({"-x509", "-extensions", "v3_ca", "-keyout", f("foreign.key"), "-out", f("foreign.pem"), "-days", "30",
       "-sha256", "-set_serial", "0x3001", "-subj", "/CN=Foreign"});
  req({"-keyout", f("fleaf.key"), "-out", f("fleaf.csr"), "-subj", "/CN=foreign leaf"});
  sign("fleaf.csr", "foreign", "0x3002", "v3_leaf", "-sha256", "foreign_leaf.pem");
  // After -c the directory arrives as sys.argv[1]. The script reads ca.pem and ca.key, so it must
  // run after the root is made.
  ASSERT_EQ(run({"/usr/bin/python3", "-c", kDated, d}), 0);
}

}  // namespace

int run(const std::vector<std::string> &argv, std::string *out) {
  static int n = 0;
  testkit::Process p;
  testkit::Process::Options o;
  // The process id separates test programs running side by side, the counter separates calls
  // within one.
  const std::string tmp = "/tmp/certs_test_out." + std::to_string(getpid()) + "." + std::to_string(n++);
  o.out = tmp;
  if (!p.start(argv, o)) return -1;
  const int code = testkit::exit_code(p.wait());
  if (out) *out = testkit::slurp(tmp);
  std::remove(tmp.c_str());
  return code;
}

int openssl(const std::vector<std::string> &args, std::string *out) {
  std::vector<std::string> a = {"openssl"};
  a.insert(a.end(), args.begin(), args.end());
  return run(a, out);
}

const std::string &dir() {
  static std::string d;
  if (d.empty()) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/certs_pki.XXXXXX";
    d = mkdtemp(tmpl);
    // Constructed after d and therefore destroyed before it, so the path is still there to read.
    // It is set up before make(), so a half-filled directory goes too.
    static struct Cleanup {
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    } cleanup;
    make(d);
  }
  return d;
}

}  // namespace pki
