// The reachability probe of the SOAP binding: after a failure it asks the
// central system for its WSDL at growing intervals until an answer comes,
// then marks the central system reachable and wakes the offline points.
#pragma once

#include <string>

// Arms the probe unless it is armed already; rejected: it was armed for a
// rejected message (a success then keeps the back-off index).
void http_get_wsdl(int rejected);
// The next interval in seconds (1, R, 2R, ... capped at A·R when the
// attempts A are not 0); advances the back-off index.
int http_get_wsdl_next_interval_get();
void http_get_wsdl_next_interval_reset();
int http_get_wsdl_next_interval_index();
// True while the probe's timer or request runs.
bool http_get_wsdl_armed();
// Stops the probe (tests; the daemon's end).
void http_get_wsdl_stop();
// The probe URL: backend_url with "?wsdl" unless it holds it already.
std::string http_get_wsdl_url();
