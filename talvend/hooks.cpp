// Start-up and tear-down steps of the backend link's parts; those of parts
// not built yet do nothing until their part replaces them.
#include "ftp.h"
#include "probe.h"
#include "soap.h"
#include "talvend.h"

void talvend_charging_profiles_init() {}
void talvend_certificates_init() {}
void talvend_transport_init(int i, bool soap) {
  if (soap) soap_io_init(i);
}
int talvend_soap_services_init() { return 0; }
void talvend_ftp_cleanup() {
  http_get_wsdl_stop();
  ftp_cleanup();
}
