// Start-up and tear-down steps of parts of the backend link that are not
// built yet: each does nothing until its part replaces it.
#include "talvend.h"

void talvend_charging_profiles_init() {}
void talvend_certificates_init() {}
void talvend_transport_teardown() {}
void talvend_ftp_cleanup() {}
