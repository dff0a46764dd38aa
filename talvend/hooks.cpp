// Start-up and tear-down steps of the backend link's parts; those of parts
// not built yet do nothing until their part replaces them.
#include "certs.h"
#include "ftp.h"
#include "ocppchargingpointfsm.h"
#include "probe.h"
#include "smart_charging.h"
#include "soap.h"
#include "talvend.h"
#include "uci_certificates.h"
#include "uci_charging_profiles.h"
#include "uci_talvend.h"

void talvend_charging_profiles_init() {
  uci_charging_profiles_init();
  cp_fsm::cp_fsm_set_txprofile_hook(charging_profiles_session_end);
}
void talvend_certificates_init() {
  uci_certificates_init();
  cp_fsm::cp_fsm_set_csr_hook(certs_ocpp_csr);
}
void talvend_transport_init(int i, bool soap) {
  if (soap) soap_io_init(i);
}
int talvend_soap_services_init() { return soap_server_start(uci_talvend_internal_local_port_get()); }
void talvend_ftp_cleanup() {
  http_get_wsdl_stop();
  ftp_cleanup();
}
