// The certificate requests of the OCPP 1.6 security extension:
// CertificateSigned, ExtendedTriggerMessage, InstallCertificate,
// GetInstalledCertificateIds, DeleteCertificate; and the operations they
// share with the Plug-and-Charge DataTransfers.
#include <unistd.h>

#include <array>
#include <cstring>

#include "certificate_ops.h"
#include "chargingpoint.h"
#include "connectors.h"
#include "log.h"
#include "onliner.h"
#include "queue.h"
#include "request_common.h"
#include "root.h"
#include "services.h"
#include "uci_certificates.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "wsjson.h"

namespace {

// Handles five certificate requests and holds the storing, hashing and deleting steps behind them.
// A handler validates and parses the payload, passes the certificate text through the shared
// operations, and answers with a status. Storing runs in a fixed order: checks, registration of
// the serial number, saving of the file, and then the option that names the file. A refusal on the
// way therefore leaves the options as they were. The handlers share these hooks, and a triggered
// signing request also waits in a buffer for its timer.
certs_hooks hooks;

constexpr const char *kChargePointCertificate = "ChargePointCertificate";
// Milliseconds between an accepted SignChargePointCertificate trigger and the queueing of the
// signing request.
constexpr int64_t kCsrDelayMs = 3000;
// Firmware and log upload statuses as their notifications number them.
constexpr int kFwDownloadScheduled = 3, kFwIdle = 5;
constexpr int kLogIdle = 0, kLogUploading = 3;

// The request of the last SignChargePointCertificate and the point it goes to.
std::string csr_buffer;
// -1 until a first trigger has made a request. There is one buffer and one point, so a second
// trigger within the delay replaces what the first one left here.
int csr_point = -1;
loop::Timeout csr_timer;

// An option counts as unset when it is empty or begins with "none", the word certs_delete writes
// into an option whose file it removes.
bool is_none(const std::string &p) { return p.empty() || p.compare(0, 4, "none") == 0; }

void answer_status(ubox_io &io, const std::string &id, const char *action, const char *status) {
  ws_send_callresult(io, id, action, std::string(R"({"status":")") + status + "\"}");
}

// The handlers call FindMember on the result, which RapidJSON allows only on an object, so valid
// JSON such as an array or a bare number fails here too.
bool parse(const std::string &payload, rapidjson::Document &d) {
  d.Parse(payload.c_str(), payload.size());
  return !d.HasParseError() && d.IsObject();
}

// The certificates of the file at a system path; empty (logged) when there
// is none.
X509Chain read_roots(const std::string &path) {
  // Options hold system paths. station::path turns one into the path that is really opened, so
  // both the access test and the read must go through it.
  if (is_none(path) || ::access(station::path(path).c_str(), R_OK) != 0) {
    LOGERR("failded to read CA server path");
    return {};
  }
  X509Chain roots = read_chain_file(station::path(path));
  if (roots.empty()) LOGERR("Error loading CA cert into memory\n");
  return roots;
}

// Registers the serial number of cert: the slot, or -1 (logged).
int register_serial(X509 *cert, std::string &serial) {
  serial = certificate_get_serialnumber(X509_get0_serialNumber(cert));
  if (serial.empty()) {
    LOGERR("Error getting serial number from certificate");
    return -1;
  }
  // A serial number is registered once. Sending an installed certificate again ends here, and the
  // caller answers Rejected without touching the stored one.
  if (uci_certificates_find_Cert(serial) >= 0) {
    LOGINFO("dont save it");
    return -1;
  }
  // The entry now exists without a file. The caller must take it back if saving the file fails.
  return uci_certificates_Cert_add(serial);
}

// The paths a stored certificate may have: under one of the two stores.
bool store_path_ok(const std::string &p) {
  // True only with a separator and at least one character after the directory, so the directory
  // itself, or a sibling whose name merely starts the same way, does not pass.
  auto under = [&](const char *dir) {
    const size_t n = std::strlen(dir);
    return p.size() > n + 1 && p.compare(0, n, dir) == 0 && p[n] == '/';
  };
  // The path comes from a stored property and is later read or unlinked, so any ".." is refused,
  // even inside a file name, because it could lead out of the store.
  return (under(kCertsOcppDir) || under(kCertsIso15118Dir)) && p.find("..") == std::string::npos;
}

// The link's options change only after certs_take_signed_chain has returned a path. Each earlier
// exit answers Rejected and leaves the current client certificate and key in use.
void method_certificate_signed(const std::string &payload, ubox_io &io, const std::string &id) {
  const char *action = "CertificateSigned";
  rapidjson::Document d;
  if (!ws_validate(payload, action, false) || !parse(payload, d)) {
    LOGERR("Validation CertificateSigned Rx failed");
    answer_status(io, id, action, "Rejected");
    return;
  }
  LOGDEBUG("INCOMING: Certificate signed");
  const char *text = certs_member_text(d, "certificateChain");
  LOGINFO("certchain: %s", text ? text : "");
  // A missing certificateChain is read as empty text, which gives an empty chain and the same
  // Rejected as unreadable PEM.
  X509Chain chain = read_chain_pem(text ? text : "");
  if (chain.empty()) {
    LOGERR("Error can't read X509 data into memory\n");
    answer_status(io, id, action, "Rejected");
    return;
  }
  const std::string path = certs_take_signed_chain(chain, kChargePointCertificate, kCertsOcppDir,
                                                   uci_talvend_internal_ssl_ca_filepath_get(), X509_PURPOSE_SSL_CLIENT);
  if (path.empty()) {
    answer_status(io, id, action, "Rejected");
    return;
  }
  // The client certificate and the key behind its request, used when the
  // link's context is next made.
  const std::string key = std::string(kCertsOcppDir) + "/private.key";
  // Certificate and key are set together under one commit, since the chain was checked against
  // exactly this key file and a mixed pair would not work for TLS.
  uci_talvend_internal_ssl_cert_filepath_set(path.c_str());
  uci_talvend_internal_ssl_key_filepath_set(key.c_str());
  uci_talvend_commit();
  LOGINFO("save private key at uci: %s", key.c_str());
  // The hook is null until ws_set_certificate_hooks has supplied one.
  if (hooks.expiry_check) hooks.expiry_check();
  LOGINFO("cert saved uci at path: %s", path.c_str());
  answer_status(io, id, action, "Accepted");
}

void csr_timer_cb(loop::Timeout &) {
  // The timer fires well after the trigger, so the point, its serial and the buffer are tested
  // again here. If one is missing, nothing is queued.
  if (csr_point < 0 || csr_point >= kChargingPoints || cp_serial(csr_point).empty() || csr_buffer.empty()) return;
  queue_add_sign_certificate(cp_serial(csr_point).c_str(), csr_buffer.c_str());
}

// What the point's firmware update is doing: the step last reported while
// an update runs, DownloadScheduled while one waits for its date or for
// its connectors, else Idle.
int firmware_status_now(int cp) {
  // A waiting update comes first: with this flag set, the answer is 3 whatever step was reported
  // last.
  if (uci_chargingpoint_rt_common_todo_update_firmware_get(cp_uci_rt(cp))) return kFwDownloadScheduled;
  bool running = false;
  for (int k = 0; k < cp_logical_connector_count(cp); ++k)
    running = running || ws_state_is(ws_lc_state(cp, k), {"update_firmware"});
  const int last = queue_last_firmware_status(cp_serial(cp).c_str());
  // The last reported step counts only while some connector is in update_firmware. For example, a
  // last step of 1 gives 1 during an update but 5 (Idle) once no connector is updating, and a
  // negative value, meaning no usable step, also gives 5.
  return running && last >= 0 && last != kFwIdle ? last : kFwIdle;
}

// The branches are tried in order and the first match decides: connector range, then registration,
// then the three messages handled here, and last the ones left to ws_trigger. Moving the
// registration test down would let these three be promised before a BootNotification is accepted.
void method_extended_trigger_message(const std::string &payload, ubox_io &io, const std::string &id) {
  const char *action = "ExtendedTriggerMessage";
  rapidjson::Document d;
  if (!ws_validate(payload, action, false) || !parse(payload, d)) {
    LOGERR("Validation TriggerMessage Rx failed");
    return;
  }
  LOGDEBUG("INCOMING: TriggerMessage");
  const int cp = io.cp;
  if (cp < 0 || cp >= kChargingPoints || cp_serial(cp).empty() || !cp_uci(cp) || !cp_uci_rt(cp)) {
    LOGERR("Wrong chargeboxId");
    return;
  }
  const char *requested = certs_member_text(d, "requestedMessage");
  const char *status = "Accepted";
  int64_t connector = 0;
  // The range is tested only when connectorId was read. Zero is allowed: on a point with 2
  // physical connectors, 0 to 2 pass, while -1 and 3 are Rejected.
  if (ws_member_int(d, "connectorId", connector) &&
      (connector < 0 || connector > uci_chargingpoint_common_physical_connectors_get(cp_uci(cp)))) {
    // A connector the point does not have: nothing is sent for it.
    LOGERR("Wrong connector JSON");
    status = "Rejected";
  } else if (!queue_registration_accepted(cp) && requested &&
             (std::strcmp(requested, "SignChargePointCertificate") == 0 ||
              std::strcmp(requested, "FirmwareStatusNotification") == 0 ||
              std::strcmp(requested, "LogStatusNotification") == 0)) {
    // Nothing but a BootNotification goes out before one is accepted: what
    // would only follow the acceptance is refused, not promised.
    LOGINFO("ExtendedTriggerMessage %s refused: the BootNotification is not accepted yet", requested);
    status = "Rejected";
  } else if (requested && std::strcmp(requested, "SignChargePointCertificate") == 0) {
    // No request can be made (no key, or it does not open): nothing would
    // follow, so the trigger is refused rather than accepted.
    if (generate_cert_req_pem(csr_buffer, kCertsOcppDir) != 0) {
      status = "Rejected";
    } else {
      // The request is already in csr_buffer. Only its queueing waits for the timer, while the
      // answer goes out at the end of this call.
      csr_point = cp;
      csr_timer.cb = csr_timer_cb;
      csr_timer.set(kCsrDelayMs);
    }
  } else if (requested && std::strcmp(requested, "FirmwareStatusNotification") == 0) {
    queue_add_signed_firmware_status_notification(cp_serial(cp).c_str(), firmware_status_now(cp));
  } else if (requested && std::strcmp(requested, "LogStatusNotification") == 0) {
    // The log status is worked out now from whether an upload is running, so it reads Uploading or
    // Idle and no finished or failed result.
    queue_add_log_status_notification(cp_serial(cp).c_str(),
                                      ws_log_upload_running(cp_serial(cp)) ? kLogUploading : kLogIdle);
  } else {
    // The messages TriggerMessage sends, for the connector it names.
    const int r = ws_trigger(cp, d, requested);
    // ws_trigger's result has three outcomes: 0 is Accepted, a positive value Rejected, and a
    // negative one NotImplemented.
    status = r == 0 ? "Accepted" : r > 0 ? "Rejected" : "NotImplemented";
  }
  answer_status(io, id, action, status);
}

void method_install_certificate(const std::string &payload, ubox_io &io, const std::string &id) {
  const char *action = "InstallCertificate";
  rapidjson::Document d;
  if (!ws_validate(payload, action, false) || !parse(payload, d)) {
    LOGERR("Validation InstallCertificate Rx failed");
    answer_status(io, id, action, "Rejected");
    return;
  }
  LOGDEBUG("INCOMING: InstallCertificate");
  const char *type_text = certs_member_text(d, "certificateType");
  const std::string type = type_text ? type_text : "";
  const char *text = certs_member_text(d, "certificate");
  LOGINFO("certchain: %s", text ? text : "");
  X509Ptr cert = read_cert_pem(text ? text : "");
  if (!cert) {
    LOGERR("Error can't read X509 data into memory\n");
    answer_status(io, id, action, "Rejected");
    return;
  }
  // Storing comes first because the anchor option below needs the path of the saved file. An empty
  // path means nothing was kept.
  const std::string path = certs_take_root(cert.get(), type, kCertsOcppDir);
  if (path.empty()) {
    answer_status(io, id, action, "Rejected");
    return;
  }
  // The central system's root is the link's TLS anchor; a manufacturer's
  // root only ever checks firmware signers.
  if (type == "CentralSystemRootCertificate") {
    // Only the option moves to the new root. The root it named before stays registered and stored
    // until it is deleted by its own request.
    uci_talvend_internal_ssl_ca_filepath_set(path.c_str());
    uci_talvend_commit();
  }
  LOGINFO("cert saved uci at path: %s", path.c_str());
  answer_status(io, id, action, "Accepted");
}

// The answer is built while the slots are walked, and the status is written last because it
// depends on how many hash entries succeeded.
void method_installed_certificate_ids(const std::string &payload, ubox_io &io, const std::string &id) {
  const char *action = "GetInstalledCertificateIds";
  rapidjson::Document d;
  if (!ws_validate(payload, action, false) || !parse(payload, d)) {
    LOGERR("Validation GetInstalledCertificateIds Rx failed");
    ws_send_callresult(io, id, action, R"({"status":"NotFound"})");
    return;
  }
  LOGDEBUG("INCOMING: Get Installed certificate ids");
  const char *type_text = certs_member_text(d, "certificateType");
  const std::string type = type_text ? type_text : "";
  LOGINFO("certType request arr: %s", type.c_str());
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  w.StartObject();
  int found = 0;
  for (int slot = 0; slot < kCertSlots; ++slot) {
    // The type must match exactly the certType recorded for the slot.
    if (uci_certificates_entry(slot).empty() || uci_certificates_property(slot, "certType") != type) continue;
    CertificateHashData h;
    if (certs_slot_hash_data(slot, h) != 0) {
      LOGERR("no hash data for %s", uci_certificates_entry(slot).c_str());
      continue;
    }
    // The array is opened at the first usable entry, so a NotFound answer carries no
    // certificateHashData member. With three matching slots of which one yields no hash data, two
    // entries are written and the status is Accepted; if all three fail, it is NotFound.
    if (found++ == 0) {
      w.Key("certificateHashData");
      w.StartArray();
    }
    certs_write_hash_data(w, h);
  }
  if (found) w.EndArray();
  w.Key("status");
  w.String(found ? "Accepted" : "NotFound");
  w.EndObject();
  ws_send_callresult(io, id, action, b.GetString());
}

// Of the hash data in the request only serialNumber is used to find the certificate. Without it
// the answer is NotFound and nothing is deleted.
void method_delete_certificate(const std::string &payload, ubox_io &io, const std::string &id) {
  const char *action = "DeleteCertificate";
  rapidjson::Document d;
  if (!ws_validate(payload, action, false) || !parse(payload, d)) {
    LOGERR("Validation DeleteCertificate Rx failed");
    answer_status(io, id, action, "Failed");
    return;
  }
  LOGDEBUG("INCOMING: Delete Certificate Request");
  auto h = d.FindMember("certificateHashData");
  const char *serial = h != d.MemberEnd() ? certs_member_text(h->value, "serialNumber") : nullptr;
  LOGINFO("serial number: %s", serial ? serial : "");
  std::string path;
  answer_status(io, id, action, serial ? certs_delete(serial, path) : "NotFound");
}

}  // namespace

// The returned text belongs to the parsed document and is valid only as long as that document is.
// A member of another type counts as absent, while an empty string is returned as such.
const char *certs_member_text(const rapidjson::Value &o, const char *key) {
  if (!o.IsObject()) return nullptr;
  auto it = o.FindMember(key);
  return it != o.MemberEnd() && it->value.IsString() ? it->value.GetString() : nullptr;
}

std::string certs_take_signed_chain(const X509Chain &chain, const std::string &type, const std::string &dir,
                                    const std::string &roots_path, int purpose) {
  if (chain.empty()) return {};
  X509 *leaf = chain.front().get();
  if (verify_validity(leaf) != 1) {
    LOGERR("certificate not valid now");
    return {};
  }
  LOGINFO("time valid cert");
  // anchors holds bare pointers into roots, so roots must stay alive until verify_certificate has
  // returned.
  X509Chain roots = read_roots(roots_path);
  if (roots.empty()) return {};
  std::vector<X509 *> anchors;
  for (const X509Ptr &r : roots) anchors.push_back(r.get());
  X509Chain rest;
  for (size_t i = 1; i < chain.size(); ++i) {
    // The intermediates end up owned by both chain and rest, and each owner frees its
    // certificates. The extra reference keeps the second release from freeing a certificate twice.
    // For a chain of three, rest gets elements 1 and 2, and the leaf is passed separately.
    X509_up_ref(chain[i].get());
    rest.emplace_back(chain[i].get());
  }
  if (verify_certificate(leaf, rest, anchors, purpose) != 0) {
    LOGERR("not valid signature");
    return {};
  }
  const std::string key = dir + "/private.key";
  // The pass phrase is read from the same directory as the key, so dir selects the pair for either
  // store.
  if (!certificate_matches_key(leaf, key, key_passphrase(dir + "/passphrase.txt", key))) {
    LOGERR("certificate does not belong to the key %s", key.c_str());
    return {};
  }
  std::string serial;
  // Registration comes after all checks, so a refused chain leaves no entry, and before saving,
  // because the save needs the slot number.
  const int slot = register_serial(leaf, serial);
  if (slot < 0) return {};
  std::string path = save_certificate_leaf_chain(chain, type, slot, dir);
  // Without this rollback the serial number would stay registered with no file, and a later
  // attempt with the same certificate would be refused as a duplicate.
  if (path.empty()) uci_certificates_Cert_list_delete(serial);
  return path;
}

// Here the validity period is the only check on the certificate's content; no chain and no key is
// involved. Registration and rollback work as for a signed chain.
std::string certs_take_root(X509 *cert, const std::string &type, const std::string &dir) {
  if (verify_validity(cert) != 1) {
    LOGERR("certificate not valid now");
    return {};
  }
  LOGINFO("time valid cert");
  std::string serial;
  const int slot = register_serial(cert, serial);
  if (slot < 0) return {};
  std::string path = save_certificate(cert, type, slot, dir);
  if (path.empty()) uci_certificates_Cert_list_delete(serial);
  return path;
}

int certs_slot_hash_data(int slot, CertificateHashData &out) {
  const std::string path = uci_certificates_property(slot, "certPATH");
  if (!store_path_ok(path)) return -1;
  std::vector<std::string> issuers;
  for (int i = 0; i < kCertSlots; ++i) {
    const std::string p = uci_certificates_property(i, "certPATH");
    // The slot's own file is left out because it is already passed as the first argument.
    if (i != slot && store_path_ok(p)) issuers.push_back(station::path(p));
  }
  // The anchors may lie outside the two stores, so they are held only to being set, not to
  // store_path_ok. A null option is treated as unset.
  for (const char *anchor : {uci_talvend_internal_ssl_ca_filepath_get(), uci_talvend_internal_v2g_root_ca_filepath_get()})
    if (!is_none(anchor ? anchor : "")) issuers.push_back(station::path(anchor));
  return certificate_file_hash_data(station::path(path), issuers, out);
}

const char *certs_delete(const std::string &serial_text, std::string &path) {
  std::string serial = serial_text;
  // The lookup is made in upper case, so a request for "0a1f" finds the entry "0A1F".
  for (char &c : serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  LOGINFO("serial number toupper: %s", serial.c_str());
  const int slot = uci_certificates_find_Cert(serial);
  LOGINFO("pos cer: %d", slot);
  if (slot < 0) return "NotFound";
  for (const std::string &p : uci_certificates_get(slot)) LOGINFO("pos cert: %d, property: %s", slot, p.c_str());
  // Read before the package entry is removed at the end, since the path is known only from that
  // entry.
  path = uci_certificates_property(slot, "certPATH");
  if (store_path_ok(path)) {
    LOGINFO("certPATH found: %s", path.c_str());
    struct Option {
      const char *(*get)();
      int (*set)(const char *);
      const char *log;
    };
    // Each option that can name a stored file has its getter and setter here. A new option of that
    // kind needs a row, or it would keep naming a deleted file.
    const Option options[] = {
        {uci_talvend_internal_ssl_ca_filepath_get, uci_talvend_internal_ssl_ca_filepath_set, "delete ssl ca"},
        {uci_talvend_internal_v2g_root_ca_filepath_get, uci_talvend_internal_v2g_root_ca_filepath_set,
         "delete v2g root"},
        {uci_talvend_internal_ssl_cert_filepath_get, uci_talvend_internal_ssl_cert_filepath_set, "delete ssl cert"},
        {uci_talvend_internal_ssl_key_filepath_get, uci_talvend_internal_ssl_key_filepath_set,
         "delete ssl private key"},
    };
    bool changed = false;
    for (const Option &o : options) {
      const char *v = o.get();
      // The loop goes on after a match because several options may name the same file. The
      // comparison is of the exact system path text.
      if (v && path == v) {
        LOGINFO("%s", o.log);
        o.set("none");
        changed = true;
      }
    }
    // The options are committed before the file is unlinked, so the stored configuration stops
    // naming the file before it disappears.
    if (changed) uci_talvend_commit();
    // A failed unlink is only logged. The answer depends on the removal of the package entry
    // below.
    if (::unlink(station::path(path).c_str()) == 0) LOGINFO("The cert is deleted successfully.");
    else LOGERR("The cert is not deleted.");
  } else {
    LOGERR("no stored file for %s", serial.c_str());
    // The entry has no path within the stores, so no file is touched and the caller gets an empty
    // path. The entry itself is still removed.
    path.clear();
  }
  return uci_certificates_Cert_list_delete(serial) == 0 ? "Accepted" : "Failed";
}

void certs_write_hash_data(rapidjson::Writer<rapidjson::StringBuffer> &w, const CertificateHashData &h) {
  // The table points at the strings in h and copies nothing; it also fixes the order of the
  // members in the JSON.
  const std::pair<const char *, const std::string *> fields[] = {{"hashAlgorithm", &h.hashAlgorithm},
                                                                  {"issuerNameHash", &h.issuerNameHash},
                                                                  {"issuerKeyHash", &h.issuerKeyHash},
                                                                  {"serialNumber", &h.serialNumber}};
  w.StartObject();
  for (const auto &[k, v] : fields) {
    w.Key(k);
    w.String(v->c_str());
  }
  w.EndObject();
}

// Hands out the shared object itself, so a reference kept by a caller also sees hooks that are set
// later.
const certs_hooks &ws_certificate_hooks() { return hooks; }

void ws_set_certificate_hooks(void (*installed)(const char *), void (*deleted)(const char *), void (*expiry_check)()) {
  // All three are replaced at once; an argument passed as null clears that hook.
  hooks = {installed, deleted, expiry_check};
}

// The names must equal the action strings the handlers use for validation and for their answers.
void ws_certificate_services_register() {
  ws_register_request_handler("CertificateSigned", method_certificate_signed);
  ws_register_request_handler("ExtendedTriggerMessage", method_extended_trigger_message);
  ws_register_request_handler("InstallCertificate", method_install_certificate);
  ws_register_request_handler("GetInstalledCertificateIds", method_installed_certificate_ids);
  ws_register_request_handler("DeleteCertificate", method_delete_certificate);
}
