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
// RemoteStart/StopTransaction, Reset, ChangeAvailability, UnlockConnector,
// ReserveNow, CancelReservation, TriggerMessage.
void ws_remote_transaction_services_register();
void ws_reset_services_register();
void ws_availability_services_register();
void ws_unlock_services_register();
void ws_reservation_services_register();
void ws_trigger_message_services_register();
// RemoteStopTransaction of transaction tid on point cp, for both bindings:
// 0 Accepted (stop reason Remote, UID to the connector's machine), 1
// Rejected; a connector still waiting for its StartTransaction is sent
// "cancel_plugin" (set_fsm time-out in ms) and its machine AVAILABLE.
int remote_stop_transaction_decide(int cp, int tid, int set_fsm_timeout_ms);
// Every handler of this folder.
void ws_services_register();
