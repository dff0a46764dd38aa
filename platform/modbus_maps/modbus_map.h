// The interface between the Modbus poller and a Modbus map plug-in: a shared
// library per product family that turns numbered items into Modbus
// transactions on the poller's gateway context.
//
// Every call takes the libmodbus context and the slave id (0: broadcast,
// sent and not awaited). Results: negative is a failure; 0 is success.
// Buffers are packed little-endian byte images of the item (register n
// holds bytes 2n and 2n+1, low byte first); the caller passes at least
// MODBUS_MAP_BUF_MAX bytes. The trailing integers a, b, c: a is the number
// of attempts (at least one), c the pause in microseconds before a repeat,
// b is unused.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _modbus modbus_t;

// Room every caller gives a buffer (the largest item is 60 bytes).
#define MODBUS_MAP_BUF_MAX 64

// The point's 12-character serial number and its firmware text (from the
// report-slave-id answer), terminated.
typedef int (*modbus_get_serial_number_fn)(modbus_t *ctx, uint8_t slave, char *buf, int a, int b, int c);
typedef int (*modbus_get_firmware_version_fn)(modbus_t *ctx, uint8_t slave, char *buf, int a, int b, int c);
// Input and holding items: (item, buf, a, b, c).
typedef int (*modbus_get_input_fn)(modbus_t *ctx, uint8_t slave, int item, void *buf, int a, int b, int c);
typedef int (*modbus_get_holding_fn)(modbus_t *ctx, uint8_t slave, int item, void *buf, int a, int b, int c);
typedef int (*modbus_set_holding_fn)(modbus_t *ctx, uint8_t slave, int item, const void *buf, int a, int b,
                                     int c);
// Items of one logical connector (0 or 1): (lc, item, buf, a, b, c).
typedef int (*modbus_get_misc_fn)(modbus_t *ctx, uint8_t slave, int lc, int item, void *buf, int a, int b,
                                  int c);
typedef int (*modbus_set_misc_fn)(modbus_t *ctx, uint8_t slave, int lc, int item, const void *buf, int a,
                                  int b, int c);
// Coil of a logical connector: (lc, coil, value, a, b, c).
typedef int (*modbus_set_coil_fn)(modbus_t *ctx, uint8_t slave, int lc, int coil, int value, int a, int b,
                                  int c);
// Flashes the image at path; 0 on success.
typedef int (*modbus_update_firmware_fn)(modbus_t *ctx, uint8_t slave, const char *path);

#ifdef __cplusplus
}
#endif
