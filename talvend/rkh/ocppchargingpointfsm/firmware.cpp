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
#include <string>
#include <vector>

#include "connectors.h"
#include "cp_includes.h"
#include "download.h"
#include "ftp.h"
#include "root.h"
#include "signed_firmware.h"
#include "util.h"

namespace cp_fsm {

namespace {

constexpr size_t kFileNameMax = 44;  // as the downloader cuts it
constexpr long kSmallFileSeconds = 20;  // a signature or a feed file
// Statuses of a signed update (OCPP 1.6 only).
constexpr int kInvalidSignature = 12, kSignatureVerified = 13;

std::array<std::unique_ptr<loop::Process>, kChargingPoints> installers;
// The location each point's signed update fetched: its install takes that
// file, whatever a request that came meanwhile stored for the next update.
std::array<std::string, kChargingPoints> fetched_locations;
// The files each point's update wrote into /tmp (the image, its signature):
// deleted when the update ends, installed or not, so that /tmp (RAM on a
// unit) holds one update's files at most and none that failed a check.
std::array<std::vector<std::string>, kChargingPoints> update_files;

void keep_update_file(int cp, const std::string &path) { update_files[static_cast<size_t>(cp)].push_back(path); }

void drop_update_files(int cp) {
  for (const std::string &f : update_files[static_cast<size_t>(cp)])
    if (::unlink(f.c_str()) == 0) LOGINFO("firmware file %s deleted", f.c_str());
  update_files[static_cast<size_t>(cp)].clear();
}

bool has(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

// The update ended: the point's connectors are free again (and take up an
// update requested while this one ran, whose pending flag is set).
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
  drop_update_files(cp);
  queue_firmware_status(cp_serial(cp).c_str(), status);
  firmware_signed_clear(cp_serial(cp).c_str());
  release_connectors(cp);
}

void installed(int cp) {
  drop_update_files(cp);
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

// Fetches url into path through a temporary of the one writer renamed at
// the end, bounded in size by the free room of path's folder (at most the
// largest image a unit takes) and in time by the low-speed limit; a total
// time-out in seconds besides when total_s is not 0. done(ok) runs when the
// transfer ended; a failed one leaves no file.
int fetch_to_file(const std::string &url, const std::string &path, long total_s, std::function<void(bool)> done) {
  auto sink = std::make_shared<download_sink>();
  sink->max = download::bound(path.substr(0, path.rfind('/') + 1));
  if (sink->max == 0) {
    LOGERR("no room for %s", path.c_str());
    return -1;
  }
  auto file = std::make_shared<AtomicFile>();
  if (atomic_open(path, 0600, *file) != 0) return -1;
  FILE *out = fdopen(file->fd, "wb");
  if (!out) {
    atomic_abort(*file);
    return -1;
  }
  sink->out = out;
  CURL *easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_bound_download(easy, sink.get());
  if (total_s > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT, total_s);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_fresh_connection(easy);
  int rc = curl_engine_add(easy, [out, sink, file, done](CURL *e, CURLcode result) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(e);
    bool ok = std::fflush(out) == 0 && ::fsync(fileno(out)) == 0;
    ok = std::fclose(out) == 0 && ok && result == CURLE_OK && ((code >= 200 && code < 300) || code == 226);
    file->fd = -1;
    if (ok)
      ok = atomic_commit(*file) == 0;
    else
      atomic_abort(*file);
    done(ok);
  });
  if (rc != 0) {
    std::fclose(out);
    file->fd = -1;
    atomic_abort(*file);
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
  // The pending flag was cleared when the update started: set now, it is an
  // UpdateFirmware that came while the update ran, whose location stays for
  // the connectors to take up.
  if (uci_chargingpoint_rt_common_todo_update_firmware_get(rt)) return;
  uci_chargingpoint_rt_common_ftp_location_set(rt, "unknown");
  uci_chargingpoint_rt_save(rt);
}

bool firmware_update_over(hsm::Machine &mm, const hsm::Event &) {
  const Fsm &m = fsm_of(mm);
  if (uci_chargingpoint_rt_common_todo_update_firmware_get(rt_of(m))) return true;  // a later request waits
  const char *location = uci_chargingpoint_rt_common_ftp_location_get(rt_of(m));
  if (!location || !*location || std::strcmp(location, "unknown") == 0) return true;
  LOGINFO("update of %s running: its available is not taken", lc_name_of(m).c_str());
  return false;
}

void firmware_install(Fsm &m) {
  const int cp = m.cp_index;
  LOGINFO("start download... lconn index %d", m.lconn_index);
  const char *loc = uci_chargingpoint_rt_common_ftp_location_get(rt_of(m));
  const std::string &fetched = fetched_locations[static_cast<size_t>(cp)];
  const std::string location = !fetched.empty() ? fetched : loc ? loc : "";
  std::string name = location_file_name(location).substr(0, kFileNameMax);
  install_plan plan = firmware_install_plan(name);
  const std::string file = station::path("/tmp/") + name;
  // The downloaded image is this update's (a name refused never reached
  // /tmp).
  if (valid_file_name(name)) keep_update_file(cp, file);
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
  int rc = fetch_to_file(location + ".sig", sig, kSmallFileSeconds, [cp, file, sig, plan](bool fetched) {
    if (fetched) keep_update_file(cp, sig);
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
  fetched_locations[static_cast<size_t>(cp)] = location;
  // Whatever an update before this one left.
  drop_update_files(cp);
  auto failed = [](int point) { install_failed(point, "the file cannot be fetched", ocpp::kDownloadFailed); };
  if (!valid_file_name(name)) {
    LOGERR("firmware not fetched: file name not allowed");
    failed(cp);
    return;
  }
  // An image takes what the link allows: no total time, only the stall bound.
  const std::string path = station::path("/tmp/") + name;
  int rc = fetch_to_file(location, path, 0, [cp, failed, path](bool ok) {
    if (!ok) {
      LOGERR("firmware not fetched");
      failed(cp);
      return;
    }
    keep_update_file(cp, path);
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
    int rc = fetch_to_file(location, station::path("/etc/config/opkg.conf"), kSmallFileSeconds, [serial](bool ok) {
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
