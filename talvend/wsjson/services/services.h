// The central system's requests: each file registers its rows of the
// request table.
#pragma once

// SendLocalList, GetLocalListVersion, ClearCache.
void ws_local_list_services_register();
// DataTransfer (limits of known vendors, QR code).
void ws_data_transfer_services_register();
// 1 when the vendor id begins with "TESSALORA" or "korvanta".
int data_transfer_vendor_known(const char *vendor);
// Shows a text on the display of a logical connector; installed by the daemon.
using ws_display_hook = void (*)(const char *content, const char *type, const char *connector);
void ws_set_display_hook(ws_display_hook fn);
// SetChargingProfile, ClearChargingProfile, GetCompositeSchedule (smart_charging.h).
void ws_smart_charging_services_register();
// Every handler of this folder.
void ws_services_register();
