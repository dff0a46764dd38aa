// The central system's requests: each file registers its rows of the
// request table.
#pragma once

#include <string>

struct ubox_io;

// SendLocalList, GetLocalListVersion, ClearCache.
void ws_local_list_services_register();
// DataTransfer (limits of known vendors, QR code).
void ws_data_transfer_services_register();
// 1 when the vendor id begins with "TESSALORA" or "korvanta".
int data_transfer_vendor_known(const char *vendor);
// Shows a text on the display of a logical connector; installed by the daemon.
using ws_display_hook = void (*)(const char *content, const char *type, const char *connector);
void ws_set_display_hook(ws_display_hook fn);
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
