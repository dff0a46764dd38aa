// The requests of the charging point: each spooled record turned into the
// generated request object of its operation, with the WS-Addressing header.
#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "chargingpoint.h"
#include "log.h"
#include "queue.h"
#include "restore.h"
#include "soap_internal.h"
#include "uci_chargingpoint.h"
#include "uci_talvend.h"
#include "wsaapi.h"

#if TALVEND_OCPP == 15
// The spool keeps the code numbers of these enumerations in the WSDL's
// order; the generated enumerations must keep it too. UnitOfMeasure is only
// ever written by name.
static_assert(cs__ChargePointStatus__Available == 0 && cs__ChargePointStatus__Occupied == 1 &&
              cs__ChargePointStatus__Faulted == 2 && cs__ChargePointStatus__Unavailable == 3 &&
              cs__ChargePointStatus__Reserved == 4);
// soap_build_request casts the spooled error number straight to this enumeration once in_range has
// passed it, so the last number, 12, must stay one below kErrorCodes, 13.
static_assert(cs__ChargePointErrorCode__ConnectorLockFailure == 0 && cs__ChargePointErrorCode__HighTemperature == 1 &&
              cs__ChargePointErrorCode__Mode3Error == 2 && cs__ChargePointErrorCode__NoError == 3 &&
              cs__ChargePointErrorCode__PowerMeterFailure == 4 && cs__ChargePointErrorCode__PowerSwitchFailure == 5 &&
              cs__ChargePointErrorCode__ReaderFailure == 6 && cs__ChargePointErrorCode__ResetFailure == 7 &&
              cs__ChargePointErrorCode__GroundFailure == 8 && cs__ChargePointErrorCode__OverCurrentFailure == 9 &&
              cs__ChargePointErrorCode__UnderVoltage == 10 && cs__ChargePointErrorCode__WeakSignal == 11 &&
              cs__ChargePointErrorCode__OtherError == 12);
// Firmware numbers are not cast: they go through firmware_names, whose order must therefore match
// these numbers as well, for example 2 and InstallationFailed.
static_assert(cs__FirmwareStatus__Downloaded == 0 && cs__FirmwareStatus__DownloadFailed == 1 &&
              cs__FirmwareStatus__InstallationFailed == 2 && cs__FirmwareStatus__Installed == 3);
static_assert(cs__DiagnosticsStatus__Uploaded == 0 && cs__DiagnosticsStatus__UploadFailed == 1);
static_assert(cs__RegistrationStatus__Accepted == 0 && cs__RegistrationStatus__Rejected == 1);
// take_idtaginfo in replies.cpp caches a status from 0 to 4, which is this whole enumeration, and
// passes the number to whitelist_status_from_ocpp.
static_assert(cs__AuthorizationStatus__Accepted == 0 && cs__AuthorizationStatus__Blocked == 1 &&
              cs__AuthorizationStatus__Expired == 2 && cs__AuthorizationStatus__Invalid == 3 &&
              cs__AuthorizationStatus__ConcurrentTx == 4);
static_assert(cp__AuthorizationStatus__Accepted == 0 && cp__AuthorizationStatus__Blocked == 1 &&
              cp__AuthorizationStatus__Expired == 2 && cp__AuthorizationStatus__Invalid == 3 &&
              cp__AuthorizationStatus__ConcurrentTx == 4);
static_assert(cp__UpdateStatus__Accepted == 0 && cp__UpdateStatus__Failed == 1 && cp__UpdateStatus__HashError == 2 &&
              cp__UpdateStatus__NotSupported == 3 && cp__UpdateStatus__VersionMismatch == 4);
static_assert(cp__UpdateType__Differential == 0 && cp__UpdateType__Full == 1);
static_assert(cp__ReservationStatus__Accepted == 0 && cp__ReservationStatus__Faulted == 1 &&
              cp__ReservationStatus__Occupied == 2 && cp__ReservationStatus__Rejected == 3 &&
              cp__ReservationStatus__Unavailable == 4);
static_assert(cp__AvailabilityType__Inoperative == 0 && cp__AvailabilityType__Operative == 1);
static_assert(cp__AvailabilityStatus__Accepted == 0 && cp__AvailabilityStatus__Rejected == 1 &&
              cp__AvailabilityStatus__Scheduled == 2);
static_assert(cp__ConfigurationStatus__Accepted == 0 && cp__ConfigurationStatus__Rejected == 1 &&
              cp__ConfigurationStatus__NotSupported == 2);
static_assert(cs__DataTransferStatus__Accepted == 0 && cs__DataTransferStatus__Rejected == 1 &&
              cs__DataTransferStatus__UnknownMessageId == 2 && cs__DataTransferStatus__UnknownVendorId == 3);
static_assert(cp__DataTransferStatus__Accepted == 0 && cp__DataTransferStatus__Rejected == 1 &&
              cp__DataTransferStatus__UnknownMessageId == 2 && cp__DataTransferStatus__UnknownVendorId == 3);
static_assert(cp__ResetType__Hard == 0 && cp__ResetType__Soft == 1);
static_assert(cp__ClearCacheStatus__Accepted == 0 && cp__ClearCacheStatus__Rejected == 1 &&
              cp__RemoteStartStopStatus__Accepted == 0 && cp__RemoteStartStopStatus__Rejected == 1 &&
              cp__ResetStatus__Accepted == 0 && cp__ResetStatus__Rejected == 1 && cp__UnlockStatus__Accepted == 0 &&
              cp__UnlockStatus__Rejected == 1 && cp__CancelReservationStatus__Accepted == 0 &&
              cp__CancelReservationStatus__Rejected == 1);
// _x002e is the generated spelling of a dot in an XML name: Sample_x002eClock goes out as
// Sample.Clock.
static_assert(cs__ReadingContext__Interruption_x002eBegin == 0 && cs__ReadingContext__Interruption_x002eEnd == 1 &&
              cs__ReadingContext__Sample_x002eClock == 2 && cs__ReadingContext__Sample_x002ePeriodic == 3 &&
              cs__ReadingContext__Transaction_x002eBegin == 4 && cs__ReadingContext__Transaction_x002eEnd == 5);
static_assert(cs__ValueFormat__Raw == 0 && cs__ValueFormat__SignedData == 1);
static_assert(cs__Measurand__Energy_x002eActive_x002eExport_x002eRegister == 0 &&
              cs__Measurand__Energy_x002eActive_x002eImport_x002eRegister == 1 &&
              cs__Measurand__Energy_x002eReactive_x002eExport_x002eRegister == 2 &&
              cs__Measurand__Energy_x002eReactive_x002eImport_x002eRegister == 3 &&
              cs__Measurand__Energy_x002eActive_x002eExport_x002eInterval == 4 &&
              cs__Measurand__Energy_x002eActive_x002eImport_x002eInterval == 5 &&
              cs__Measurand__Energy_x002eReactive_x002eExport_x002eInterval == 6 &&
              cs__Measurand__Energy_x002eReactive_x002eImport_x002eInterval == 7 &&
              cs__Measurand__Power_x002eActive_x002eExport == 8 && cs__Measurand__Power_x002eActive_x002eImport == 9 &&
              cs__Measurand__Power_x002eReactive_x002eExport == 10 &&
              cs__Measurand__Power_x002eReactive_x002eImport == 11 && cs__Measurand__Current_x002eExport == 12 &&
              cs__Measurand__Current_x002eImport == 13 && cs__Measurand__Voltage == 14 &&
              cs__Measurand__Temperature == 15);
static_assert(cs__Location__Inlet == 0 && cs__Location__Outlet == 1 && cs__Location__Body == 2);
#else
// The spool keeps the code numbers of these enumerations in the WSDL's
// order; the generated enumerations must keep it too.
static_assert(cs__RegistrationStatus__Accepted == 0 && cs__RegistrationStatus__Pending == 1 &&
              cs__RegistrationStatus__Rejected == 2);
static_assert(cs__AuthorizationStatus__Accepted == 0 && cs__AuthorizationStatus__Blocked == 1 &&
              cs__AuthorizationStatus__Expired == 2 && cs__AuthorizationStatus__Invalid == 3 &&
              cs__AuthorizationStatus__ConcurrentTx == 4);
// The stop request tests a spooled reason against the literal 11, one past DeAuthorized; a reason
// added here needs that limit raised too.
static_assert(cs__Reason__EmergencyStop == 0 && cs__Reason__EVDisconnected == 1 && cs__Reason__HardReset == 2 &&
              cs__Reason__Local == 3 && cs__Reason__Other == 4 && cs__Reason__PowerLoss == 5 &&
              cs__Reason__Reboot == 6 && cs__Reason__Remote == 7 && cs__Reason__SoftReset == 8 &&
              cs__Reason__UnlockCommand == 9 && cs__Reason__DeAuthorized == 10);
static_assert(cs__ChargePointStatus__Available == 0 && cs__ChargePointStatus__Preparing == 1 &&
              cs__ChargePointStatus__Charging == 2 && cs__ChargePointStatus__SuspendedEV == 3 &&
              cs__ChargePointStatus__SuspendedEVSE == 4 && cs__ChargePointStatus__Finishing == 5 &&
              cs__ChargePointStatus__Reserved == 6 && cs__ChargePointStatus__Faulted == 7 &&
              cs__ChargePointStatus__Unavailable == 8);
// NoError is 6 here and 3 in the 1.5 form, so a spooled error number can be read only with the
// version it was written for.
static_assert(cs__ChargePointErrorCode__ConnectorLockFailure == 0 &&
              cs__ChargePointErrorCode__EVCommunicationError == 1 && cs__ChargePointErrorCode__GroundFailure == 2 &&
              cs__ChargePointErrorCode__HighTemperature == 3 && cs__ChargePointErrorCode__InternalError == 4 &&
              cs__ChargePointErrorCode__LocalListConflict == 5 && cs__ChargePointErrorCode__NoError == 6 &&
              cs__ChargePointErrorCode__OtherError == 7 && cs__ChargePointErrorCode__OverCurrentFailure == 8 &&
              cs__ChargePointErrorCode__OverVoltage == 9 && cs__ChargePointErrorCode__PowerMeterFailure == 10 &&
              cs__ChargePointErrorCode__PowerSwitchFailure == 11 && cs__ChargePointErrorCode__ReaderFailure == 12 &&
              cs__ChargePointErrorCode__ResetFailure == 13 && cs__ChargePointErrorCode__UnderVoltage == 14 &&
              cs__ChargePointErrorCode__WeakSignal == 15);
static_assert(cs__DiagnosticsStatus__Idle == 0 && cs__DiagnosticsStatus__Uploaded == 1 &&
              cs__DiagnosticsStatus__UploadFailed == 2 && cs__DiagnosticsStatus__Uploading == 3);
#endif

namespace {

#if TALVEND_OCPP == 15
constexpr const char *kOcpp = "1.5";
// Counts, one past the last number of the enumerations asserted above, which in_range takes as its
// exclusive limit: 5 statuses are 0 to 4.
constexpr int kStatuses = 5, kErrorCodes = 13, kDiagnosticsStatuses = 2;
// The firmware status numbers of the spool, by name.
const char *const firmware_names[] = {"Downloaded", "DownloadFailed", "InstallationFailed", "Installed"};
#else
constexpr const char *kOcpp = "1.6";
constexpr int kStatuses = 9, kErrorCodes = 16, kDiagnosticsStatuses = 4;
// The firmware status numbers of the spool, by name.
const char *const firmware_names[] = {"Downloaded",     "DownloadFailed",    "Downloading",
                                      "DownloadScheduled", "DownloadPaused", "Idle",
                                      "InstallationFailed", "Installed",     "Installing",
                                      "InstallRebooting", "InstallScheduled", "InstallVerificationFailed",
                                      "InvalidSignature", "SignatureVerified"};
#endif
constexpr int kFirmwareStatuses = static_cast<int>(std::size(firmware_names));

// Optional elements are pointers in the generated classes: null leaves the element out. This gives
// a non-null copy even for an empty string, so callers decide beforehand whether to send it. The
// string belongs to the context and goes with its soap_destroy, so nobody deletes it.
std::string *text(struct soap *s, const std::string &v) {
  std::string *p = soap_new_std__string(s);
  *p = v;
  return p;
}

// The counterpart of text for numbers and enumerations. soap_malloc gives raw memory that soap_end
// releases without running a destructor, so T must be a plain type. If the allocation fails the
// result is null, which the serializer takes as an absent optional.
template <class T>
T *value(struct soap *s, T v) {
  T *p = static_cast<T *>(soap_malloc(s, sizeof(T)));
  if (p) *p = v;
  return p;
}

// Leaves in a.io what the reply handlers later need to find the connector and its machine. It must
// run before record_tid, which looks up the connector by the name stored here.
void take_connector(soap_async &a, const std::string &lc) {
  a.io->logicalconnector = lc;
  a.io->fsm_index = cp_lc_fsm_index_by_names(cp_serial(a.cp).c_str(), lc.c_str());
}

// The connector's stored transaction id when the record carries 0.
int record_tid(const soap_async &a, int tid, bool log_wrong) {
  if (tid != 0) return tid;
  int lc = cp_lc_index_by_name(a.cp, a.io->logicalconnector.c_str());
  // With 0 in the record and connector index 0, the id that start_transaction_cb stored under uci
  // connector 1 is returned. An unknown connector gives 0.
  int stored = lc >= 0 ? uci_chargingpoint_connector_transaction_id_get(cp_uci(a.cp), lc + 1) : 0;
  if (log_wrong && stored < 1) LOGINFO("wrong tid at uci -> %d, cp index %d, uci index %d", stored, a.cp, lc + 1);
  return stored;
}

#if TALVEND_OCPP == 15
// One value of a 1.5 MeterValue: the number and its five attributes.
_cs__MeterValue_value meter_value(struct soap *s, int v, enum cs__ReadingContext ctx, enum cs__Measurand measurand,
                                  enum cs__UnitOfMeasure unit) {
  _cs__MeterValue_value mv;
  // A plain local is not set up by the context, so soap_default puts its members in their empty
  // state first. The attributes set below are pointers into the context's memory and stay valid
  // when mv is copied out.
  mv.soap_default(s);
  mv.__item = std::to_string(v);
  mv.context = value(s, ctx);
  mv.format = value(s, cs__ValueFormat__Raw);
  mv.measurand = value(s, measurand);
  mv.location = value(s, cs__Location__Outlet);
  mv.unit = value(s, unit);
  return mv;
}

// A 1.5 MeterValue of a sample: its energy (in context energy_ctx) and its
// power (Sample.Periodic); nothing else of the sample is sent.
cs__MeterValue *meter_value_of(struct soap *s, const metervalue_sample &m, enum cs__ReadingContext energy_ctx) {
  cs__MeterValue *mv = soap_new_cs__MeterValue(s);
  mv->timestamp = m.timestamp;
  mv->value.push_back(meter_value(s, m.energy, energy_ctx, cs__Measurand__Energy_x002eActive_x002eImport_x002eRegister,
                                  cs__UnitOfMeasure__Wh));
  mv->value.push_back(meter_value(s, m.power, cs__ReadingContext__Sample_x002ePeriodic,
                                  cs__Measurand__Power_x002eActive_x002eImport, cs__UnitOfMeasure__W));
  return mv;
}
#else
// One row of the sampled-value table.
struct row {
  // The index into the sel array of sample_values. Rows can share one, as the four current rows
  // share 3, and are then switched on and off together.
  int flag;  // measurand index of the selection
  enum cs__Measurand measurand;
  enum cs__Phase phase;
  enum cs__Location location;
  enum cs__UnitOfMeasure unit;
  bool always;  // sent whenever flagged, negative or not
};

// Labels a value from its table row; the context comes from the caller, because it depends on the
// sample and not on the measurand.
cs__SampledValue *sampled(struct soap *s, const char *v, enum cs__ReadingContext ctx, const row &r) {
  cs__SampledValue *sv = soap_new_cs__SampledValue(s);
  sv->value = v;
  sv->context = value(s, ctx);
  sv->format = value(s, cs__ValueFormat__Raw);
  sv->measurand = value(s, r.measurand);
  sv->phase = value(s, r.phase);
  sv->location = value(s, r.location);
  sv->unit = value(s, r.unit);
  return sv;
}

// The sampled values of one sample, in table order; rows limits how many
// rows of the table apply (11 for transaction data).
std::vector<cs__SampledValue *> sample_values(struct soap *s, const metervalue_sample &m,
                                              const std::array<uint8_t, kMeasurands> &sel,
                                              enum cs__ReadingContext ctx, int rows) {
  using M = enum cs__Measurand;
  const M E = cs__Measurand__Energy_x002eActive_x002eImport_x002eRegister,
          P = cs__Measurand__Power_x002eActive_x002eImport, CI = cs__Measurand__Current_x002eImport,
          V = cs__Measurand__Voltage, CO = cs__Measurand__Current_x002eOffered;
  struct item {
    row r;
    double v;
    const char *fmt;  // "%d", "%f" or "%i"
  };
  // Order matters here, because rows cuts the table by position: the first 11 rows end with state
  // of charge, and the 7 after it are the offered and reactive values. A row inserted above that
  // point pushes state of charge out of the stop record unless the 11 there grows too, and the 18
  // passed for meter values must cover the whole table.
  const item table[] = {
      {{0, E, cs__Phase__N, cs__Location__Outlet, cs__UnitOfMeasure__Wh, true}, double(m.energy), "%d"},
      {{1, P, cs__Phase__N, cs__Location__Outlet, cs__UnitOfMeasure__W, true}, double(m.power), "%d"},
      {{3, CI, cs__Phase__L1_N, cs__Location__Inlet, cs__UnitOfMeasure__A, false}, m.c_r, "%f"},
      {{3, CI, cs__Phase__L2_N, cs__Location__Inlet, cs__UnitOfMeasure__A, false}, m.c_s, "%f"},
      {{3, CI, cs__Phase__L3_N, cs__Location__Inlet, cs__UnitOfMeasure__A, false}, m.c_t, "%f"},
      {{4, V, cs__Phase__L1_N, cs__Location__Inlet, cs__UnitOfMeasure__V, false}, m.v_r, "%f"},
      {{4, V, cs__Phase__L2_N, cs__Location__Inlet, cs__UnitOfMeasure__V, false}, m.v_s, "%f"},
      {{4, V, cs__Phase__L3_N, cs__Location__Inlet, cs__UnitOfMeasure__V, false}, m.v_t, "%f"},
      {{3, CI, cs__Phase__N, cs__Location__Body, cs__UnitOfMeasure__A, false}, m.c_DC, "%f"},
      {{4, V, cs__Phase__N, cs__Location__Body, cs__UnitOfMeasure__V, false}, m.v_DC, "%f"},
      {{2, cs__Measurand__SoC, cs__Phase__N, cs__Location__EV, cs__UnitOfMeasure__Percent, false}, double(m.soc), "%d"},
      {{5, CO, cs__Phase__L1_N, cs__Location__Inlet, cs__UnitOfMeasure__A, false}, double(m.offered_current_ac), "%i"},
      {{5, CO, cs__Phase__L2_N, cs__Location__Inlet, cs__UnitOfMeasure__A, false}, double(m.offered_current_ac), "%i"},
      {{5, CO, cs__Phase__L3_N, cs__Location__Inlet, cs__UnitOfMeasure__A, false}, double(m.offered_current_ac), "%i"},
      {{5, CO, cs__Phase__N, cs__Location__Body, cs__UnitOfMeasure__A, false}, double(m.offered_current_dc), "%i"},
      {{6, cs__Measurand__Power_x002eOffered, cs__Phase__N, cs__Location__Body, cs__UnitOfMeasure__W, false},
       double(m.offered_power), "%i"},
      {{7, cs__Measurand__Energy_x002eReactive_x002eImport_x002eRegister, cs__Phase__N, cs__Location__Outlet,
        cs__UnitOfMeasure__varh, false},
       double(m.reactive_energy), "%i"},
      {{8, cs__Measurand__Power_x002eReactive_x002eImport, cs__Phase__N, cs__Location__Outlet,
        cs__UnitOfMeasure__var, false},
       double(m.reactive_power), "%i"},
  };
  std::vector<cs__SampledValue *> out;
  int n = 0;
  for (const item &it : table) {
    // n counts the rows passed, skipped ones included, so rows limits the position in the table
    // and not the number of values returned.
    if (n++ >= rows) break;
    if (!sel[static_cast<size_t>(it.r.flag)]) continue;
    // A negative number stands for a value the sample does not have. A current of -1 is left out,
    // while 0 is sent as 0.000000; energy and power have always set and go out even when negative.
    if (!it.r.always && it.v < 0) continue;
    char b[64];
    // The second character of fmt picks the form: a voltage of 230.5 becomes 230.500000, and a
    // state of charge of 80, held as a double, is cast back to int and becomes 80.
    if (it.fmt[1] == 'f') std::snprintf(b, sizeof b, "%f", it.v);
    else std::snprintf(b, sizeof b, "%d", static_cast<int>(it.v));
    out.push_back(sampled(s, b, ctx, it.r));
  }
  return out;
}
#endif

// The status numbers of a record in range of their enumeration.
bool in_range(int v, int n, const char *what) {
  // n is exclusive: with 13 error codes 12 passes, and 13 is logged and refused. The test has to
  // come before the number is cast to an enumeration.
  if (v >= 0 && v < n) return true;
  LOGERR("%s %d has no OCPP %s form", what, v, kOcpp);
  return false;
}

}  // namespace

// Builds the SOAP header in the context's memory: a fresh message id, the destination, the action
// and the sender, plus the charge box id. The strings are duplicated with soap_strdup because the
// header keeps pointers, which must outlive the locals here until the message is sent. Returns -1
// when one of the checked library calls fails, else 0.
int soap_request_wsa_setup(soap_async &a, const char *action) {
  struct soap *s = a.ctx;
  // Dropping the old pointer makes soap_header allocate a new header instead of keeping one left
  // from an earlier call, whose memory may be gone.
  s->header = nullptr;
  soap_header(s);
  uuid_t u;
  // A UUID in text form has 36 characters, and the terminator makes 37.
  char id[37];
  uuid_generate_random(u);
  uuid_unparse_lower(u, id);
  std::string to = uci_talvend_internal_backend_url_get();
  if (soap_wsa_request(s, soap_strdup(s, id), soap_strdup(s, to.c_str()), soap_strdup(s, action)) != SOAP_OK)
    return -1;
  std::string from = talvend_from_address();
  if (soap_wsa_add_From(s, soap_strdup(s, from.c_str())) != SOAP_OK) return -1;
  s->header->cs__chargeBoxIdentity = text(s, a.io->chargeBoxId);
  return 0;
}

// Returns 0 when a.request is ready, -1 when the record's fields cannot be read from set, and 1
// when there is nothing that can be sent: an unknown action, a number outside its enumeration or
// no meter value left. The action picks both the generated operation and the branch that copies
// the fields. Beside the request it fills a.io, where the connector, the machine index and the tag
// wait for the handlers in replies.cpp.
int soap_build_request(soap_async &a, const talvend::kv_set &set, const std::string &action) {
  struct soap *s = a.ctx;
  const soap_op *op = soap_op_of(action);
  if (!op) {
    LOGERR("unknown action %s", action.substr(0, 64).c_str());
    return 1;
  }
  LOGINFO("request %s %s", action.c_str(), cp_serial(a.cp).c_str());
  // The request and response objects are owned by the context, so the early returns below have
  // nothing to free themselves.
  a.op = op;
  a.request = soap_op_new_request(s, op);
  a.response = soap_op_new_response(s, op);
  const char *act = action.c_str();
  const charging_point_record &rec = cp_record(a.cp);
  if (action == "/BootNotification") {
    boot_notification_msg m;
    if (queue_get_boot_notification(set, act, m) != 0) return -1;
    auto *r = static_cast<cs__BootNotificationRequest *>(a.request);
    r->chargePointVendor = m.chargePointVendor;
    r->chargePointModel = m.chargePointModel;
    r->chargePointSerialNumber = text(s, m.chargePointSerialNumber);
    r->chargeBoxSerialNumber = text(s, m.chargeBoxSerialNumber);
    r->firmwareVersion = text(s, m.firmwareVersion);
    if (m.iccid) r->iccid = text(s, *m.iccid);
    if (m.imsi) r->imsi = text(s, *m.imsi);
    r->meterType = text(s, m.meterType);
    r->meterSerialNumber = text(s, m.meterSerialNumber);
  } else if (action == "/StatusNotification") {
    status_notification_msg m;
    if (queue_get_status_notification(set, act, m) != 0) return -1;
    take_connector(a, m.logicalconnector);
    // Both numbers are cast to enumerations below, and a cast checks nothing. In 1.5 a status of 5
    // ends here with 1.
    if (!in_range(m.status, kStatuses, "status") || !in_range(m.errorCode, kErrorCodes, "errorCode")) return 1;
    auto *r = static_cast<cs__StatusNotificationRequest *>(a.request);
    r->connectorId = m.connectorId;
    r->status = static_cast<enum cs__ChargePointStatus>(m.status);
    r->errorCode = static_cast<enum cs__ChargePointErrorCode>(m.errorCode);
    r->info = text(s, m.info.substr(0, 50));
    r->timestamp = value(s, static_cast<time_t>(m.timestamp));
    r->vendorId = text(s, m.vendorId);
    if (m.vendorErrorCode) r->vendorErrorCode = text(s, m.vendorErrorCode->substr(0, 50));
  } else if (action == "/Heartbeat") {
  } else if (action == "/Authorize") {
    authorize_plugin_msg m;
    if (queue_get_authorize_plugin(set, act, m) != 0) return -1;
    take_connector(a, m.logicalconnector);
    static_cast<cs__AuthorizeRequest *>(a.request)->idTag = m.idTag;
    // authorize_cb reads the tag from here for the cache, the local checks and the session.
    a.io->pending_idtag = m.idTag;
  } else if (action == "/StartTransaction") {
    start_transaction_msg m;
    if (queue_get_start_transaction(set, act, m) != 0) return -1;
    take_connector(a, m.logicalconnector);
    auto *r = static_cast<cs__StartTransactionRequest *>(a.request);
    r->connectorId = m.connectorId;
    r->idTag = m.idTag;
    r->timestamp = static_cast<time_t>(m.timestamp);
    r->meterStart = m.meterStart;
    if (m.reservationId) r->reservationId = value(s, *m.reservationId);
    a.io->pending_idtag = m.idTag;
  } else if (action == "/MeterValues") {
    metervalues_msg m;
    if (queue_get_metervalues(set, act, m) != 0) return -1;
    take_connector(a, m.logicalconnector);
    auto *r = static_cast<cs__MeterValuesRequest *>(a.request);
    r->connectorId = m.connectorId;
    int tid = record_tid(a, m.transactionId, false);
    LOGINFO("tid %d", tid);
    r->transactionId = value(s, tid);
    LOGINFO("Number of origin samples: %d", static_cast<int>(m.samples.size()));
#if TALVEND_OCPP == 15
    (void)rec;
    for (const metervalue_sample &sample : m.samples)
      r->values.push_back(meter_value_of(s, sample, cs__ReadingContext__Sample_x002ePeriodic));
    LOGINFO("Number of real samples: %d", static_cast<int>(r->values.size()));
    // A record without samples is answered with 1 rather than turned into an empty MeterValues
    // request.
    if (r->values.empty()) {
      LOGINFO("no data exit meter");
      return 1;
    }
#else
    for (size_t k = 0; k < m.samples.size(); ++k) {
      // The last sample of the record is taken as the periodic one, and those before it as
      // clock-aligned. With three samples, 0 and 1 use rec.aligned and Sample.Clock, and 2 uses
      // rec.sampled and Sample.Periodic; a single sample is periodic.
      bool periodic = k + 1 == m.samples.size();
      if (!periodic) LOGDEBUG("Aligned data!");
      auto values = sample_values(s, m.samples[k], periodic ? rec.sampled : rec.aligned,
                                  periodic ? cs__ReadingContext__Sample_x002ePeriodic : cs__ReadingContext__Sample_x002eClock,
                                  18);
      // The selection may match nothing in this sample; skipping it keeps a MeterValue without
      // sampled values out of the request.
      if (values.empty()) continue;
      cs__MeterValue *mv = soap_new_cs__MeterValue(s);
      mv->timestamp = m.samples[k].timestamp;
      mv->sampledValue = std::move(values);
      r->meterValue.push_back(mv);
    }
    LOGINFO("Number of real samples: %d", static_cast<int>(r->meterValue.size()));
    if (r->meterValue.empty()) {
      LOGINFO("no data exit meter");
      return 1;
    }
#endif
  } else if (action == "/StopTransaction") {
    stop_transaction_msg m;
    if (queue_get_stop_transaction(set, act, m) != 0) return -1;
    take_connector(a, m.logicalconnector);
    auto *r = static_cast<cs__StopTransactionRequest *>(a.request);
    int tid = record_tid(a, m.transactionId, true);
    LOGINFO("tid %d", tid);
    r->transactionId = tid;
    if (!m.idTag.empty()) r->idTag = text(s, m.idTag);
    r->timestamp = static_cast<time_t>(m.timestamp);
    r->meterStop = m.meterStop;
    LOGINFO("Number of origin samples: %d", static_cast<int>(m.samples.size()));
#if TALVEND_OCPP == 15
    // One transactionData element holds every sample (none: it stays empty).
    cs__TransactionData *td = soap_new_cs__TransactionData(s);
    for (const metervalue_sample &sample : m.samples)
      td->values.push_back(meter_value_of(s, sample, cs__ReadingContext__Interruption_x002eEnd));
    r->transactionData.push_back(td);
    LOGINFO("Number of real samples: %d", static_cast<int>(td->values.size()));
#else
    // An out-of-range reason is logged and left out, and the stop still goes, unlike a bad status,
    // which refuses the whole record. m.reason is tested first because it may be absent.
    if (m.reason && in_range(*m.reason, 11, "reason")) r->reason = value(s, static_cast<enum cs__Reason>(*m.reason));
    for (metervalue_sample sample : m.samples) {
      // A stop record keeps energy, power and state of charge only.
      sample.c_r = sample.c_s = sample.c_t = sample.v_r = sample.v_s = sample.v_t = sample.c_DC = sample.v_DC = -1;
      // The -1 fields fail the negative test in sample_values, and 11 rows end with state of
      // charge, so the offered and reactive values are not reached. With energy, power and current
      // selected in rec.aligned, energy and power are sent.
      auto values = sample_values(s, sample, rec.aligned, cs__ReadingContext__Sample_x002ePeriodic, 11);
      if (values.empty()) continue;
      cs__MeterValue *mv = soap_new_cs__MeterValue(s);
      mv->timestamp = sample.timestamp;
      mv->sampledValue = std::move(values);
      r->transactionData.push_back(mv);
    }
    LOGINFO("Number of real samples: %d", static_cast<int>(r->transactionData.size()));
#endif
    // Stored even when empty, so that stop_transaction_cb does not see the tag of an earlier
    // request.
    a.io->pending_idtag = m.idTag;
  } else if (action == "/FirmwareStatusNotification") {
    firmware_status_notification_msg m;
    if (queue_get_firmware_status_notification(set, act, m) != 0) return -1;
    // This record gives no connector, so the machine index is that of the point's first logical
    // connector. Without connectors fsm_index keeps its value.
    if (cp_logical_connector_count(a.cp) > 0) a.io->fsm_index = cp_lc_fsm_index(a.cp, 0);
    enum cs__FirmwareStatus st{};
    const char *name = m.status >= 0 && m.status < kFirmwareStatuses ? firmware_names[m.status] : nullptr;
    // The number is translated by name, so the generated enumeration need not share the order of
    // firmware_names. In the 1.6 form 2 becomes Downloading, and the conversion gives the
    // enumerator of that name; a name the generated code does not know is refused.
    if (!name || soap_s2cs__FirmwareStatus(s, name, &st) != SOAP_OK) {
      LOGERR("firmware status %d has no OCPP %s SOAP form", m.status, kOcpp);
      // The failed conversion leaves an error code in the context, which would still be there when
      // the context is used next.
      s->error = SOAP_OK;
      return 1;
    }
    static_cast<cs__FirmwareStatusNotificationRequest *>(a.request)->status = st;
  } else if (action == "/DiagnosticsStatusNotification") {
    diagnostics_status_notification_msg m;
    if (queue_get_diagnostics_status_notification(set, act, m) != 0) return -1;
    if (cp_logical_connector_count(a.cp) > 0) a.io->fsm_index = cp_lc_fsm_index(a.cp, 0);
    // Unlike the firmware status, this number is cast directly, so it must be in range first: 0 or
    // 1 in 1.5, 0 to 3 in 1.6.
    if (!in_range(m.status, kDiagnosticsStatuses, "diagnostics status")) return 1;
    static_cast<cs__DiagnosticsStatusNotificationRequest *>(a.request)->status =
        static_cast<enum cs__DiagnosticsStatus>(m.status);
  } else if (action == "/DataTransfer") {
    data_transfer_msg m;
    if (queue_get_data_transfer(set, act, m) != 0) return -1;
    take_connector(a, m.logicalconnector);
    auto *r = static_cast<cs__DataTransferRequest *>(a.request);
    r->vendorId = m.vendorId;
    // text gives non-null pointers, so an empty message id or empty data is sent as an empty
    // element.
    r->messageId = text(s, m.messageId);
    r->data = text(s, m.data);
  }
  return 0;
}
