/*
 * Fills the request table in one call, by running the register functions of the service groups in
 * turn.
 */
#include "services.h"

#include "talvend.h"
#include "talvendfsm.h"

// Handlers such as method_reset have internal linkage, so their own file must register them; this
// function reaches them only through such calls.
void ws_services_register() {
  ws_local_list_services_register();
  ws_data_transfer_services_register();
  ws_remote_transaction_services_register();
  ws_reset_services_register();
  ws_availability_services_register();
  ws_unlock_services_register();
  ws_reservation_services_register();
  ws_trigger_message_services_register();
  ws_configuration_services_register();
  ws_diagnostics_services_register();
  ws_firmware_services_register();
  ws_certificate_services_register();
}
