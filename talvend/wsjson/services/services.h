// The central system's requests: each file registers its rows of the
// request table.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "bus.h"

struct ubox_io;

// SendLocalList, GetLocalListVersion, ClearCache.
void ws_local_list_services_register();
// DataTransfer (factory reset, limits of known vendors, QR code, the
// contract authorization and certificate answers).
void ws_data_transfer_services_register();
// 1 when the vendor id begins with "TESSALORA" or "korvanta".
int data_transfer_vendor_known(const char *vendor);
// Shows a text on the display of a logical connector; installed by the daemon.
using ws_display_hook = void (*)(const char *content, const char *type, const char *connector);
void ws_set_display_hook(ws_display_hook fn);
// SetChargingProfile, ClearChargingProfile, GetCompositeSchedule (smart_charging.h).
void ws_smart_charging_services_register();
// RemoteStart/StopTransaction, Reset, ChangeAvailability, UnlockConnector,
// ReserveNow, CancelReservation, TriggerMessage.
void ws_remote_transaction_services_register();
void ws_reset_services_register();
void ws_availability_services_register();
void ws_unlock_services_register();
void ws_reservation_services_register();
void ws_trigger_message_services_register();
// The messages TriggerMessage and ExtendedTriggerMessage both send, queued
// on point cp: BootNotification, StatusNotification, Heartbeat and
// MeterValues, for the connector the request's connectorId names (0 or
// none: the whole point). 0 when queued, 1 when refused (a connector the
// point does not have, a state without a status; nothing queued for it),
// -1 when requested is none of them.
int ws_trigger(int cp, const rapidjson::Value &request, const char *requested);
// RemoteStopTransaction of transaction tid on point cp, for both bindings:
// 0 Accepted (stop reason Remote, UID to the connector's machine), 1
// Rejected; a connector still waiting for its StartTransaction is sent
// "cancel_plugin" (set_fsm time-out in ms) and its machine AVAILABLE.
int remote_stop_transaction_decide(int cp, int tid, int set_fsm_timeout_ms);
// GetConfiguration and ChangeConfiguration.
void ws_configuration_services_register();
// The answer ChangeConfiguration gives for the key and value on point cp,
// found without writing anything: 0 Accepted, 1 NotSupported, 3 Rejected.
int ws_configuration_check(int cp, const char *key, const char *value);
// The parser of boolean configuration values: 0 with *out 0 or 1 (a first
// letter of "true" or of "false", or the integer 1 or 0), else -1.
int scan_int_or_bool(const char *value, uint8_t *out);
// Ends the process with status 0 2000 ms from now, once the answers queued
// on the links are written; the service manager starts the daemon again
// (with the settings just committed). A second call starts the 2000 ms anew.
void ws_exit_after_answer();
// Ends the process now (through the tests' function when one is set).
void ws_exit_now(int status);
// The exit is armed.
bool ws_exit_pending();
// For tests that run the handlers in their own process: cancel the armed
// exit, or have it call fn(0) instead of ending the process (nullptr: exit).
void ws_exit_cancel();
using ws_exit_fn = void (*)(int status);
void ws_set_exit_fn(ws_exit_fn fn);
// The daemon's bus connection, nullptr when it has none (tests without a
// daemon context).
bus::Context *ws_daemon_bus();
// CertificateSigned, ExtendedTriggerMessage, InstallCertificate,
// GetInstalledCertificateIds, DeleteCertificate.
void ws_certificate_services_register();
// Called after a certificate is stored or deleted by a Plug-and-Charge
// DataTransfer (bus events), and to start the daily certificate expiry
// check; installed by the daemon.
void ws_set_certificate_hooks(void (*installed)(const char *path), void (*deleted)(const char *path),
                              void (*expiry_check)());
// The Plug-and-Charge message ids of a DataTransfer (data: its data text,
// JSON): 1 when the message was one of them and is answered, else 0.
int ws_pnc_data_transfer(ubox_io &io, const std::string &id, const char *vendor, const char *message,
                         const char *data_text);
// Every handler of this folder.
void ws_services_register();
// GetDiagnostics, GetLog.
void ws_diagnostics_services_register();
// A log upload that GetLog started on point serial is still running.
bool ws_log_upload_running(const std::string &serial);
// UpdateFirmware, SignedUpdateFirmware.
void ws_firmware_services_register();

// The name of an uploaded file: the host name, "_", the local date and
// time (with seconds when asked) and ".tar.gz".
std::string upload_file_name(time_t now, bool seconds);

// The walk over a point's connectors once its retrieve date has come
// (check_update_firmware of the charge-point machine); installed by the
// daemon. Without one the timer ends doing nothing.
using ws_firmware_check_hook = void (*)(int cp);
void ws_set_firmware_check_hook(ws_firmware_check_hook fn);
// Arms the point's firmware-update timer for delay_ms; a wait beyond what
// one timeout holds (2^31-1 ms) is made of several steps.
void firmware_update_timer_arm(int cp, int64_t delay_ms);

// A pending signed update of point serial: its signing certificate (PEM)
// and signature (base64) kept 0600 in a 0700 directory under
// /home/talvend/firmware. 0, or -1 (logged, nothing kept).
int firmware_signed_save(const char *serial, const std::string &cert_pem, const std::string &signature_b64);
bool firmware_signed_pending(const char *serial);
void firmware_signed_clear(const char *serial);
// 1 when the kept signature (SHA-256) over file verifies with the kept
// certificate's key; else 0 and why.
int firmware_signed_verify(const char *serial, const std::string &file, std::string &why);
// The same check of what is read from fd, with the certificate (PEM, the
// first one counts) and the base64 signature as texts.
int firmware_signature_verify(const std::string &cert_pem, const std::string &signature_b64, int fd,
                              std::string &why);
