// UpdateFirmware and SignedUpdateFirmware: the location and the retrieve
// date go into the point's run-time package, and when the date has come the
// idle connectors are sent into their update (the charge-point machine
// downloads and installs). A signed update keeps its signing certificate and
// signature beside the pending update; the install step checks the file
// against them before anything is installed.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <array>
#include <climits>
#include <cstring>

#include "certs.h"
#include "chargingpoint.h"
#include "connectors.h"
#include "ftp.h"
#include "log.h"
#include "ocpp_numbers.h"
#include "ocppchargingpointfsm.h"
#include "queue.h"
#include "request.h"
#include "root.h"
#include "services.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "util.h"
#include "wsjson.h"

namespace {

constexpr size_t kLocationMax = 512;  // what ftp_location holds
constexpr int64_t kTimerStepMs = INT_MAX;
constexpr int kDownloadScheduled = 3;
constexpr const char *kSignedDir = "/home/talvend/firmware/";

ws_firmware_check_hook check_hook = nullptr;
// Milliseconds still to wait after the step the timer runs now.
std::array<int64_t, kChargingPoints> timer_left{};

// Stores "retries" and "retryInterval" of the request; absent ones become 0
// when zero_absent, else stay as they were.
void store_retries(uci_chargingpoint_rt_ctx *rt, const rapidjson::Value &o, bool zero_absent) {
  auto it = o.FindMember("retries");
  if (it != o.MemberEnd() && it->value.IsInt()) {
    int n = it->value.GetInt();
    uci_chargingpoint_rt_common_ftp_retries_set(rt, static_cast<int16_t>(n < 0 ? 0 : n > SHRT_MAX ? SHRT_MAX : n));
  } else if (zero_absent) {
    uci_chargingpoint_rt_common_ftp_retries_set(rt, 0);
  }
  it = o.FindMember("retryInterval");
  if (it != o.MemberEnd() && it->value.IsInt())
    uci_chargingpoint_rt_common_ftp_retry_interval_set(rt, it->value.GetInt());
  else if (zero_absent)
    uci_chargingpoint_rt_common_ftp_retry_interval_set(rt, 0);
  uci_chargingpoint_rt_save(rt);
}

bool connector_zero_maps(int cp) {
  std::array<int, 3> lcs{};
  if (ocpp_connector2logical_connectors(0, 9, getConnectorTypeFromSnFc(cp_serial(cp).c_str()), lcs) < 1) {
    LOGERR("Wrong connector");
    return false;
  }
  return true;
}

bool in_state(const char *state, std::initializer_list<const char *> names) {
  for (const char *n : names)
    if (state && std::strcmp(state, n) == 0) return true;
  return false;
}

void timer_step(int cp) {
  loop::Timeout &t = cp_firmware_update_timer(cp);
  int64_t left = timer_left[static_cast<size_t>(cp)];
  int64_t step = left > kTimerStepMs ? kTimerStepMs : left;
  timer_left[static_cast<size_t>(cp)] = left - step;
  t.cb = [cp](loop::Timeout &) {
    if (timer_left[static_cast<size_t>(cp)] > 0) {
      timer_step(cp);
      return;
    }
    if (check_hook) check_hook(cp);
  };
  t.set(step);
}

// The retrieve date has come: every idle connector goes into its update;
// one that is Unavailable comes back Unavailable afterwards (its own
// scheduled inoperative, which the connector's return to available turns
// into Unavailable).
void update_idle_connectors(int cp) {
  LOGINFO("Expired retrieve date");
  for (int k = 0; k < cp_logical_connector_count(cp); ++k) {
    LOGINFO("check lcon %s if available to update", cp_lc_name(cp, k).c_str());
    const int fsm = cp_lc_fsm_index(cp, k);
    const char *state = ws_machine_state(fsm);
    if (in_state(state, {"available", "ready", "ev_connected", "faulted", "unavailable"})) {
      if (in_state(state, {"unavailable"})) {
        uci_chargingpoint_connector_todo_scheduled_inoperative_set(cp_uci(cp), k + 1, true);
        uci_chargingpoint_save(cp_uci(cp));
      }
      LOGINFO("logicon %d is available to update so to update firmware", k);
      ws_post_signal(fsm, "UPDATE_FIRMWARE");
    } else {
      LOGINFO("logicon %d is unavailable to update", k);
    }
  }
}

// Stores the pending update; false (logged) when the location does not fit.
bool store_update(int cp, const std::string &location, time_t retrieve) {
  if (location.size() > kLocationMax) {
    LOGERR("location longer than %zu characters", kLocationMax);
    return false;
  }
  uci_chargingpoint_rt_ctx *rt = cp_uci_rt(cp);
  LOGINFO("location %s", redact_url(location).c_str());
  uci_chargingpoint_rt_common_ftp_location_set(rt, location.c_str());
  uci_chargingpoint_rt_common_ftp_retrieve_date_set(rt, retrieve > INT_MAX ? INT_MAX : static_cast<int>(retrieve));
  uci_chargingpoint_rt_common_todo_update_firmware_set(rt, true);
  uci_chargingpoint_rt_save(rt);
  return true;
}

// The update is scheduled for the retrieve date, or started now. 1 when it
// waits for its date.
bool schedule_update(int cp, time_t retrieve) {
  const time_t now = time(nullptr);
  if (retrieve > now) {
    LOGINFO("Future retrieve date!");
    LOGINFO("timeout update firmware: %d", static_cast<int>(retrieve - now > INT_MAX ? INT_MAX : retrieve - now));
    firmware_update_timer_arm(cp, static_cast<int64_t>(retrieve - now) * 1000);
    return true;
  }
  cp_firmware_update_timer(cp).cancel();
  update_idle_connectors(cp);
  return false;
}

// True while an update of the point runs (its connectors are in it).
bool update_running(int cp) {
  for (int k = 0; k < cp_logical_connector_count(cp); ++k)
    if (in_state(ws_machine_state(cp_lc_fsm_index(cp, k)), {"update_firmware"})) return true;
  return false;
}

void method_update_firmware(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  const int cp = ws_request_begin(payload, io, "UpdateFirmware", "Validation Update Firmware Rx failed",
                                  "UpdateFirmware", d);
  if (cp < 0) return;
  const std::string location = ws_member_text(d, "location");
  const std::string date = ws_member_text(d, "retrieveDate");
  // The answer has no status: an update that cannot be taken is answered
  // and reported failed at once, so the central system does not wait.
  time_t retrieve = 0;
  const bool maps = connector_zero_maps(cp);
  const bool dated = maps && ws_parse_datetime(date.c_str(), &retrieve) == 0;
  if (maps && !dated) LOGERR("error getting expiry date");
  if (!dated || !store_update(cp, location, retrieve)) {
    ws_send_callresult(io, id, "UpdateFirmware", "{}");
    cp_fsm::queue_firmware_status(cp_serial(cp).c_str(), ocpp::kDownloadFailed);
    return;
  }
  store_retries(cp_uci_rt(cp), d, true);
  // While an update runs this one waits, pending, for its end: the
  // connectors take it up when they are free again (and its date has
  // come). A plain update replaces a signed one that was pending, not one
  // that runs.
  if (update_running(cp))
    LOGINFO("a firmware update runs: this one follows it");
  else
    firmware_signed_clear(cp_serial(cp).c_str());
  schedule_update(cp, retrieve);
  ws_send_callresult(io, id, "UpdateFirmware", "{}");
}

// The reply status of a signing certificate: "Accepted" when it is valid now
// and one of the manufacturer roots or the central system's CA issued it.
const char *signing_certificate_status(int cp, const std::string &pem) {
  X509Chain chain = read_chain_pem(pem);
  if (chain.empty()) {
    LOGERR("Error can't read X509 data into memory\n");
    return "Rejected";
  }
  bool good = verify_validity(chain.front().get()) == 1;
  if (good) {
    LOGINFO("time valid cert");
    const std::string ca_path = station::path(uci_talvend_internal_ssl_ca_filepath_get());
    if (::access(ca_path.c_str(), R_OK) != 0) {
      LOGERR("failded to read CA server path");
      return "Rejected";
    }
    X509Chain ca = read_chain_file(ca_path);
    if (ca.empty()) {
      LOGERR("Error loading CA cert into memory\n");
      return "Rejected";
    }
    X509Chain makers = read_chain_file(station::path(uci_talvend_internal_firmware_signing_certificates_get()));
    std::vector<X509 *> roots;
    for (const auto &c : makers) roots.push_back(c.get());
    for (const auto &c : ca) roots.push_back(c.get());
    X509Chain rest;
    for (size_t k = 1; k < chain.size(); ++k) rest.push_back(std::move(chain[k]));
    good = verify_certificate(chain.front().get(), rest, roots, 0) == 0;
  }
  if (good) return "Accepted";
  queue_add_security_event_notification(cp_serial(cp).c_str(), static_cast<uint64_t>(time(nullptr)),
                                        "InvalidFirmwareSigningCertificate");
  LOGINFO("Security Event Notification: InvalidFirmwareSigningCertificate");
  return "InvalidCertificate";
}

void method_signed_update_firmware(const std::string &payload, ubox_io &io, const std::string &id) {
  rapidjson::Document d;
  const int cp = ws_request_begin(payload, io, "SignedUpdateFirmware", "Validation Signed update firmware Rx failed",
                                  "UpdateFirmware", d);
  if (cp < 0) return;
  auto fw = d.FindMember("firmware");
  static const rapidjson::Value none(rapidjson::kObjectType);
  const rapidjson::Value &firmware = fw != d.MemberEnd() ? fw->value : none;
  const std::string location = ws_member_text(firmware, "location");
  const std::string date = ws_member_text(firmware, "retrieveDateTime");
  const std::string certificate = ws_member_text(firmware, "signingCertificate");
  const std::string signature = ws_member_text(firmware, "signature");
  store_retries(cp_uci_rt(cp), d, false);
  auto answer = [&](const char *status) {
    ws_send_callresult(io, id, "SignedUpdateFirmware", std::string(R"({"status":")") + status + "\"}");
  };
  // The certificate and signature of a running update are not replaced.
  if (update_running(cp)) {
    LOGWARN("a firmware update runs: SignedUpdateFirmware rejected");
    answer("Rejected");
    return;
  }
  const char *status = signing_certificate_status(cp, certificate);
  if (std::strcmp(status, "Accepted") != 0) {
    answer(status);
    return;
  }
  time_t retrieve = 0;
  if (!connector_zero_maps(cp)) {
    answer("Rejected");
    return;
  }
  if (ws_parse_datetime(date.c_str(), &retrieve) != 0) {
    LOGERR("error getting expiry date");
    answer("Rejected");
    return;
  }
  const std::string serial = cp_serial(cp);
  if (firmware_signed_save(serial.c_str(), certificate, signature) != 0 || !store_update(cp, location, retrieve)) {
    firmware_signed_clear(serial.c_str());
    answer("Rejected");
    return;
  }
  if (schedule_update(cp, retrieve)) queue_add_signed_firmware_status_notification(serial.c_str(), kDownloadScheduled);
  answer("Accepted");
}

// ---- the kept certificate and signature ----

std::string signed_dir(const char *serial) { return station::path(kSignedDir) + (serial ? serial : ""); }

bool read_all(const std::string &path, std::string &out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() <= kCertsMaxPem) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

// Written whole through the one writer, 0600, no link followed.
bool write_private(const std::string &path, const std::string &text) {
  return write_file_atomic(path, text, 0600) == 0;
}

bool base64_decode(const std::string &in, std::string &out) {
  std::string clean;
  for (char c : in)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
  if (clean.empty() || clean.size() % 4 != 0) return false;
  out.assign(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return false;
  size_t pad = clean.size() - clean.find_last_not_of('=') - 1;
  if (pad > 2) return false;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

}  // namespace

void firmware_update_timer_arm(int cp, int64_t delay_ms) {
  if (cp < 0 || cp >= kChargingPoints) return;
  timer_left[static_cast<size_t>(cp)] = delay_ms < 0 ? 0 : delay_ms;
  timer_step(cp);
}

void ws_set_firmware_check_hook(ws_firmware_check_hook fn) { check_hook = fn; }

int firmware_signed_save(const char *serial, const std::string &cert_pem, const std::string &signature_b64) {
  const std::string dir = signed_dir(serial);
  if (!serial || !*serial || mkdir_p(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
    LOGERR("cannot keep the signed update of %s", serial ? serial : "");
    return -1;
  }
  if (!write_private(dir + "/signing_certificate.pem", cert_pem) || !write_private(dir + "/signature", signature_b64)) {
    LOGERR("cannot keep the signed update of %s", serial);
    firmware_signed_clear(serial);
    return -1;
  }
  return 0;
}

bool firmware_signed_pending(const char *serial) {
  struct stat st {};
  return serial && *serial && ::lstat((signed_dir(serial) + "/signature").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void firmware_signed_clear(const char *serial) {
  if (!serial || !*serial) return;
  const std::string dir = signed_dir(serial);
  ::unlink((dir + "/signing_certificate.pem").c_str());
  ::unlink((dir + "/signature").c_str());
}

int firmware_signed_verify(const char *serial, const std::string &file, std::string &why) {
  const std::string dir = signed_dir(serial);
  std::string pem, b64;
  if (!read_all(dir + "/signing_certificate.pem", pem) || !read_all(dir + "/signature", b64)) {
    why = "no signed update kept";
    return 0;
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = "the file cannot be read";
    return 0;
  }
  int ok = firmware_signature_verify(pem, b64, fd, why);
  ::close(fd);
  return ok;
}

int firmware_signature_verify(const std::string &cert_pem, const std::string &signature_b64, int fd,
                              std::string &why) {
  std::string sig;
  if (!base64_decode(signature_b64, sig)) {
    why = "the signature is not base64";
    return 0;
  }
  X509Ptr cert = read_cert_pem(cert_pem);
  EVP_PKEY *key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  if (!key) {
    why = "no signing certificate";
    return 0;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1;
  unsigned char buf[16384];
  ssize_t n = 0;
  while (ok && (n = ::read(fd, buf, sizeof buf)) > 0) ok = EVP_DigestVerifyUpdate(ctx, buf, static_cast<size_t>(n)) == 1;
  if (ok && n < 0) {
    why = "the file cannot be read";
    ok = false;
  } else if (!ok || EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char *>(sig.data()), sig.size()) != 1) {
    why = "the signature does not verify";
    ok = false;
  }
  EVP_MD_CTX_free(ctx);
  return ok ? 1 : 0;
}

void ws_firmware_services_register() {
  ws_register_request_handler("UpdateFirmware", method_update_firmware);
  ws_register_request_handler("SignedUpdateFirmware", method_signed_update_firmware);
}
