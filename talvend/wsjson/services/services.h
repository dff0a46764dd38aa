// The central system's requests: each file registers its rows of the
// request table.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// SendLocalList, GetLocalListVersion, ClearCache.
void ws_local_list_services_register();
// DataTransfer (limits of known vendors, QR code).
void ws_data_transfer_services_register();
// 1 when the vendor id begins with "TESSALORA" or "korvanta".
int data_transfer_vendor_known(const char *vendor);
// Shows a text on the display of a logical connector; installed by the daemon.
using ws_display_hook = void (*)(const char *content, const char *type, const char *connector);
void ws_set_display_hook(ws_display_hook fn);
// Every handler of this folder.
void ws_services_register();
// GetDiagnostics, GetLog.
void ws_diagnostics_services_register();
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
