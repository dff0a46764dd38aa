// DataTransfer from the central system: the factory reset, the
// per-transaction energy, state of charge and time limits of known vendors,
// the QR code on the display and the Plug-and-Charge ids of ISO 15118;
// any other message is answered UnknownVendorId (a vendor this station does
// not know) or UnknownMessageId.
#include <rapidjson/document.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "chargingpoint.h"
#include "connectors.h"
#include "json_read.h"
#include "log.h"
#include "queue.h"
#include "root.h"
#include "services.h"
#include "talvend_events.h"
#include "uci_chargingpoint.h"
#include "wsjson.h"

namespace {

constexpr uint32_t kTimeLimitMaxS = 2147483;  // the longest time the timer takes in ms

ws_display_hook display_hook = nullptr;

// Whole names: "TxEnergyLimitX" is another message.
bool is(const char *id, const char *name) { return id && std::strcmp(id, name) == 0; }

uint32_t member_u32(const rapidjson::Document &d, const char *k) {
  if (!d.IsObject()) return 0;
  auto it = d.FindMember(k);
  return it != d.MemberEnd() && it->value.IsUint() ? it->value.GetUint() : 0;
}

const char *member_text(const rapidjson::Value &o, const char *k) {
  if (!o.IsObject()) return nullptr;
  auto it = o.FindMember(k);
  return it != o.MemberEnd() && it->value.IsString() ? it->value.GetString() : nullptr;
}

// The first logical connector of an OCPP connector id (message kind 8), -1.
int logical_of(int cp, int ocpp_id) {
  std::array<int, 3> lcs{};
  int n = ocpp_connector2logical_connectors(ocpp_id, 8, getConnectorTypeFromSnFc(cp_serial(cp).c_str()), lcs);
  return n > 0 && lcs[0] >= 0 && lcs[0] < cp_logical_connector_count(cp) ? lcs[0] : -1;
}

// TxEnergyLimit, TxSocLimit, TxTimelimit: 0 Accepted, 1 Rejected.
int transaction_limit(int cp, int default_lc, const char *message, const rapidjson::Document &data) {
  uint32_t connector = member_u32(data, "connectorId");
  uint32_t tid = member_u32(data, "idTransaction");
  LOGINFO("connid: %d, tran id: %d", static_cast<int>(connector), static_cast<int>(tid));
  int lc = connector <= 4 ? logical_of(cp, static_cast<int>(connector)) : -1;
  if (lc < 0) lc = default_lc;
  const char *state = ws_machine_state(cp_lc_fsm_index(cp, lc));
  if (!state || (std::strcmp(state, "start_transaction") != 0 && std::strcmp(state, "meter") != 0)) {
    LOGINFO("rejected due to wrong state != meter&start_transaction!");
    return 1;
  }
  uci_chargingpoint_ctx *u = cp_uci(cp);
  if (!u || static_cast<uint32_t>(uci_chargingpoint_connector_transaction_id_get(u, lc + 1)) != tid) {
    LOGINFO("rejected due to wrong transaction id!");
    return 1;
  }
  if (is(message, "TxEnergyLimit")) {
    uint32_t limit = member_u32(data, "energyLimit");
    LOGINFO("energy limit %d", static_cast<int>(limit));
    uci_chargingpoint_connector_energy_limit_set(u, lc + 1, static_cast<int>(limit));
    uci_chargingpoint_commit(u);
  } else if (is(message, "TxSocLimit")) {
    uint32_t limit = member_u32(data, "socLimit");
    LOGINFO("soc limit %d", static_cast<int>(limit));
    uci_chargingpoint_connector_soc_limit_set(u, lc + 1, static_cast<uint16_t>(limit & 0xffff));
    uci_chargingpoint_commit(u);
  } else {
    uint32_t limit = member_u32(data, "timeLimit");
    LOGINFO("time limit %d", static_cast<int>(limit));
    if (limit < 1 || limit > kTimeLimitMaxS) {
      LOGINFO("time limit %u s outside 1 to %u", limit, kTimeLimitMaxS);
      return 1;
    }
    loop::Timeout &t = cp_lc_time_limit_timer(cp, lc);
    // The customer variant installs the timer's callback.
    if (t.cb) t.set(static_cast<int64_t>(limit) * 1000);
    else LOGERR("no time-limit handler for %s", cp_lc_name(cp, lc).c_str());
  }
  return 0;
}

int qr_code(int cp, const rapidjson::Document &data) {
  uint32_t tid = member_u32(data, "transactionId");
  LOGINFO("tran id: %d", static_cast<int>(tid));
  const char *text = member_text(data, "qrCodeText");
  LOGINFO("qrtest: %s", text ? text : "");
  int lc = get_logical_connector_from_transactionid(cp, static_cast<int>(tid));
  if (lc < 0 || tid == 0) {
    LOGINFO("rejected due to wrong transaction id!");
    return 1;
  }
  LOGINFO("lconn finded from tid: %d", lc);
  if (display_hook) display_hook(text ? text : "", "ASCII", cp_lc_name(cp, lc).c_str());
  return 0;
}

// The vendor of the ISO 15118 Plug-and-Charge messages (exact).
bool pnc_vendor(const char *vendor) { return vendor && std::strcmp(vendor, "org.openchargealliance.iso15118pnc") == 0; }

int answer(ubox_io &io, const std::string &id, const char *status) {
  return ws_send_callresult(io, id, "DataTransfer", std::string(R"({"status":")") + status + "\"}");
}

// Substates of available: nothing is going on at the connector.
bool available_state(const char *s) {
  return s && (std::strcmp(s, "available") == 0 || std::strcmp(s, "ready") == 0 || std::strcmp(s, "ev_connected") == 0);
}

// The spools and lists of the charging points of the table; the daemon
// then ends (after the answer) and starts from nothing.
int factory_reset(int default_lc, int cp) {
  if (!available_state(ws_machine_state(cp_lc_fsm_index(cp, default_lc)))) {
    LOGINFO("factory reset refused: the connector is not available");
    return 1;
  }
  LOGINFO("FACTORY RESET");
  for (int i = 0; i < kChargingPoints; ++i) {
    const std::string &sn = cp_serial(i);
    if (sn.empty()) continue;
    std::error_code ec;
    std::filesystem::remove_all(station::path("/home/talvend/offline/") + sn, ec);
    if (ec) LOGERR("factory reset: offline files of %s not removed: %s", sn.c_str(), ec.message().c_str());
    queue_empty_dir(online_queue_dir(sn.c_str()));
  }
  return 0;
}

void method_data_transfer(const std::string &payload, ubox_io &io, const std::string &id) {
  if (!ws_validate(payload, "DataTransfer", false)) {
    LOGERR("Validation DataTransfer Rx failed");
    return;
  }
  LOGDEBUG("INCOMING: DataTransfer");
  int cp = io.cp;
  if (cp < 0 || cp >= kChargingPoints || cp_serial(cp).empty()) {
    LOGERR("Wrong chargeboxId");
    return;
  }
  rapidjson::Document d;
  d.Parse(payload.c_str(), payload.size());
  if (d.HasParseError() || !d.IsObject()) return;
  int default_lc = logical_of(cp, 0);
  if (default_lc < 0) {
    LOGERR("Wrong connector");
    answer(io, id, "Rejected");
    return;
  }
  const char *vendor = member_text(d, "vendorId");
  const char *message = member_text(d, "messageId");
  const char *data_text = member_text(d, "data");
  if (vendor) LOGINFO("vendorId:%s", vendor);
  else LOGINFO("Empty vendorId");
  if (message) LOGINFO("messageId:%s", message);
  else LOGINFO("Empty messageId");
  if (data_text) LOGINFO("data:%s", data_text);
  else LOGINFO("Empty data");
  // The data is outside JSON inside a text: read bounded.
  rapidjson::Document data;
  if (!data_text || json_read(data_text, data) != 0) data.SetObject();
  if (ws_pnc_data_transfer(io, id, vendor, message, data_text)) return;
  const char *status = "Accepted";
  bool limit = is(message, "TxEnergyLimit") || is(message, "TxSocLimit") || is(message, "TxTimelimit");
  bool reset = is(message, "factory_reset");
  if (reset) {
    status = factory_reset(default_lc, cp) == 0 ? "Accepted" : "Rejected";
  } else if (is(message, "QrCode")) {
    status = qr_code(cp, data) == 0 ? "Accepted" : "Rejected";
  } else if (!data_transfer_vendor_known(vendor) && !pnc_vendor(vendor)) {
    // Nothing is done for a vendor this station does not know: the central
    // system is told so rather than that it was done.
    LOGINFO("unknown vendorId %s", vendor ? vendor : "");
    status = "UnknownVendorId";
  } else if (limit && data_transfer_vendor_known(vendor)) {
    status = transaction_limit(cp, default_lc, message, data) == 0 ? "Accepted" : "Rejected";
  } else {
    LOGINFO("unknown messageId %s", message ? message : "");
    status = "UnknownMessageId";
  }
  int sent = answer(io, id, status);
  if (reset && std::strcmp(status, "Accepted") == 0) {
    if (sent != 0) LOGERR("Validation DataTransfer Response Tx failed");
    ws_exit_after_answer();
  }
}

}  // namespace

int data_transfer_vendor_known(const char *vendor) {
  return vendor && (std::strncmp(vendor, "TESSALORA", 9) == 0 || std::strncmp(vendor, "korvanta", 8) == 0);
}

void ws_set_display_hook(ws_display_hook fn) { display_hook = fn; }

void ws_data_transfer_services_register() { ws_register_request_handler("DataTransfer", method_data_transfer); }
