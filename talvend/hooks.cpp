// Start-up and tear-down steps of the backend link's parts; those of parts
// not built yet do nothing until their part replaces them.
#if TALVEND_OCPP != 15
#include "certs.h"
#endif
#include "ftp.h"
#include "ocppchargingpointfsm.h"
#include "probe.h"
#include "queue.h"
#if TALVEND_OCPP != 15
#include "smart_charging.h"
#endif
#include "soap.h"
#include "talvend.h"
#if TALVEND_OCPP != 15
#include "uci_certificates.h"
#include "uci_charging_profiles.h"
#endif
#include "uci_talvend.h"

// Smart charging and the security extension exist in the OCPP 1.6 build only.
#if TALVEND_OCPP != 15
void talvend_charging_profiles_init() {
  uci_charging_profiles_init();
  cp_fsm::cp_fsm_set_txprofile_hook(charging_profiles_session_end);
  queue_set_start_transaction_hook(charging_profiles_session_start);
}
void talvend_certificates_init() {
  uci_certificates_init();
  cp_fsm::cp_fsm_set_csr_hook(certs_ocpp_csr);
}
#endif
void talvend_transport_init(int i, bool soap) {
  if (soap) soap_io_init(i);
}
int talvend_soap_services_init() { return soap_server_start(uci_talvend_internal_local_port_get()); }
void talvend_ftp_cleanup() {
  http_get_wsdl_stop();
  ftp_cleanup();
}
