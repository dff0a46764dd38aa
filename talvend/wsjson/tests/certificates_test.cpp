// The certificate requests and the Plug-and-Charge DataTransfers against
// the strict central system (tests/ocpp/cs.js), with CAs made by the openssl
// tool and python3-cryptography as the oracle of the hash data. The link
// runs in this process, its timers 30 times faster.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../../certs/tests/pki.h"
#include "../../tests/central_system.h"
#include "../../tests/one_point.h"
#include "bus.h"
#include "certs.h"
#include "loop.h"
#include "onliner.h"
#include "queue.h"
#include "talvend.h"
#include "talvendfsm.h"
#include "uci_certificates.h"
#include "whitelist.h"
#include "wsjson.h"

namespace {

// The logical connector's name; SetUp gives it to connector 0, and the transfers and the pending
// authorization refer to it.
constexpr const char *kLc = "7K0000000001.mennekes";
constexpr const char *kPhrase = "kx81-phrase";
constexpr const char *kPnc = "org.openchargealliance.iso15118pnc";

// The string as a JSON literal, quotes included. The line breaks of a PEM text become \n escapes,
// so a certificate fits into a command of one line.
std::string json_text(const std::string &s) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  return b.GetString();
}

// The leaf is a TLS client certificate, as profile 3 needs; the CA extensions below allow signing
// certificates, so they also serve for a sub-CA.
constexpr const char *kLeafExt = "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=clientAuth\n";
constexpr const char *kCaExt = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";

// Certificates made with the openssl tool in a directory of the test root.
struct Pki {
  // The directory must be set and exist before the first call; CertLink::SetUp does both. Keys,
  // requests, extension files and certificates share it, told apart by name and suffix.
  std::string d;
  std::string f(const std::string &n) const { return d + "/" + n; }
  // A self-signed CA; days -1: expired yesterday.
  void ca(const std::string &name, const std::string &subj, const std::string &days = "30") {
    // The temporary stream is closed at the end of this statement, so openssl reads a complete
    // file. The same holds for the other one-line writes in these tests.
    std::ofstream(f(name + ".ext")) << kCaExt;
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // with missing files and fails further down.
    ASSERT_EQ(pki::openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", f(name + ".key"), "-out", f(name + ".csr"), "-subj", subj}),
              0);
    // Signing the request with its own key makes issuer and subject the same. No serial is given,
    // so openssl picks one, and tests that need it read it back from the station.
    ASSERT_EQ(pki::openssl({"x509", "-req", "-in", f(name + ".csr"), "-signkey", f(name + ".key"), "-days", days,
                            "-extfile", f(name + ".ext"), "-out", f(name + ".pem")}),
              0);
  }
  // A request of a fresh key (name.key) or of the given key file.
  void request(const std::string &name, const std::string &key = "") {
    std::vector<std::string> a = {"req", "-new", "-subj", "/CN=" + name, "-out", f(name + ".csr")};
    // A fresh key is written without encryption (-nodes), so sign can use it when the name serves
    // as a CA. A given key is one of the station's and needs its pass phrase.
    if (key.empty()) a.insert(a.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                        f(name + ".key")});
    else a.insert(a.end(), {"-key", key, "-passin", std::string("pass:") + kPhrase});
    ASSERT_EQ(pki::openssl(a), 0);
  }
  // Signs csr with the CA; ext: lines of an extension file.
  void sign(const std::string &csr, const std::string &ca, const std::string &out, const std::string &serial,
            const std::string &ext, const std::string &days = "20") {
    // The extensions come from this file alone, not from the request. Note that csr is a full
    // path, while ca and out are names inside the directory.
    std::ofstream(f(out + ".ext")) << ext;
    ASSERT_EQ(pki::openssl({"x509", "-req", "-in", csr, "-CA", f(ca + ".pem"), "-CAkey", f(ca + ".key"),
                            "-set_serial", serial, "-days", days, "-extfile", f(out + ".ext"), "-out", f(out + ".pem")}),
              0);
  }
  std::string pem(const std::string &name) const { return testkit::slurp(f(name + ".pem")); }
};

// issuerNameHash, issuerKeyHash and serial number of an OCSP request for
// cert (issued by issuer), by python3-cryptography.
std::string oracle(const std::string &cert, const std::string &issuer) {
  // The script prints members without the outer braces, in the order the station's answer has
  // them, so the text can be searched for as it stands. The serial is padded to an even number of
  // digits: 0x123 gives "123" and is printed as "0123". A self-signed root is passed as its own
  // issuer.
  static const char *kScript = R"(
import sys
from cryptography import x509
from cryptography.x509 import ocsp
from cryptography.hazmat.primitives import hashes
c = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
i = x509.load_pem_x509_certificate(open(sys.argv[2], "rb").read())
r = ocsp.OCSPRequestBuilder().add_certificate(c, i, hashes.SHA256()).build()
s = "%X" % r.serial_number
s = "0" * (len(s) % 2) + s
print('"issuerNameHash":"%s","issuerKeyHash":"%s","serialNumber":"%s"' % (r.issuer_name_hash.hex().upper(), r.issuer_key_hash.hex().upper(), s))
)";
  std::string out;
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. When
  // the script fails, the text is whatever it printed, perhaps nothing.
  EXPECT_EQ(pki::run({"/usr/bin/python3", "-c", kScript, cert, issuer}, &out), 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A station with one connector, its keys and a central system whose server certificate comes from
// a test CA. A test starts the server, sets the security options, connects and then boots; after
// that it makes calls and reads the server's log. The server and the station run in step only
// while the loop is pumped, so every wait goes through pump_until.
class CertLink : public OnePoint {
 protected:
  void SetUp() override {
    // Set before the loop and the link are started, so that their timers run at the faster scale
    // from the beginning.
    setenv("STATION_TIME_SCALE", "30", 1);
    OnePoint::SetUp();
    ASSERT_EQ(loop::init(), 0);
    copy_ocpp16_schemas(root);
    uci_chargingpoint_add_connector(uci, "mennekes");
    cp_set_logical_connector_count(0, 1);
    cp_lc_set_name(0, 0, kLc);
    cp_lc_set_physical_connector_name(0, 0, 0, "7K0000000001.left");
    uci_chargingpoint_common_chargeBoxId_set(uci, "CB1");
    uci_chargingpoint_rt_common_online_set(rt, false);
    onliner_set_lc_state_source([](int, int) { return "ready"; });
    // Empty callbacks: these two timers may fire but send nothing, so the calls counted in the
    // server's log are those a test caused.
    cp_heartbeat_timer(0).cb = [](loop::Timeout &) {};
    cp_boot_timer(0).cb = [](loop::Timeout &) {};
    ASSERT_EQ(onliner_init(kSerial), 0);
    ASSERT_EQ(uci_certificates_init(), 0);
    // root is a scratch directory. Paths in the station's options start with a slash, while on
    // disk they lie below root.
    pki.d = root.path("pki");
    std::filesystem::create_directories(pki.d);
    // The station's keys, each with its pass phrase file.
    for (const char *dir : {"etc/ecryptfs/ssl/ocpp", "etc/ecryptfs/ssl/iso15118/2"}) {
      std::filesystem::create_directories(root.path(dir));
      ASSERT_EQ(pki::openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256", "-pass",
                              std::string("pass:") + kPhrase, "-out", root.path(dir) + "/private.key"}),
                0);
      // The pass phrase file ends with a line break that is not part of the phrase used to encrypt
      // the key.
      root.write(std::string(dir) + "/passphrase.txt", std::string(kPhrase) + "\n");
    }
    pki.ca("ca", "/O=Central/CN=Test CA");
    pki.request("server");
    pki.sign(pki.f("server.csr"), "ca", "server", "0x51", "subjectAltName=IP:127.0.0.1\n");
    // The place start_profile2 names as the CA file. It is put there by hand and not installed by
    // a request, so it is absent from the list of installed certificates.
    std::filesystem::copy_file(pki.f("ca.pem"), root.path("etc/talvend/ca.pem"));
  }
  void TearDown() override {
    // The link is closed while the server still runs, and the messages in flight are dropped, so
    // nothing is left over for the next test. The base fixture goes last, as the steps before it
    // still use its state.
    ws_io_teardown();
    queue_in_flight_clear();
    cs.stop();
    uci_certificates_close();
    loop::done();
    OnePoint::TearDown();
  }
  // The server must be started first, as the URL takes its port. The security options are set
  // before this too, so that the link opens with them.
  void connect(const std::string &scheme) {
    uci_talvend_internal_backend_url_set((scheme + "://127.0.0.1:" + std::to_string(cs.port) + "/ocpp/").c_str());
    ASSERT_EQ(ws_io_init(), 0);
    ASSERT_EQ(ws_io_open(0), 0);
  }
  void boot_and_online() {
    // Only an accepted BootNotification brings the point online; the tests' other messages depend
    // on that. It is queued by hand because the boot timer does nothing here.
    queue_add_boot_notification(kSerial, {"KORVANTA", "M1M32A", kSerial, kSerial, "1.0", std::nullopt, std::nullopt,
                                          "AC", kSerial});
    ASSERT_TRUE(testkit::pump_until([] { return cp_online(kSerial) == 1; })) << cs.log();
  }
  // Profile 2 with the test CA as the central system's root.
  void start_profile2() {
    // The long call timeout keeps the server from giving up on the station's answers while openssl
    // and python run between the steps.
    ASSERT_TRUE(cs.start({"--tls", pki.f("server.pem") + "," + pki.f("server.key"), "--password", "pw",
                          "--call-timeout", "20000"}));
    uci_talvend_internal_security_profile_set(2);
    uci_talvend_internal_http_auth_password_set("pw");
    uci_talvend_internal_ssl_ca_filepath_set("/etc/talvend/ca.pem");
    // The URL says ws although the server speaks TLS: here it is security profile 2 that makes the
    // link use it.
    connect("ws");
    boot_and_online();
  }
  // A call of the central system; the result object of its answer as text.
  std::string call(const std::string &action, const std::string &params) {
    // The log keeps earlier answers, so the new one is known by its number: the second call of an
    // action waits until two answers to it are logged. This holds only while the log is not
    // started anew between two calls of the same action.
    const int n = ++answers[action];
    EXPECT_TRUE(cs.command(R"({"call":")" + action + R"(","params":)" + params + "}"));
    const std::string key = R"("ev":"answer","method":")" + action + "\"";
    if (!testkit::pump_until([&] { return testkit::count(cs.log(), key) >= n; }, testkit::kWaitMs)) {
      ADD_FAILURE() << action << " unanswered: " << cs.log();
      return {};
    }
    std::string l = cs.log();
    size_t at = 0;
    // Steps to the n-th answer; the + 1 moves past the start of the match just found, so the next
    // search cannot find it again.
    for (int k = 0; k < n; ++k) at = l.find(key, at) + 1;
    size_t r = l.find(R"("result":)", at);
    // The result must be the last member of its log line. Its name with quotes and colon is 9
    // characters, and the line ends with one closing brace: with the name at 100 and the line
    // break at 131, 21 characters are taken from 109 and the brace at 130 is left out.
    return l.substr(r + 9, l.find('\n', r) - r - 10);
  }
  std::string data_transfer(const std::string &vendor, const std::string &message, const std::string &data) {
    // The data member of a DataTransfer is text, not an object, so the inner JSON is quoted and
    // escaped once more.
    return call("DataTransfer", R"({"vendorId":")" + vendor + R"(","messageId":")" + message + R"(","data":)" +
                                    json_text(data) + "}");
  }
  // The data text of a DataTransfer answer, "" when it has none.
  static std::string data_of(const std::string &result) {
    rapidjson::Document d;
    d.Parse(result.c_str());
    return d.IsObject() && d.HasMember("data") ? d["data"].GetString() : "";
  }
  // The params of the central system's last received call of a method.
  std::string last_params(const std::string &method) {
    std::string p;
    // The loop runs to the end so that the latest call wins. The text still has the closing brace
    // of the log line, and cutting at the last brace leaves just the params object.
    for (const auto &c : cs.calls())
      if (c.first == method) p = c.second;
    return p.empty() ? p : p.substr(0, p.rfind('}'));
  }
  // Gives "" for text that does not parse, a missing member or one that is not a string, so a
  // caller can chain it on the result of another lookup.
  std::string member(const std::string &json, const char *key) {
    rapidjson::Document d;
    d.Parse(json.c_str());
    return d.IsObject() && d.HasMember(key) && d[key].IsString() ? d[key].GetString() : "";
  }
  // Built from the base fixture's root, which exists before the members of this class do.
  CentralSystem cs{root};
  Pki pki;
  // Answers expected so far for each action; call raises the count before it sends.
  std::map<std::string, int> answers;
};

// Profile 2 to 3: the central system triggers a signing request, its CA
// signs it, the station takes the certificate and reconnects with mutual
// TLS.
TEST_F(CertLink, ProfileTwoToThree) {
  // The station starts with a password and server TLS only; the certificate it gains here is what
  // the second half logs in with.
  start_profile2();
  EXPECT_EQ(call("ExtendedTriggerMessage", R"({"requestedMessage":"SignChargePointCertificate"})"),
            R"({"status":"Accepted"})");
  ASSERT_TRUE(testkit::pump_until([&] { return cs.count_calls("SignCertificate") == 1; })) << cs.log();
  // The trigger's answer says only that the request will come. The CSR itself arrives as a
  // separate call of the station, hence the wait above.
  const std::string csr = member(last_params("SignCertificate"), "csr");
  ASSERT_NE(csr.find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos) << cs.log();
  std::ofstream(pki.f("station.csr")) << csr;
  std::string subject;
  // Checks the request's signature with its own public key, and reads the subject back for the
  // next check.
  ASSERT_EQ(pki::openssl({"req", "-in", pki.f("station.csr"), "-noout", "-verify", "-subject"}, &subject), 0);
  EXPECT_NE(subject.find("DC = CPO"), std::string::npos) << subject;
  // The chosen serial 0x7A01 and the name of the CA both come back in the file path below.
  pki.sign(pki.f("station.csr"), "ca", "station", "0x7A01", kLeafExt);
  EXPECT_EQ(call("CertificateSigned", R"({"certificateChain":)" + json_text(pki.pem("station")) + "}"),
            R"({"status":"Accepted"})");
  const std::string cert_path = uci_talvend_internal_ssl_cert_filepath_get();
  // The directory is the issuer's name with slashes and blanks as underscores: "/O=Central/CN=Test
  // CA" becomes "_O=Central_CN=Test_CA". The file name ends in the serial in hex.
  EXPECT_EQ(cert_path, "/etc/ecryptfs/ssl/ocpp/_O=Central_CN=Test_CA/ChargePointCertificate_7A01.pem");
  EXPECT_STREQ(uci_talvend_internal_ssl_key_filepath_get(), "/etc/ecryptfs/ssl/ocpp/private.key");
  // The option holds an absolute path; dropping its first slash makes it relative, so it can be
  // looked up below root.
  EXPECT_EQ(testkit::slurp(root.path(cert_path.substr(1))), pki.pem("station"));
  struct stat st {};
  ASSERT_EQ(stat(root.path("etc/ecryptfs/ssl/ocpp/_O=Central_CN=Test_CA").c_str(), &st), 0);
  // Only the owner may enter the directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(cs.clean());

  // Profile 3: the server asks for the client certificate.
  cs.stop();
  // Without this the search for "connected" below would find the first connection again and pass
  // at once.
  std::filesystem::remove(root.path("cs.out"));
  ASSERT_TRUE(cs.start({"--tls", pki.f("server.pem") + "," + pki.f("server.key") + "," + pki.f("ca.pem"),
                        "--call-timeout", "20000", "--request-cert"}));
  uci_talvend_internal_security_profile_set(3);
  // The old link goes down before the new options are used. The online flag is cleared as well,
  // since boot_and_online would otherwise see the earlier acceptance and not wait for the new one.
  ws_io_teardown();
  queue_in_flight_clear();
  uci_chargingpoint_rt_common_online_set(rt, false);
  connect("wss");
  ASSERT_TRUE(testkit::pump_until([&] { return cs.log().find(R"("ev":"connected")") != std::string::npos; }))
      << cs.log();
  // The password option is still set from profile 2, so this also shows that profile 3 does not
  // send it: the client certificate takes its place.
  EXPECT_NE(cs.log().find(R"("password":null,"authorization":null,"tls":true,"clientCert":true)"), std::string::npos)
      << cs.log();
  boot_and_online();
  EXPECT_TRUE(cs.clean());
}

TEST_F(CertLink, CertificateSignedAndInstallTable) {
  // The rows below run in order against one station, and each depends on what the earlier ones
  // stored. A row moved or removed changes the expected status of others.
  start_profile2();
  pki.ca("foreign", "/CN=Foreign CA");
  // This request is made with the station's own key and serves several certificates, so each bad
  // one differs from the good one in a single point.
  pki.request("station", root.path("etc/ecryptfs/ssl/ocpp/private.key"));
  pki.request("other");
  pki.sign(pki.f("station.csr"), "ca", "expired", "0x11", kLeafExt, "-1");
  // The foreign CA is not installed when this leaf is offered; the table installs it only
  // afterwards.
  pki.sign(pki.f("station.csr"), "foreign", "foreign_leaf", "0x12", kLeafExt);
  // The right CA and valid dates, but the key is not the station's, so the station could not use
  // the certificate.
  pki.sign(pki.f("other.csr"), "ca", "other_key", "0x13", kLeafExt);
  pki.sign(pki.f("station.csr"), "ca", "good", "0x14", kLeafExt);
  pki.ca("root_expired", "/CN=Old Root", "-1");
  pki.ca("manufacturer", "/O=Maker/CN=Firmware Root");
  struct Case {
    const char *action, *type, *pem, *status;
  } cases[] = {
      {"CertificateSigned", nullptr, "expired", "Rejected"},
      {"CertificateSigned", nullptr, "foreign_leaf", "Rejected"},
      {"CertificateSigned", nullptr, "other_key", "Rejected"},
      {"CertificateSigned", nullptr, "", "Rejected"},
      {"CertificateSigned", nullptr, "good", "Accepted"},
      {"CertificateSigned", nullptr, "good", "Rejected"},  // the same again
      {"InstallCertificate", "CentralSystemRootCertificate", "root_expired", "Rejected"},
      {"InstallCertificate", "CentralSystemRootCertificate", "", "Rejected"},
      {"InstallCertificate", "ManufacturerRootCertificate", "manufacturer", "Accepted"},
      {"InstallCertificate", "CentralSystemRootCertificate", "foreign", "Accepted"},
      {"InstallCertificate", "CentralSystemRootCertificate", "foreign", "Rejected"},
  };
  for (const auto &c : cases) {
    // An empty name stands for text that is no PEM at all. A null type picks the CertificateSigned
    // form of the params, which has no certificateType.
    const std::string pem = *c.pem ? pki.pem(c.pem) : "not a certificate";
    const std::string params =
        c.type ? std::string(R"({"certificateType":")") + c.type + R"(","certificate":)" + json_text(pem) + "}"
               : R"({"certificateChain":)" + json_text(pem) + "}";
    EXPECT_EQ(call(c.action, params), std::string(R"({"status":")") + c.status + "\"}") << c.action << " " << c.pem;
  }
  // Three installed; the central system's root is the TLS anchor, the
  // manufacturer's only a firmware anchor.
  EXPECT_EQ(uci_certificates_installed().size(), 3u);
  const std::string ca_path = uci_talvend_internal_ssl_ca_filepath_get();
  // Only the start of the path is compared, because the serial at its end was chosen by openssl.
  // Searching backwards from position 0 makes this a test of the prefix.
  EXPECT_EQ(ca_path.rfind("/etc/ecryptfs/ssl/ocpp/_CN=Foreign_CA/CentralSystemRootCertificate_", 0), 0u) << ca_path;
  const std::vector<std::string> makers = installed_certificate_paths("ManufacturerRootCertificate");
  ASSERT_EQ(makers.size(), 1u);
  EXPECT_EQ(testkit::slurp(root.path(makers[0].substr(1))), pki.pem("manufacturer"));
  EXPECT_EQ(installed_certificates("ManufacturerRootCertificate").size(), 1u);

  // Hash data as an OCSP request names each root.
  EXPECT_EQ(call("GetInstalledCertificateIds", R"({"certificateType":"ManufacturerRootCertificate"})"),
            R"({"certificateHashData":[{"hashAlgorithm":"SHA256",)" +
                oracle(pki.f("manufacturer.pem"), pki.f("manufacturer.pem")) + R"(}],"status":"Accepted"})");
  const std::string ids = call("GetInstalledCertificateIds", R"({"certificateType":"CentralSystemRootCertificate"})");
  EXPECT_NE(ids.find(oracle(pki.f("foreign.pem"), pki.f("foreign.pem"))), std::string::npos) << ids;

  // Delete the TLS anchor by the serial of its hash data (lower case too):
  // the option goes to "none", the file goes; then it is not found.
  std::string serial = ids.substr(ids.find(R"("serialNumber":")") + 16);
  // The 16 characters skipped above are the member's name, quotes and colon and the opening quote
  // of its value; the serial runs to the next quote.
  serial = serial.substr(0, serial.find('"'));
  std::string lower = serial;
  for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string hash = R"({"certificateHashData":{"hashAlgorithm":"SHA256","issuerNameHash":"00",)"
                           R"("issuerKeyHash":"00","serialNumber":")";
  // Sent in lower case although the station reported upper case. The second try uses the reported
  // form, so NotFound there cannot be due to the case.
  EXPECT_EQ(call("DeleteCertificate", hash + lower + "\"}}"), R"({"status":"Accepted"})");
  EXPECT_STREQ(uci_talvend_internal_ssl_ca_filepath_get(), "none");
  EXPECT_FALSE(std::filesystem::exists(root.path(ca_path.substr(1))));
  // Removing the root leaves the station's own certificate option as it was.
  EXPECT_NE(std::string(uci_talvend_internal_ssl_cert_filepath_get()), "none");
  EXPECT_EQ(call("DeleteCertificate", hash + serial + "\"}}"), R"({"status":"NotFound"})");
  EXPECT_EQ(call("GetInstalledCertificateIds", R"({"certificateType":"CentralSystemRootCertificate"})"),
            R"({"status":"NotFound"})");

  // Every slot taken: refused, nothing stored.
  for (int k = 0; uci_certificates_Cert_add("F0" + std::to_string(k)) >= 0; ++k) {
  }
  // A valid CA that would be accepted if there were room, so the full table is the only ground for
  // refusal. The loop above added distinct serials until the store returned a negative slot.
  pki.ca("late", "/CN=Late Root");
  EXPECT_EQ(call("InstallCertificate", R"({"certificateType":"CentralSystemRootCertificate","certificate":)" +
                                           json_text(pki.pem("late")) + "}"),
            R"({"status":"Rejected"})");
  // Not even the directory may be left, since it would be created on the way to storing the file.
  EXPECT_FALSE(std::filesystem::exists(root.path("etc/ecryptfs/ssl/ocpp/_CN=Late_Root")));
  EXPECT_TRUE(cs.clean());
}

TEST_F(CertLink, RefusedTriggersSendNothing) {
  // Starting the link sends one BootNotification, which the count at the end includes.
  start_profile2();
  // A connector the point does not have: refused, nothing sent.
  EXPECT_EQ(call("ExtendedTriggerMessage", R"({"requestedMessage":"BootNotification","connectorId":7})"),
            R"({"status":"Rejected"})");
  // Without the station's key no request can be made: refused.
  std::filesystem::remove(root.path("etc/ecryptfs/ssl/ocpp/private.key"));
  // The earlier refusal was due to the connector; this request names none, so here the missing key
  // alone decides.
  EXPECT_EQ(call("ExtendedTriggerMessage", R"({"requestedMessage":"SignChargePointCertificate"})"),
            R"({"status":"Rejected"})");
  // The condition never holds, so this just runs the loop for the given time. A message queued in
  // spite of the refusal would go out now and show in the counts.
  testkit::pump_until([] { return false; }, 300);
  EXPECT_EQ(cs.count_calls("SignCertificate"), 0);
  // Just the one from start_profile2: the refused trigger added no second.
  EXPECT_EQ(cs.count_calls("BootNotification"), 1);
  EXPECT_TRUE(cs.clean());
}

// The Plug-and-Charge DataTransfers, with the daemon's bus events.
class PncLink : public CertLink {
 protected:
  void SetUp() override {
    // The base fixture comes first, as the broker and the peer use its directory. The broker must
    // run before the peer and the station's bus context can connect to it.
    CertLink::SetUp();
    ASSERT_TRUE(broker.start());
    // The peer records what the tests check: certificate events, and events named after the
    // connector, whose names begin with 7K.
    ASSERT_TRUE(peer.start(R"({"objects":[],"listen":["certificates.*","7K*"]})"));
    ASSERT_EQ(bus.connect(), bus::STATUS_OK);
    context.ubus = &bus;
    // The bus context is connected and in place before the hooks are installed, so the daemon's
    // code can send events from then on.
    talvend_fsm::talvendfsm.ctx = &context;
    talvend_link_hooks_install();
    // The base fixture set these already; they are set again after the hooks are installed, so
    // that the test's versions are the ones in force.
    onliner_set_lc_state_source([](int, int) { return "ready"; });
    cp_heartbeat_timer(0).cb = [](loop::Timeout &) {};
    cp_boot_timer(0).cb = [](loop::Timeout &) {};
    // The list is static, so that the hook below needs no capture, and therefore outlives a test;
    // it has to be emptied for each.
    signals.clear();
    // A signal is recorded as index and name, for example "5:ACCEPTED", instead of driving a real
    // machine.
    ws_set_machine_hooks([](int fsm, const char *s) { signals.push_back(std::to_string(fsm) + ":" + s); },
                         [](int) { return "auth_plugin"; });
  }
  void TearDown() override {
    // The global pointer is cleared first: context and bus are members of this fixture and are
    // gone once it is destroyed.
    talvend_fsm::talvendfsm.ctx = nullptr;
    bus.disconnect();
    CertLink::TearDown();
  }
  // Declared before the peer, which refers to it, and so destroyed after it.
  testkit::BusBroker broker{root};
  testkit::BusPeer peer{root, broker};
  bus::Context bus;
  talvend_context context;
  static inline std::vector<std::string> signals;
};

TEST_F(PncLink, CertificatesOverDataTransfer) {
  start_profile2();
  // Another vendor's TriggerMessage is none of ours.
  EXPECT_EQ(data_transfer("Other", "TriggerMessage", "{}"), R"({"status":"UnknownVendorId"})");
  // Two statuses: the outer one says that the transfer was understood, the one inside data is the
  // result of the request itself.
  EXPECT_EQ(data_transfer(kPnc, "TriggerMessage", "{}"), R"({"status":"Accepted","data":"{\"status\":\"Accepted\"}"})");
  ASSERT_TRUE(testkit::pump_until([&] { return cs.count_calls("DataTransfer") == 1; })) << cs.log();
  const std::string sent = last_params("DataTransfer");
  EXPECT_EQ(member(sent, "vendorId"), kPnc);
  EXPECT_EQ(member(sent, "messageId"), "SignCertificate");
  // The CSR sits two levels deep: data is text that holds JSON, and csr is a member of that.
  // Missing data gives an empty file, which openssl then refuses.
  std::ofstream(pki.f("secc.csr")) << member(member(sent, "data").empty() ? "{}" : member(sent, "data"), "csr");
  ASSERT_EQ(pki::openssl({"req", "-in", pki.f("secc.csr"), "-noout", "-verify"}), 0) << sent;

  // The vehicle-to-grid root, a sub-CA and the station's certificate.
  pki.ca("v2g", "/O=V2G/CN=V2G Root");
  pki.request("sub");
  pki.sign(pki.f("sub.csr"), "v2g", "sub", "0x21", kCaExt);
  // The chain is v2g, then sub, then secc; the leaf is signed by the sub-CA and not by the root.
  pki.sign(pki.f("secc.csr"), "sub", "secc", "0x22", "basicConstraints=critical,CA:FALSE\n");
  const std::string install = data_transfer(kPnc, "InstallCertificate",
                                            R"({"certificateType":"V2GRootCertificate","certificate":)" +
                                                json_text(pki.pem("v2g")) + "}");
  EXPECT_EQ(install, R"({"status":"Accepted","data":"{\"status\":\"Accepted\"}"})");
  const std::string root_path = uci_talvend_internal_v2g_root_ca_filepath_get();
  // The root's serial was chosen by openssl, so the end of the expected path is taken from the
  // path itself. What is checked is the directory and the fixed part of the file name.
  EXPECT_EQ(root_path, "/etc/ecryptfs/ssl/iso15118/2/_O=V2G_CN=V2G_Root/V2GRootCertificate_" +
                           root_path.substr(root_path.rfind('_') + 1));
  EXPECT_TRUE(peer.wait_log(R"("event":"certificates.certificate_installed","data":{"path":")" + root_path + "\""))
      << peer.log();
  // Only the sub-CA: the leaf's chain does not reach the root.
  EXPECT_EQ(data_transfer("any", "CertificateSigned",
                          R"({"certificateChain":)" + json_text(pki.pem("secc")) + "}"),
            R"({"status":"Rejected"})");
  // The leaf comes first and its issuer after it; the root is not sent, as it was installed above.
  EXPECT_EQ(data_transfer("any", "CertificateSigned",
                          R"({"certificateChain":)" + json_text(pki.pem("secc") + pki.pem("sub")) + "}"),
            R"({"status":"Accepted","data":"{\"status\":\"Accepted\"}"})");
  // The second event is the chain's; the first came from the root. The refused leaf must not have
  // caused one.
  EXPECT_TRUE(testkit::pump_until([&] { return testkit::count(peer.log(), "certificates.certificate_installed") == 2; }))
      << peer.log();
  struct stat st {};
  ASSERT_EQ(stat(root.path("var/run/talvend/certchainsigned").c_str(), &st), 0);
  // Only the owner may read or write the stored chain.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testkit::count(testkit::slurp(root.path("var/run/talvend/certchainsigned")), "BEGIN CERTIFICATE"), 4);

  // One document for all types; hash data as OCSP names the certificates.
  const std::string ids = data_of(data_transfer(
      "any", "GetInstalledCertificateIds", R"({"certificateType":["V2GRootCertificate","V2GCertificateChain"]})"));
  EXPECT_NE(ids.find(R"({"certificateType":"V2GRootCertificate","certificateHashData":{"hashAlgorithm":"SHA256",)" +
                     oracle(pki.f("v2g.pem"), pki.f("v2g.pem")) + "}}"),
            std::string::npos)
      << ids;
  // The issuer given to the oracle is the sub-CA, because that is what signed the leaf; with the
  // root the issuer hashes would differ.
  EXPECT_NE(ids.find(R"({"certificateType":"V2GCertificateChain","certificateHashData":{"hashAlgorithm":"SHA256",)" +
                     oracle(pki.f("secc.pem"), pki.f("sub.pem")) + "}}"),
            std::string::npos)
      << ids;
  EXPECT_EQ(ids.rfind(R"({"status":"Accepted","certificateHashDataChain":[)", 0), 0u) << ids;
  // No such root was installed. The reason is inside data, so the test compares that and not the
  // outer status.
  EXPECT_EQ(data_of(data_transfer("any", "GetInstalledCertificateIds", R"({"certificateType":["MORootCertificate"]})")),
            R"({"status":"NotFound"})");

  // Delete: unknown, then the root (the option and the file go, an event).
  const auto del = [&](const std::string &serial) {
    return data_of(data_transfer("any", "DeleteCertificate",
                                 R"({"certificateHashData":{"serialNumber":")" + serial + "\"}}"));
  };
  EXPECT_EQ(del("ABCDEF"), R"({"status":"NotFound"})");
  // The serial is cut out of the file name: it starts after the last underscore and ends before
  // ".pem". For a path of 20 characters with the underscore at 9, 20 - 9 - 5 gives the 6
  // characters from 10 to 15.
  EXPECT_EQ(del(root_path.substr(root_path.rfind('_') + 1, root_path.size() - root_path.rfind('_') - 5)),
            R"({"status":"Accepted"})");
  EXPECT_STREQ(uci_talvend_internal_v2g_root_ca_filepath_get(), "none");
  EXPECT_FALSE(std::filesystem::exists(root.path(root_path.substr(1))));
  // The event names the path even though the file is gone, so a listener can tell which
  // certificate left.
  EXPECT_TRUE(peer.wait_log(R"("event":"certificates.certificate_deleted","data":{"path":")" + root_path + "\""))
      << peer.log();
  EXPECT_TRUE(cs.clean());
}

TEST_F(PncLink, AuthorizeAndContractCertificate) {
  start_profile2();
  // The cache must be on, as the loop below reads each result back from it.
  uci_talvend_internal_AuthorizationCacheEnabled_set(true);
  uci_talvend_internal_swap_uid_set(false);
  // The index given to the connector is the one the signals are expected to carry, hence the "5:"
  // in the table.
  cp_lc_set_fsm_index(0, 0, 5);
  whitelist_init(cp_cached_whitelist(0));
  ubox_io &io = *cp_transport(0);
  // An unknown status and a missing one both end as a refusal and are cached with the same number,
  // 3.
  struct Case {
    const char *info, *tag, *signal;
    int ocpp;  // the status the cache holds, as OCPP numbers it
  } cases[] = {
      {R"({"status":"Accepted"})", "EMAID1", "5:ACCEPTED", 0},
      {R"({"status":"Blocked","cacheExpiryDateTime":"2031-01-01T00:00:00Z"})", "EMAID2", "5:REJECTED", 1},
      {R"({"status":"Weird"})", "EMAID3", "5:REJECTED", 3},
      {R"({})", "EMAID4", "5:REJECTED", 3},
  };
  for (const auto &c : cases) {
    // Puts the link in the state of an authorization under way. All three fields are set for each
    // row, so no row depends on what the handler left behind.
    io.fsm_index = 5;
    io.logicalconnector = kLc;
    io.pending_idtag = c.tag;
    signals.clear();
    EXPECT_EQ(data_transfer("any", "Authorize", std::string(R"({"idTokenInfo":)") + c.info + "}"),
              R"({"status":"Accepted"})");
    // Exactly one signal: the machine must not be told twice, nor be left waiting when the status
    // is odd.
    ASSERT_EQ(signals.size(), 1u) << c.info;
    EXPECT_EQ(signals[0], c.signal) << c.info;
    // Refusals are cached as well as acceptances, each under the idTag that was pending.
    EXPECT_EQ(whitelist_status(cp_cached_whitelist(0), c.tag), whitelist_status_from_ocpp(c.ocpp)) << c.info;
  }
  // In Unix seconds this is 2037-12-31 23:59:59 UTC, later than the 2031 date of EMAID2; so it
  // belongs to an entry that came without an expiry date.
  EXPECT_EQ(whitelist_latest_expiry(cp_cached_whitelist(0)), 2145916799);
  // The refused tags after the first row did not replace the session's idTag.
  EXPECT_STREQ(uci_chargingpoint_connector_session_uid_get(uci, 1), "EMAID1");

  // The answer to the station's own contract authorization follows the
  // same rules: the session takes the idTag.
  cs.command(R"({"reply":{"DataTransfer":{"status":"Accepted","data":"{\"idTokenInfo\":{\"status\":\"Accepted\"}}"}}})");
  // Gives the server time to take the new reply before the station's call reaches it.
  testkit::pump_until([] { return false; }, 100);
  signals.clear();
  io.pending_idtag = "EMAID5";
  // This time the station asks and the idTokenInfo comes in the data of the answer, not in a call
  // of the central system.
  queue_add_data_transfer(kSerial, {kLc, kPnc, "Authorize", R"({"idToken":"EMAID5"})"});
  ASSERT_TRUE(testkit::pump_until([&] { return !signals.empty(); })) << cs.log();
  EXPECT_EQ(signals[0], "5:ACCEPTED");
  EXPECT_STREQ(uci_chargingpoint_connector_session_uid_get(uci, 1), "EMAID5");

  // The EXI answer goes to the connector of the machine.
  for (const char *status : {"Accepted", "Failed"}) {
    // The transfer is answered Accepted in both rounds; the status in the data only decides the
    // boolean in the event.
    EXPECT_EQ(data_transfer("any", "Get15118EVCertificate",
                            std::string(R"({"status":")") + status + R"(","exiResponse":"0A0B"})"),
              R"({"status":"Accepted"})");
  }
  // The event is named after the physical connector, "7K0000000001.left" from SetUp, and not after
  // the logical one.
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7K0000000001.left.install_update_ev_contract_cert_res","data":{"status":true,"exichunk":"0A0B"})"))
      << peer.log();
  EXPECT_TRUE(peer.wait_log(
      R"("event":"7K0000000001.left.install_update_ev_contract_cert_res","data":{"status":false,"exichunk":"0A0B"})"))
      << peer.log();
  EXPECT_TRUE(cs.clean());
}

}  // namespace
