#include "modbus_rtu.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log.h"
#include "root.h"
#include "wattlind.h"

int connect_modbus_rtu_rs485(const char *device, int baud, char parity) {
  if (wattlind.modbus) modbus_rtu_close();
  std::string path = station::path(device ? device : "");
  modbus_t *ctx = modbus_new_rtu(path.c_str(), baud, parity, 8, 1);
  if (!ctx) return -1;
  wattlind.modbus = ctx;
  if (modbus_connect(ctx) == -1) {
    LOGERR("Connection modbus failed: %s", modbus_strerror(errno));
    // Out of the stop hook's reach before it is freed.
    wattlind.modbus = nullptr;
    modbus_free(ctx);
    return -2;
  }
  // A pseudo-terminal or a plain UART has no RS-485 mode (ENOTTY): the
  // transceiver then switches by itself, and nothing is wrong. Any other
  // failure is.
  auto level_of = [](int e) { return e == ENOTTY ? LOG_LEVEL_INFO : LOG_LEVEL_WARN; };
  if (modbus_rtu_set_serial_mode(ctx, MODBUS_RTU_RS485) == -1) {
    int e = errno;
    LOG_AT(level_of(e), "Enable rs485 failed: %s", modbus_strerror(e));
  }
  int fd = modbus_get_socket(ctx);
  struct serial_rs485 rs485 {};
  if (ioctl(fd, TIOCGRS485, &rs485) < 0) {
    int e = errno;
    LOG_AT(level_of(e), "Error reading ioctl port (%d): %s", e, std::strerror(e));
  }
  rs485.flags &= ~static_cast<uint32_t>(SER_RS485_RX_DURING_TX);
  rs485.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  LOGINFO("Rs485 flags: %d", static_cast<int>(rs485.flags));
  rs485.delay_rts_before_send = 0;
  rs485.delay_rts_after_send = 0;
  if (ioctl(fd, TIOCSRS485, &rs485) < 0) LOG_AT(level_of(errno), "Error: TIOCSRS485 ioctl not supported.");
  fcntl(fd, F_SETFL, 0);
  modbus_set_response_timeout(ctx, 1, 0);
  modbus_set_byte_timeout(ctx, 0, 20000);
  modbus_set_error_recovery(
      ctx, static_cast<modbus_error_recovery_mode>(MODBUS_ERROR_RECOVERY_LINK |
                                                   MODBUS_ERROR_RECOVERY_PROTOCOL));
  modbus_set_debug(ctx, wattlind.log_level >= 7 ? TRUE : FALSE);
  return 1;
}

int modbus_rtu_close() {
  if (modbus_t *ctx = wattlind.modbus) {
    // Out of the stop hook's reach before it is freed.
    wattlind.modbus = nullptr;
    modbus_close(ctx);
    modbus_free(ctx);
  }
  return 1;
}

void modbus_rtu_stop_hook() {
  // Only stores a field of the context: safe inside a signal handler.
  if (modbus_t *ctx = wattlind.modbus) modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
}

void modbus_rtu_set_debug(bool on) {
  if (wattlind.modbus) modbus_set_debug(wattlind.modbus, on ? TRUE : FALSE);
}
