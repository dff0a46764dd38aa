// Bus calls towards platform services outside this system: the websocket
// bus proxy that joins the units of an installation ("owsd.ubusproxy",
// method "list") and the file service of a remote unit ("<serial>/file",
// method "exec").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bus.h"

// Size of the charging-point table the proxy list fills.
constexpr int owsd_max_cp = 30;

// The charging-point table as owsd_list_cb sees it (the owner's table).
struct owsd_cp_table {
  std::function<std::string(int index)> serial_get;
  std::function<void(int index, const std::string &serial)> serial_set;
  // Stores the number of charging points of the installation.
  std::function<void(int count)> count_set;
};

// Asks the proxy for its list of remote units; cb gets the reply. The
// call's status, or 3 after "Failed to look up owsd object".
int ubus_owsd_list_invoke(bus::Context &ctx, int timeout_ms, const bus::DataCallback &cb);

// Reply handler of the backend link: the unit's own serial number (host
// name) at index 0, then every remote charging point of the reply, then
// the count. Only names of exactly 12 characters [0-9A-Z] starting with the
// family digit are taken; inverters, repeated and surplus names are logged
// and skipped.
void owsd_list_cb(const bus::Blob &reply, owsd_cp_table &table);

// Runs a command on a remote unit through its file service:
// {"command": command, "params": [params...]}. The call's status, or 3
// after "Failed to look up <remote>/file object".
int ubus_exec_invoke(bus::Context &ctx, int timeout_ms, const std::string &remote,
                     const std::string &command, const std::vector<std::string> &params);
// Logs the reply of "exec".
void exec_cb(const bus::Blob &reply);
