// Firmware updates of a charging point: the announcement to the
// software-update daemon when every connector stopped, and the installation
// of a downloaded file once its detached signature verifies against the
// manufacturer certificates the station holds.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "connectors.h"
#include "cp_includes.h"
#include "ftp.h"
#include "root.h"
#include "signed_firmware.h"

namespace cp_fsm {

namespace {

constexpr size_t kFileNameMax = 44;  // as the downloader cuts it
// Statuses of a signed update (OCPP 1.6 only).
constexpr int kInvalidSignature = 12, kSignatureVerified = 13;

std::array<std::unique_ptr<loop::Process>, kChargingPoints> installers;

bool has(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

// The update ended: the point's connectors are free again.
void release_connectors(int cp) {
  firmware_update_ended(cp);
  std::array<int, 3> lcs{};
  int n = ocpp_connector2logical_connectors(0, 9, getConnectorTypeFromSnFc(cp_serial(cp).c_str()), lcs);
  for (int k = 0; k < n; ++k)
    if (Fsm *m = cp_fsm_of(cp, lcs[static_cast<size_t>(k)])) cp_fsm_post(*m, event_AVAILABLE);
}

// Nothing was installed: the old firmware runs on, so the connectors do not
// stay stopped.
void install_failed(int cp, const char *why, int status = ocpp::kInstallationFailed) {
  LOGERR("firmware not installed: %s", why);
  queue_firmware_status(cp_serial(cp).c_str(), status);
  firmware_signed_clear(cp_serial(cp).c_str());
  release_connectors(cp);
}

void installed(int cp) {
  queue_firmware_status(cp_serial(cp).c_str(), ocpp::kInstalled);
  firmware_signed_clear(cp_serial(cp).c_str());
  release_connectors(cp);
}

void run_installer(int cp, const std::vector<std::string> &argv) {
  auto &p = installers[static_cast<size_t>(cp)];
  p = std::make_unique<loop::Process>();
  p->cb = [cp](loop::Process &, int status) {
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    LOGINFO("installer of point %d ended: %d", cp, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    if (ok)
      installed(cp);
    else
      install_failed(cp, "the installer failed");
  };
  if (loop::process_start(*p, {.argv = argv, .timeout_ms = 600000}) != 0)
    install_failed(cp, "the installer could not start");
}

std::string read_file(const std::string &path, bool &ok) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ok = static_cast<bool>(in) || in.eof();
  return ss.str();
}

// Fetches url into path through a temporary file renamed at the end.
// done(ok) runs when the transfer ended.
int fetch_to_file(const std::string &url, const std::string &path, std::function<void(bool)> done) {
  const std::string tmp = path + ".part";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  FILE *out = fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    return -1;
  }
  CURL *easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_fresh_connection(easy);
  int rc = curl_engine_add(easy, [out, tmp, path, done](CURL *e, CURLcode result) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(e);
    bool ok = std::fclose(out) == 0 && result == CURLE_OK && ((code >= 200 && code < 300) || code == 226);
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    done(ok);
  });
  if (rc != 0) {
    std::fclose(out);
    ::unlink(tmp.c_str());
    curl_easy_cleanup(easy);
  }
  return rc;
}

}  // namespace

std::string location_file_name(const std::string &location) { return last_component(location.c_str()); }

std::string location_for_log(const std::string &location) { return redact_url(location); }

install_plan firmware_install_plan(const std::string &file_name) {
  install_plan plan;
  if (!valid_file_name(file_name)) {
    plan.refusal = "file name not allowed";
    return plan;
  }
  const std::string path = station::path("/tmp/") + file_name;
  const bool opk = has(file_name, ".opk"), bin = has(file_name, ".bin");
  if (!opk)
    plan.argv = {"opkg-cl", "install", path};
  else if (!bin)
    plan.argv = {"canopenupgrader", "--nodes", "2,3", path};
  else
    plan.refusal = "a name with both .opk and .bin fits no installer";
  return plan;
}

int firmware_signature_ok(const std::string &file, std::string &why) {
  bool ok = false;
  const std::string data = read_file(file, ok);
  if (!ok) {
    why = "the file cannot be read";
    return 0;
  }
  const std::string sig = read_file(file + ".sig", ok);
  if (!ok || sig.empty()) {
    why = "no signature";
    return 0;
  }
#if TALVEND_OCPP == 15
  // The 1.5 package has no setting for it: the 1.6 build's default place.
  const std::string certs = station::path("/etc/talvend/manufacturer.pem");
#else
  const std::string certs = station::path(uci_talvend_internal_firmware_signing_certificates_get());
#endif
  FILE *f = std::fopen(certs.c_str(), "r");
  if (!f) {
    why = "no manufacturer certificate";
    return 0;
  }
  int verified = 0;
  int count = 0;
  while (X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    ++count;
    EVP_PKEY *key = X509_get_pubkey(cert);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (key && ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1)
      verified = 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
    if (verified) break;
  }
  std::fclose(f);
  if (!verified) why = count == 0 ? "no manufacturer certificate" : "the signature does not verify";
  return verified;
}

void firmware_update_ended(int cp) {
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  uci_chargingpoint_rt_common_todo_update_firmware_set(rt, false);
  uci_chargingpoint_rt_common_ftp_location_set(rt, "unknown");
  uci_chargingpoint_rt_save(rt);
}

bool firmware_update_over(hsm::Machine &mm, const hsm::Event &) {
  const Fsm &m = fsm_of(mm);
  const char *location = uci_chargingpoint_rt_common_ftp_location_get(rt_of(m));
  if (!location || !*location || std::strcmp(location, "unknown") == 0) return true;
  LOGINFO("update of %s running: its available is not taken", lc_name_of(m).c_str());
  return false;
}

void firmware_install(Fsm &m) {
  const int cp = m.cp_index;
  LOGINFO("start download... lconn index %d", m.lconn_index);
  const char *loc = uci_chargingpoint_rt_common_ftp_location_get(rt_of(m));
  const std::string location = loc ? loc : "";
  std::string name = location_file_name(location).substr(0, kFileNameMax);
  install_plan plan = firmware_install_plan(name);
  const std::string file = station::path("/tmp/") + name;
  // A signed update: the signature that came with the request, checked
  // before anything else; the file is not installed without it.
  if (firmware_signed_pending(serial_of(m))) {
    std::string why;
    if (plan.argv.empty()) {
      install_failed(cp, plan.refusal.c_str());
      return;
    }
    if (!firmware_signed_verify(serial_of(m), file, why)) {
      install_failed(cp, why.c_str(), kInvalidSignature);
      return;
    }
    LOGINFO("firmware signature verified: %s", file.c_str());
    queue_firmware_status(serial_of(m), kSignatureVerified);
    queue_firmware_status(serial_of(m), ocpp::kInstalling);
    run_installer(cp, plan.argv);
    return;
  }
  queue_firmware_status(serial_of(m), ocpp::kInstalling);
  if (plan.argv.empty()) {
    install_failed(cp, plan.refusal.c_str());
    return;
  }
  const std::string sig = file + ".sig";
  int rc = fetch_to_file(location + ".sig", sig, [cp, file, plan](bool fetched) {
    std::string why = "no signature";
    if (!fetched || !firmware_signature_ok(file, why)) {
      install_failed(cp, why.c_str());
      return;
    }
    LOGINFO("firmware signature verified: %s", file.c_str());
    run_installer(cp, plan.argv);
  });
  if (rc != 0) install_failed(cp, "the signature cannot be fetched");
}

void fetch_signed_firmware(const Fsm &m, const std::string &location) {
  const int cp = m.cp_index;
  const std::string name = location_file_name(location).substr(0, kFileNameMax);
  LOGINFO("location %s file %s", location_for_log(location).c_str(), name.c_str());
  auto failed = [](int point) { install_failed(point, "the file cannot be fetched", ocpp::kDownloadFailed); };
  if (!valid_file_name(name)) {
    LOGERR("firmware not fetched: file name not allowed");
    failed(cp);
    return;
  }
  int rc = fetch_to_file(location, station::path("/tmp/") + name, [cp, failed](bool ok) {
    if (!ok) {
      LOGERR("firmware not fetched");
      failed(cp);
      return;
    }
    LOGINFO("update firmware downloaded!!");
    queue_firmware_status(cp_serial(cp).c_str(), ocpp::kDownloaded);
    if (Fsm *first = cp_fsm_of(cp, 0)) cp_fsm_post(*first, event_UPDATE_FIRMWARE);
  });
  if (rc != 0) failed(cp);
}

void announce_firmware(const Fsm &m, const std::string &location) {
  const std::string name = location_file_name(location);
  LOGINFO("location %s file %s", location_for_log(location).c_str(), name.c_str());
  if (!cp_bus()) return;
  bus::Context &ctx = *cp_bus();
  const char *sn = serial_of(m);
  const std::string dir = location.substr(0, location.size() - name.size());
  int a = 0, b = 0, c = 0, n = 0;
  if (name == "feeds" || name == "opkg" || name == "upgrade" || name == "Packages" || name == "sysupgrade") {
    send_upgrade_event(ctx, sn, "", dir.c_str());
  } else if (name == "opkg.conf") {
    std::string serial = sn;
    int rc = fetch_to_file(location, station::path("/etc/config/opkg.conf"), [serial](bool ok) {
      if (!ok) {
        LOGERR("opkg.conf not fetched");
        return;
      }
      if (cp_bus()) send_upgrade_event(*cp_bus(), serial.c_str(), "opkg.conf", "");
    });
    if (rc != 0) LOGERR("opkg.conf not fetched");
  } else if (std::sscanf(name.c_str(), "%d.%d.%d-rootfs.squashfs_ubi%n", &a, &b, &c, &n) == 3 &&
             static_cast<size_t>(n) == name.size()) {
    const std::string version = std::to_string(a) + "-" + std::to_string(b) + "-" + std::to_string(c);
    send_sysupgrade_event(ctx, sn, version.c_str(), location.c_str());
  } else if (std::sscanf(name.c_str(), "%d.%d.%d", &a, &b, &c) == 3) {
    send_upgrade_event(ctx, sn, name.c_str(), dir.c_str());
  } else {
    // Any other name is an image at the location: the software-update
    // daemon fetches it (its three attempts) and verifies it.
    send_sysupgrade_event(ctx, sn, "", location.c_str());
  }
}

}  // namespace cp_fsm
