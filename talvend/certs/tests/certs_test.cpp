// The certificate library against certificates made by the openssl tool,
// with python3-cryptography's OCSP request builder as the oracle of the
// hash data.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/pem.h>

#include "certs.h"
#include "pki.h"
#include "../../../runtime/util/tests/log_record.h"
#include "testing.h"
#include "uci_certificates.h"
#include "uci_talvend.h"

namespace {

// Reads the fixture afresh on each call and hands ownership to the caller. A file that is missing
// or does not parse gives null without failing the test. In load(x).get() the certificate lives
// until the end of the full expression, so the raw pointer must not be kept beyond it.
X509Ptr load(const std::string &name) { return read_cert_file(pki::file(name)); }

// Runs the script with both file paths and the algorithm as arguments and returns one line, "<name
// hash> <key hash> <serial>", in upper-case hex. A failing run is recorded as a test failure, and
// whatever was printed is still returned.
std::string oracle(const std::string &cert, const std::string &issuer, const std::string &alg) {
  static const char *kScript = R"(
import sys
from cryptography import x509
from cryptography.x509 import ocsp
from cryptography.hazmat.primitives import hashes
c = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
i = x509.load_pem_x509_certificate(open(sys.argv[2], "rb").read())
h = {"SHA256": hashes.SHA256(), "SHA384": hashes.SHA384(), "SHA512": hashes.SHA512()}[sys.argv[3]]
r = ocsp.OCSPRequestBuilder().add_certificate(c, i, h).build()
print(r.issuer_name_hash.hex().upper(), r.issuer_key_hash.hex().upper(), "%X" % r.serial_number)
)";
  std::string out;
  EXPECT_EQ(pki::run({"/usr/bin/python3", "-c", kScript, pki::file(cert), pki::file(issuer), alg}, &out), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CertsTest, ReadWriteAndTexts) {
  X509Ptr ca = load("ca.pem");
  ASSERT_TRUE(ca);
  // Whole bytes are printed, so 0x01 keeps its zero; a plain %X would give "1A2".
  EXPECT_EQ(certificate_get_serialnumber(X509_get0_serialNumber(ca.get())), "01A2");
  // The one-line name is "/C=ES/O=Some CA/CN=Root 1"; its leading slash becomes the first
  // underscore.
  EXPECT_EQ(issuer_dir_name(ca.get()), "_C=ES_O=Some_CA_CN=Root_1");
  EXPECT_EQ(certificate_hash_algorithm(ca.get()), "sha256");
  EXPECT_EQ(certificate_hash_algorithm(load("leaf.pem").get()), "sha384");
  std::string t;
  ASSERT_EQ(convert_ASN1TIME(X509_get0_notAfter(ca.get()), t), 0);
  EXPECT_NE(t.find(" GMT"), std::string::npos) << t;

  // Chains: every certificate in order; a broken block spoils the whole text.
  const std::string two = testkit::slurp(pki::file("leaf.pem")) + testkit::slurp(pki::file("inter.pem"));
  X509Chain chain = read_chain_pem(two);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(X509_cmp(chain[1].get(), load("inter.pem").get()), 0);
  // The two good certificates ahead of the broken block must not come back as a shorter chain.
  EXPECT_TRUE(read_chain_pem(two + "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n").empty());
  EXPECT_TRUE(read_chain_pem("").empty());
  EXPECT_FALSE(read_cert_pem("hello"));
  EXPECT_FALSE(read_cert_file(pki::file("missing.pem")));

  // Saved files read back as the same certificates.
  const std::string out = pki::file("saved.pem");
  ASSERT_EQ(save_chain_from_stack(chain, out), 0);
  X509Chain back = read_chain_file(out);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(X509_cmp(back[0].get(), chain[0].get()), 0);
  // Overwrites the two-certificate file with a single one, so the exact comparison below also
  // shows that nothing of the longer text is left behind.
  ASSERT_EQ(save_cert(ca.get(), out), 0);
  EXPECT_EQ(X509_to_PEM(ca.get()), testkit::slurp(out));
  // Saving a plain file does not create missing directories.
  EXPECT_EQ(save_cert(ca.get(), pki::file("no/such/dir/x.pem")), -1);

  std::string hex;
  unsigned len = 0;
  ASSERT_EQ(generate_digest("abc", hex, "sha256", len), 0);
  EXPECT_EQ(hex, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // The length counts digest bytes, half the number of hex characters.
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(generate_digest("abc", hex, "nosuch", len), -1);
}

TEST(CertsTest, ValidityAndChains) {
  EXPECT_EQ(verify_validity(load("ca.pem").get()), 1);
  EXPECT_EQ(verify_validity(load("future.pem").get()), 2);
  EXPECT_EQ(verify_validity(load("expired.pem").get()), 3);
  EXPECT_EQ(verify_validity(nullptr), 0);

  X509Ptr ca = load("ca.pem"), inter = load("inter.pem"), leaf = load("leaf.pem");
  X509Ptr foreign = load("foreign.pem");
  EXPECT_EQ(verify_signature(inter.get(), ca.get()), 0);
  // The leaf is signed by the intermediate, and this check covers one signature only, without
  // searching for a path.
  EXPECT_EQ(verify_signature(leaf.get(), ca.get()), -1);

  auto chain_of = [](std::initializer_list<const char *> names) {
    X509Chain c;
    for (const char *n : names) c.push_back(load(n));
    return c;
  };
  struct Case {
    const char *what;
    std::initializer_list<const char *> chain;
    // Borrowed from the certificates loaded above, which must outlive the table; null means no
    // root is given.
    X509 *root;
    int expect;
  } cases[] = {
      {"leaf, intermediate", {"leaf.pem", "inter.pem"}, ca.get(), 0},
      {"leaf, intermediate, root also given", {"leaf.pem", "inter.pem", "ca.pem"}, ca.get(), 0},
      {"leaf without its intermediate", {"leaf.pem"}, ca.get(), -1},
      {"foreign root", {"leaf.pem", "inter.pem"}, foreign.get(), -1},
      {"foreign leaf", {"foreign_leaf.pem"}, ca.get(), -1},
      {"expired", {"expired.pem"}, ca.get(), -1},
      {"not yet valid", {"future.pem"}, ca.get(), -1},
      // A leaf is no CA: nothing it signed may chain through it.
      {"leaf as issuer", {"byleaf.pem", "leaf.pem", "inter.pem"}, ca.get(), -1},
      {"no root", {"leaf.pem", "inter.pem"}, nullptr, -1},
  };
  for (const Case &c : cases) {
    X509Chain chain = chain_of(c.chain);
    EXPECT_EQ(verify_certificate_chain_from_stack(chain, c.root, nullptr), c.expect) << c.what;
  }
  // The matching root stands second, so a foreign one ahead of it must not end the search.
  std::vector<X509 *> roots = {foreign.get(), ca.get()};
  EXPECT_EQ(verify_certificate_chain_from_stack(chain_of({"leaf.pem", "inter.pem"}), nullptr, &roots), 0);
  EXPECT_EQ(verify_certificate_chain_from_stack({}, ca.get(), nullptr), -1);
  // The purpose counts: the leaf is a client certificate.
  X509Chain mid = chain_of({"inter.pem"});
  EXPECT_EQ(verify_certificate(leaf.get(), mid, {ca.get()}, X509_PURPOSE_SSL_CLIENT), 0);
  // Same leaf, helper and root as the line above, so the purpose alone causes the refusal.
  EXPECT_EQ(verify_certificate(leaf.get(), mid, {ca.get()}, X509_PURPOSE_SSL_SERVER), -1);
}

TEST(CertsTest, HashDataMatchesOracle) {
  struct Case {
    const char *cert, *issuer, *alg;
  } cases[] = {
      {"leaf.pem", "inter.pem", "SHA384"},  // signed with SHA-384
      {"inter.pem", "ca.pem", "SHA256"},
      {"ca.pem", "ca.pem", "SHA256"},  // a root: its own key
  };
  for (const Case &c : cases) {
    CertificateHashData h;
    X509Ptr cert = load(c.cert), issuer = load(c.issuer);
    ASSERT_EQ(certificate_hash_data(cert.get(), issuer.get(), h), 0) << c.cert;
    EXPECT_EQ(h.hashAlgorithm, c.alg);
    // The oracle prints the serial without leading zeros.
    std::string serial = h.serialNumber;
    // "01A2" has its first other digit at index 1 and becomes "1A2". For an all-zero text the
    // search finds nothing, and the limit of size - 1 keeps one "0", as the oracle would print.
    serial.erase(0, std::min(serial.find_first_not_of('0'), serial.size() - 1));
    EXPECT_EQ(h.issuerNameHash + " " + h.issuerKeyHash + " " + serial, oracle(c.cert, c.issuer, c.alg)) << c.cert;
  }
  CertificateHashData h, f;
  EXPECT_EQ(certificate_hash_data(load("leaf.pem").get(), nullptr, h), -1) << "not self-issued";
  // From files: the issuer in the same file, else in the given files.
  ASSERT_EQ(certificate_file_hash_data(pki::file("ca.pem"), {}, h), 0);
  // A self-issued certificate supplies its own key, so the file route without helper files and the
  // direct route with a null issuer must agree.
  ASSERT_EQ(certificate_hash_data(load("ca.pem").get(), nullptr, f), 0);
  EXPECT_EQ(h.issuerKeyHash, f.issuerKeyHash);
  // The file holds only the intermediate, which is not self-issued, and no other file is offered
  // for its issuer.
  EXPECT_EQ(certificate_file_hash_data(pki::file("inter.pem"), {}, h), -1);
  // The foreign certificate comes first and must be passed over for the real issuer.
  ASSERT_EQ(certificate_file_hash_data(pki::file("inter.pem"), {pki::file("foreign.pem"), pki::file("ca.pem")}, h), 0);
  EXPECT_EQ(h.serialNumber, "1001");
}

// Gives each test a fresh temporary root with the option and certificate packages opened on it.
// The host name set here ends the common name that the signing test expects. TearDown runs before
// the root member is destroyed, so the certificate package is closed while the root still exists.
struct StoreTest : ::testing::Test {
  testkit::TempRoot root{"certs"};
  void SetUp() override {
    setenv("STATION_HOSTNAME", "7J2001000001", 1);
    root.write("etc/config/talvend", "");
    ASSERT_EQ(uci_talvend_init(), 0);
    ASSERT_EQ(uci_certificates_init(), 0);
  }
  void TearDown() override { uci_certificates_close(); }
  // A pass-phrase station key in the directory; the file holds file_phrase.
  void station_key(const std::string &dir, const std::string &key_phrase, const std::string &file_phrase) {
    // Directories arrive as absolute system paths; the leading slash is dropped because the root
    // helper is given relative ones.
    const std::string d = root.path(dir.substr(1));
    ASSERT_EQ(pki::run({"mkdir", "-p", d}), 0);
    // The key is encrypted with key_phrase whatever the phrase file will say, which lets a case
    // make the two disagree.
    ASSERT_EQ(pki::openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256", "-pass",
                            "pass:" + key_phrase, "-out", d + "/private.key"}),
              0);
    root.write(dir.substr(1) + "/passphrase.txt", file_phrase);
  }
};

TEST_F(StoreTest, SigningRequestWithPassPhrases) {
  struct Case {
    const char *what, *key_phrase, *file_phrase;
    bool made;
  } cases[] = {
      {"the file's phrase, line end stripped", "s3cret-phrase", "s3cret-phrase\r\n", true},
      {"the default when the file's phrase fails", "480917", "wrong\n", true},
      {"neither", "other-phrase", "wrong\n", false},
  };
  for (const Case &c : cases) {
    // Every case replaces the key and phrase file in the same directory, so the last case's pair
    // is still there after the loop.
    station_key(kCertsOcppDir, c.key_phrase, c.file_phrase);
    LogRecord rec;
    std::string pem;
    EXPECT_EQ(generate_cert_req_pem(pem, kCertsOcppDir), c.made ? 0 : -1) << c.what;
    // Checked before the failing case is skipped, so the messages of a refused key are searched
    // for phrases too.
    for (const std::string &line : rec.all()) {
      EXPECT_EQ(line.find(c.key_phrase), std::string::npos) << line;
      EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    }
    // Without a new request there is nothing to compare, and the directory may still hold the file
    // of an earlier case.
    if (!c.made) continue;
    const std::string csr = root.path("etc/ecryptfs/ssl/ocpp/generated_request.csr");
    EXPECT_EQ(testkit::slurp(csr), pem);
    std::string subject;
    // The -verify option checks the request's signature with the public key it carries, proving
    // that the matching private key signed it.
    ASSERT_EQ(pki::openssl({"req", "-in", csr, "-noout", "-verify", "-subject", "-nameopt", "compat"}, &subject), 0);
    EXPECT_EQ(subject, "subject=/C=ES/O=Vesk/CN=ES*VSK*E7J2001000001/DC=CPO\n");
    std::string text;
    ASSERT_EQ(pki::openssl({"req", "-in", csr, "-noout", "-text"}, &text), 0);
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;

    // The central system's CA signs it; the certificate belongs to the key.
    const std::string signed_pem = root.path("signed.pem");
    // The v3_leaf extensions let the result pass the client purpose check below.
    ASSERT_EQ(pki::openssl({"x509", "-req", "-in", csr, "-CA", pki::file("ca.pem"), "-CAkey", pki::file("ca.key"),
                            "-set_serial", "0x77", "-days", "10", "-extfile", pki::file("openssl.cnf"), "-extensions",
                            "v3_leaf", "-out", signed_pem}),
              0);
    X509Ptr cert = read_cert_file(signed_pem);
    // Key and phrase file are named by system paths without the root prefix, unlike the
    // certificate file read above.
    const std::string key = std::string(kCertsOcppDir) + "/private.key";
    const std::string phrase = key_passphrase(std::string(kCertsOcppDir) + "/passphrase.txt", key);
    EXPECT_TRUE(certificate_matches_key(cert.get(), key, phrase)) << c.what;
    EXPECT_FALSE(certificate_matches_key(load("leaf.pem").get(), key, phrase));
    // The root signed this one directly, so no intermediates are needed.
    EXPECT_EQ(verify_certificate(cert.get(), {}, {load("ca.pem").get()}, X509_PURPOSE_SSL_CLIENT), 0);
  }
  // The directory still holds the last case's key, which neither the phrase file nor the default
  // opens.
  EXPECT_EQ(certs_ocpp_csr(), "") << "the daily check's request: from the same key";
  // No key at all.
  std::string pem;
  // No key was ever placed in this directory.
  EXPECT_EQ(generate_cert_req_pem(pem, kCertsIso15118Dir), -1);
  EXPECT_TRUE(pem.empty());
}

TEST_F(StoreTest, StoresFilesAndDescriptions) {
  X509Ptr ca = load("ca.pem");
  // The slot must exist before saving, since the description is added to it.
  const int slot = uci_certificates_Cert_add("01A2");
  ASSERT_EQ(slot, 0);
  const std::string path = save_certificate(ca.get(), "CentralSystemRootCertificate", slot, kCertsOcppDir);
  const std::string dir = "/etc/ecryptfs/ssl/ocpp/_C=ES_O=Some_CA_CN=Root_1";
  EXPECT_EQ(path, dir + "/CentralSystemRootCertificate_01A2.pem");
  // The returned path is a system path, so it has to be put under the temporary root before
  // reading.
  EXPECT_EQ(X509_cmp(read_cert_file(root.path(path.substr(1))).get(), ca.get()), 0);
  struct stat st {};
  ASSERT_EQ(stat(root.path(dir.substr(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::vector<std::string> &props = uci_certificates_get(slot);
  // The descriptions are "name: value" texts in a fixed order, so the checks below go by index.
  ASSERT_EQ(props.size(), 7u);
  EXPECT_EQ(props[0], "certType: CentralSystemRootCertificate");
  EXPECT_EQ(props[1], "certPATH: " + path);
  EXPECT_EQ(props[4], "Hash_algorithm: sha256");
  // The description keeps the slashes and spaces that the directory name replaces.
  EXPECT_EQ(props[5], "issuerName: /C=ES/O=Some CA/CN=Root 1");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(props[6].rfind("pubKey: -----BEGIN PUBLIC KEY-----", 0), 0u);

  // A second certificate of the same type and issuer gets its own file.
  X509Ptr inter = load("inter.pem");
  // The root issued this certificate as well, so the directory is the same and only the serial
  // number separates the files.
  const int s2 = uci_certificates_Cert_add("1001");
  EXPECT_EQ(save_certificate(inter.get(), "CentralSystemRootCertificate", s2, kCertsOcppDir),
            dir + "/CentralSystemRootCertificate_1001.pem");

  // A chain is described by its last certificate and stored whole.
  X509Chain chain;
  chain.push_back(load("leaf.pem"));
  chain.push_back(load("inter.pem"));
  const int s3 = uci_certificates_Cert_add("1002");
  const std::string cpath = save_certificate_stack(chain, "V2GCertificateChain", s3, kCertsIso15118Dir);
  // The name carries 1001, the serial of the intermediate at the end of the chain, and not the
  // 1002 given to the slot.
  EXPECT_EQ(cpath, "/etc/ecryptfs/ssl/iso15118/2/_C=ES_O=Some_CA_CN=Root_1/V2GCertificateChain_1001.pem");
  EXPECT_EQ(read_chain_file(root.path(cpath.substr(1))).size(), 2u);

  // Types from outside never name a path.
  for (const char *bad : {"../../x", "", "a/b", "Root Cert"})
    EXPECT_EQ(save_certificate(ca.get(), bad, slot, kCertsOcppDir), "") << bad;
  // The seven texts come from the first save; a refused type that still wrote part of its
  // description would raise the count.
  EXPECT_EQ(uci_certificates_get(slot).size(), 7u) << "nothing added on failure";
}

}  // namespace
