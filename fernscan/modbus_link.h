// The Modbus TCP link to the local gateway and the map plug-ins of the
// product families.
#pragma once

#include <string>

#include "modbus_map.h"

namespace fernscan {

// The entry points of one plug-in, in the order they are resolved.
struct modbus_map {
  void *handle = nullptr;
  modbus_get_serial_number_fn get_serial_number = nullptr;
  modbus_get_firmware_version_fn get_firmware_version = nullptr;
  modbus_get_input_fn get_input = nullptr;
  modbus_get_holding_fn get_holding = nullptr;
  modbus_get_misc_fn get_misc = nullptr;
  modbus_set_holding_fn set_holding = nullptr;
  modbus_set_misc_fn set_misc = nullptr;
  modbus_set_coil_fn set_coil = nullptr;
  modbus_update_firmware_fn update_firmware = nullptr;
};

// The gateway: "127.0.0.1":502, or host:port from FERNSCAN_GATEWAY.
void gateway_address(std::string &host, int &port);
// Creates the TCP context (1 s response time-out, error recovery on) and
// connects without looking at the result. nullptr when no context can be made.
modbus_t *modbus_open(const char *address, int port);
void modbus_context_close(modbus_t *ctx);
// Loads the plug-in at path (a system path under the root prefix) and
// resolves its entry points in order; -1 at the first failure, keeping what
// was resolved.
int modbus_map_open(const char *path, modbus_map &map);
void modbus_map_close(modbus_map &map);

// Calls through a plug-in record. A missing entry point is a failed
// exchange (-1); otherwise the plug-in's result.
int map_get_input(const modbus_map &m, modbus_t *ctx, int slave, int item, void *buf, int a, int b, int c);
int map_get_holding(const modbus_map &m, modbus_t *ctx, int slave, int item, void *buf, int a, int b, int c);
int map_set_holding(const modbus_map &m, modbus_t *ctx, int slave, int item, const void *buf, int a, int b,
                    int c);
int map_get_misc(const modbus_map &m, modbus_t *ctx, int slave, int lc, int item, void *buf, int a, int b,
                 int c);
int map_set_misc(const modbus_map &m, modbus_t *ctx, int slave, int lc, int item, const void *buf, int a,
                 int b, int c);
int map_set_coil(const modbus_map &m, modbus_t *ctx, int slave, int lc, int coil, int value, int a, int b,
                 int c);
int map_update_firmware(const modbus_map &m, modbus_t *ctx, int slave, const char *path);

}  // namespace fernscan
