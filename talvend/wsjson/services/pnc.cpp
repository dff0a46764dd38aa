// Plug and Charge (ISO 15118) over DataTransfer from the central system: the
// charging station's signing request, the vehicle-to-grid certificates,
// contract authorization results and the EXI answers for the vehicle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "authorization.h"
#include "certificate_ops.h"
#include "chargingpoint.h"
#include "json_read.h"
#include "log.h"
#include "queue.h"
#include "root.h"
#include "services.h"
#include "uci_certificates.h"
#include "uci_talvend.h"
#include "util.h"
#include "whitelist.h"
#include "wsjson.h"

namespace {

constexpr const char *kPncVendor = "org.openchargealliance.iso15118pnc";
constexpr const char *kChainLogDir = "/var/run/talvend";
constexpr const char *kChainLog = "/var/run/talvend/certchainsigned";
// 1048576 bytes.
constexpr off_t kChainLogMax = 1 << 20;
constexpr int64_t kCsrDelayMs = 3000;
constexpr int64_t kDefaultExpiry = 2145916799;  // 2037-12-31 23:59:59 UTC

// Filled when a TriggerMessage arrives and read by the timer callback after that request has
// ended, so it cannot be a local. There is one buffer for the process: a second trigger overwrites
// the first request.
std::string csr_buffer;
loop::Timeout csr_timer;

// A null a compares unequal, so absent members can be passed directly; b must not be null.
bool is(const char *a, const char *b) { return a && std::strcmp(a, b) == 0; }

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

std::string status_data(const char *status) {
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  w.Key("status");
  w.String(status);
  w.EndObject();
  return b.GetString();
}

// {"status":"Accepted","data":"<data>"}, without data when it is empty.
void answer(ubox_io &io, const std::string &id, bool accepted, const std::string &data) {
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  w.Key("status");
  w.String(accepted ? "Accepted" : "Rejected");
  if (!data.empty()) {
    w.Key("data");
    // The data goes out as a JSON text, not as a nested object, so the writer escapes it:
    // status_data("Accepted") arrives as "data":"{\"status\":\"Accepted\"}".
    w.String(data.c_str(), static_cast<rapidjson::SizeType>(data.size()));
  }
  w.EndObject();
  ws_send_callresult(io, id, "DataTransfer", b.GetString());
}

void send_certificate_sign_request_cb(loop::Timeout &) {
  // Tested when the timer fires, not when it is set. If the buffer or the serial of point 0 is
  // empty then, the request is dropped and no new timer is set.
  if (csr_buffer.empty() || cp_serial(0).empty()) return;
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  w.Key("csr");
  w.String(csr_buffer.c_str(), static_cast<rapidjson::SizeType>(csr_buffer.size()));
  w.EndObject();
  LOGINFO("data to send %s", b.GetString());
  // Queued as a call of our own, separate from the answer to the TriggerMessage that caused it.
  queue_add_data_transfer(cp_serial(0).c_str(), {"v2g", kPncVendor, "SignCertificate", b.GetString()});
}

// Every received chain is kept for inspection in a private file of at most
// kChainLogMax bytes (started again when it would grow past that).
void log_chain(const std::string &text) {
  // /var/run lies in /tmp on the unit: only a folder of the daemon's own.
  const std::string dir = station::path(kChainLogDir);
  struct stat st {};
  // A text larger than the whole limit is turned away here, since emptying the file would not make
  // room for it.
  if (take_dir(dir.c_str(), 0700) != 0 || static_cast<off_t>(text.size()) > kChainLogMax) {
    LOGERR("cant open");
    return;
  }
  // O_NOFOLLOW makes the open fail when the file name is a symbolic link, and 0600 keeps a newly
  // created file to the daemon's user.
  int fd = ::open(station::path(kChainLog).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LOGERR("cant open");
    return;
  }
  // With 1000000 bytes in the file and 60000 arriving the sum is above 1048576, so the file is
  // emptied first. O_APPEND then puts the write at the new end, offset 0.
  if (::fstat(fd, &st) == 0 && st.st_size + static_cast<off_t>(text.size()) > kChainLogMax) {
    if (::ftruncate(fd, 0) != 0) LOGERR("cant open");
  }
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) LOGERR("cant open");
  ::close(fd);
}

// CertificateSigned and InstallCertificate: true when stored.
bool take_certificate(const rapidjson::Document &data, bool signed_chain) {
  LOGINFO("certificate data trans");
  // certificateChain is preferred; certificate is read just when the first is absent. With
  // neither, nothing is logged to the chain file or stored.
  const char *text = certs_member_text(data, "certificateChain");
  if (!text) text = certs_member_text(data, "certificate");
  if (!text) return false;
  std::string type;
  if (const char *t = certs_member_text(data, "certificateType")) {
    type = t;
  } else {
    LOGINFO("v2g cert");
    type = "V2GCertificateChain";
  }
  LOGINFO("certchain: %s", text);
  LOGINFO("strlen certchain: %d", static_cast<int>(std::strlen(text)));
  // Done before parsing, so a chain that cannot be read is kept as well. A failure in there does
  // not stop the installation.
  log_chain(text);
  X509Chain chain = read_chain_pem(text);
  if (chain.empty()) {
    LOGERR("Error can't read X509 stack data into memory\n");
    return false;
  }
  LOGINFO("certstack finded");
  LOGINFO("number of certs: %d", static_cast<int>(chain.size()));
  std::string path;
  if (signed_chain) {
    // The station's own certificate for the vehicle's TLS, from the key of
    // the last TriggerMessage's request.
    path = certs_take_signed_chain(chain, type, kCertsIso15118Dir, uci_talvend_internal_v2g_root_ca_filepath_get(),
                                   X509_PURPOSE_SSL_SERVER);
    // The hooks may be unset, so they are tested before the call. This one runs just after a new
    // station certificate was stored, when the expiry date may have changed.
    if (!path.empty() && ws_certificate_hooks().expiry_check) ws_certificate_hooks().expiry_check();
  } else {
    // The last certificate of the chain is taken as the root, so the order of the PEM text
    // matters. back() is valid because an empty chain has already returned.
    path = certs_take_root(chain.back().get(), type, kCertsIso15118Dir);
    if (!path.empty()) {
      // This is the path that a later CertificateSigned hands to certs_take_signed_chain as its
      // root; the commit follows so that the setting is kept.
      uci_talvend_internal_v2g_root_ca_filepath_set(path.c_str());
      uci_talvend_commit();
    }
  }
  // Both branches report a refusal by an empty path, so this one test serves them both.
  if (path.empty()) return false;
  LOGINFO("cert saved uci at path: %s", path.c_str());
  if (ws_certificate_hooks().installed) ws_certificate_hooks().installed(path.c_str());
  return true;
}

int auth_status_number(const char *s) {
  // The numbering differs from that of the stored lists: Expired is 2 here but 3 in the local list
  // handler. The result therefore has to pass through whitelist_status_from_ocpp before it is
  // inserted.
  static const char *const names[] = {"Accepted", "Blocked", "Expired", "Invalid", "ConcurrentTx"};
  for (int i = 0; i < 5; ++i)
    if (is(s, names[i])) return i;
  return 3;  // unknown or missing: Invalid
}

// The message is matched to its tag through io.pending_idtag; the payload supplies the status and
// the expiry. The outcome leaves as a signal to the connector's machine, not in the DataTransfer
// answer.
void authorize(ubox_io &io, const rapidjson::Document &data) {
  static const rapidjson::Value none(rapidjson::kObjectType);
  auto it = data.FindMember("idTokenInfo");
  const rapidjson::Value &info = it != data.MemberEnd() && it->value.IsObject() ? it->value : none;
  const char *status = certs_member_text(info, "status");
  const int st = auth_status_number(status);
  LOGINFO("status %s", status ? status : "");
  int64_t expiry = kDefaultExpiry;
  const char *date = certs_member_text(info, "cacheExpiryDateTime");
  if (date) {
    LOGINFO("expiry date %s", date);
    time_t t = 0;
    if (ws_parse_datetime(date, &t) != 0) {
      LOGERR("error getting expiryDate");
      // A date that does not parse counts as expiring now, whereas an absent date gets the far
      // default.
      t = time(nullptr);
    }
    expiry = t;
  }
  // Swaps the pending tag in place, before the insert, so the cache receives it in the stored
  // form.
  if (uci_talvend_internal_swap_uid_get()) swap_uid(io.pending_idtag);
  if (uci_talvend_internal_AuthorizationCacheEnabled_get()) {
    if (!date) LOGINFO("ExpiryDate: NULL -> default inf date: 31-12-2037 23:59:59");
    whitelist_insert(cp_cached_whitelist(io.cp), io.pending_idtag.c_str(), nullptr, expiry,
                     whitelist_status_from_ocpp(st));
    authorization_save_cached_if_changed(io.cp);
  }
  // Just 0, Accepted, lets the start go on. Blocked, Expired, Invalid and ConcurrentTx post
  // REJECTED, and so does an absent status, which was read as 3.
  if (st == 0) ws_post_authorize_accepted(io);
  else ws_post_signal(io.fsm_index, "REJECTED");
}

std::string installed_ids(const rapidjson::Document &data) {
  rapidjson::StringBuffer b;
  Writer w(b);
  w.StartObject();
  // The answer's status depends on whether anything matches, so nothing is written until the first
  // hash data is at hand. The count also tells the end of the method whether an array is open.
  int found = 0;
  auto types = data.FindMember("certificateType");
  if (types != data.MemberEnd() && types->value.IsArray()) {
    for (const auto &t : types->value.GetArray()) {
      if (!t.IsString()) continue;
      LOGINFO("certType request arr: %s", t.GetString());
      // The slots are walked once per requested type, so a type named twice lists its certificates
      // twice.
      for (int slot = 0; slot < kCertSlots; ++slot) {
        const std::string type = uci_certificates_property(slot, "certType");
        if (uci_certificates_entry(slot).empty() || type != t.GetString()) continue;
        CertificateHashData h;
        if (certs_slot_hash_data(slot, h) != 0) {
          LOGERR("no hash data for %s", uci_certificates_entry(slot).c_str());
          // A certificate whose hash data cannot be made is left out. If that leaves none, the
          // result is NotFound.
          continue;
        }
        if (found++ == 0) {
          w.Key("status");
          w.String("Accepted");
          w.Key("certificateHashDataChain");
          w.StartArray();
        }
        w.StartObject();
        w.Key("certificateType");
        w.String(type.c_str());
        w.Key("certificateHashData");
        certs_write_hash_data(w, h);
        w.EndObject();
      }
    }
  }
  if (found) {
    // Closes the array opened at the first match; without a match there is none to close.
    w.EndArray();
  } else {
    w.Key("status");
    w.String("NotFound");
  }
  w.EndObject();
  return b.GetString();
}

// The logical connector of the machine the link's last message concerned.
int lc_of_machine(const ubox_io &io) {
  for (int lc = 0; lc < cp_logical_connector_count(io.cp); ++lc)
    if (cp_lc_fsm_index(io.cp, lc) == io.fsm_index) return lc;
  return -1;
}

// Passes the contract certificate answer on to the vehicle side, addressed by the name of a
// physical connector.
void ev_certificate(const ubox_io &io, const rapidjson::Document &data) {
  int lc = lc_of_machine(io);
  if (lc < 0) {
    LOGERR("no connector waits for a contract certificate; the first one takes it");
    lc = 0;
  }
  const std::string &pc = cp_lc_physical_connector_name(io.cp, lc, 0);
  const char *status = certs_member_text(data, "status");
  const char *exi = certs_member_text(data, "exiResponse");
  if (pc.empty()) {
    LOGERR("no physical connector for the contract certificate");
    // Nothing is published in this case, yet the caller still answers Accepted.
    return;
  }
  // A status other than Accepted, or none, is published as false, and an absent exiResponse as an
  // empty text.
  ws_exi_publish(pc.c_str(), is(status, "Accepted"), exi ? exi : "");
}

std::string delete_certificate(const rapidjson::Document &data) {
  LOGDEBUG("INCOMING: Delete Certificate Request");
  auto it = data.FindMember("certificateHashData");
  // Without hash data there is nothing to look up, and the answer's data is an empty object
  // without a status.
  if (it == data.MemberEnd() || !it->value.IsObject()) return "{}";
  const char *serial = certs_member_text(it->value, "serialNumber");
  LOGINFO("serial number: %s", serial ? serial : "");
  std::string path;
  const char *status = certs_delete(serial ? serial : "", path);
  // The hook is given the file's path, so it is called just when the deletion succeeded and
  // yielded one.
  if (is(status, "Accepted") && !path.empty() && ws_certificate_hooks().deleted)
    ws_certificate_hooks().deleted(path.c_str());
  return status_data(status);
}

}  // namespace

// Returns 1 when the message was handled and answered, 0 when its name is not one of those below.
// In that case nothing was sent and the answer is left to the caller.
int ws_pnc_data_transfer(ubox_io &io, const std::string &id, const char *vendor, const char *message,
                         const char *data_text) {
  rapidjson::Document data;
  // Absent or unreadable data becomes an empty object, so the branches can call FindMember without
  // further tests and simply find no members.
  if (!data_text || json_read(data_text, data) != 0 || !data.IsObject()) data.SetObject();
  // The comparison covers the length of kPncVendor, so a vendor text that continues after it
  // matches too. The other branches go by the message name alone.
  if (is(message, "TriggerMessage") && vendor && std::strncmp(vendor, kPncVendor, std::strlen(kPncVendor)) == 0) {
    LOGINFO("generate csr");
    // Without a request nothing would follow: refused, not accepted.
    if (generate_cert_req_pem(csr_buffer, kCertsIso15118Dir) != 0) {
      answer(io, id, false, "");
      return 1;
    }
    csr_timer.cb = send_certificate_sign_request_cb;
    // The wait is 3 seconds; the callback queues the request, while the answer goes out from here.
    // Another trigger in that time sets the timer again with the new request.
    csr_timer.set(kCsrDelayMs);
    answer(io, id, true, status_data("Accepted"));
  } else if (is(message, "CertificateSigned") || is(message, "InstallCertificate")) {
    const bool ok = take_certificate(data, is(message, "CertificateSigned"));
    // A refusal is shown by the outer status and carries no data; success is stated both outside
    // and in the data.
    answer(io, id, ok, ok ? status_data("Accepted") : "");
  } else if (is(message, "Authorize")) {
    authorize(io, data);
    // The outer Accepted says that the message was taken, not that the driver may charge: a
    // Blocked token is answered the same way.
    answer(io, id, true, "");
  } else if (is(message, "GetInstalledCertificateIds")) {
    // NotFound travels inside the data, under an outer Accepted.
    answer(io, id, true, installed_ids(data));
  } else if (is(message, "Get15118EVCertificate")) {
    ev_certificate(io, data);
    answer(io, id, true, "");
  } else if (is(message, "DeleteCertificate")) {
    answer(io, id, true, delete_certificate(data));
  } else {
    return 0;
  }
  return 1;
}
