// The bus object "talvend" (type ocpp_object): get_status,
// set_configuration, get_configuration, remove_logged_msg and
// remove_all_metervalues. A set_configuration that changes a connection
// setting ends the process 200 ms after its reply (status 0), so the service
// manager starts the daemon afresh with the new settings.
#pragma once

#include <string>

#include "bus.h"
#include "util.h"

// Registers the object; returns the bus status.
int ubus_talvend_add_object(bus::Context &ctx);
// Whether the restart after a changed connection setting is pending, and
// its cancellation (for tests that serve the object in their own process).
bool talvend_restart_pending();
void talvend_restart_cancel();

// What get_configuration shows for a password that is set.
inline constexpr const char *kPasswordMask = kSecretMask;

// Path of the script remove_all_metervalues starts (a system path).
inline constexpr const char *kRemoveMeterKvsScript = "/usr/bin/remove_meter_kvs.sh";

// How the state of a logical connector shows in get_status: a table with
// its transaction when it meters, with its reservation when reserved. The
// charge-point machines install their answer; without one no connector
// tables are added.
enum class lc_status { other, meter, reserved };
using lc_status_fn = lc_status (*)(int cp, int lc);
void talvend_methods_set_lc_status(lc_status_fn fn);
