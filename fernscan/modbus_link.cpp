#include "modbus_link.h"

#include <dlfcn.h>
#include <modbus/modbus.h>

#include <cstdlib>
#include <cstring>

#include "log.h"
#include "loop.h"
#include "root.h"

namespace fernscan {

void gateway_address(std::string &host, int &port) {
  host = "127.0.0.1";
  port = 502;
  const char *env = getenv("FERNSCAN_GATEWAY");
  if (!env || !*env) return;
  const char *colon = strrchr(env, ':');
  if (!colon) return;
  char *end = nullptr;
  long p = strtol(colon + 1, &end, 10);
  if (end == colon + 1 || *end || p <= 0 || p > 65535) {
    LOGERR("FERNSCAN_GATEWAY %s is not host:port", env);
    return;
  }
  host.assign(env, static_cast<size_t>(colon - env));
  port = static_cast<int>(p);
}

modbus_t *modbus_open(const char *address, int port) {
  modbus_t *ctx = modbus_new_tcp(address, port);
  if (!ctx) {
    LOGERR("Unable to allocate libmodbus context\n");
    return nullptr;
  }
  uint32_t sec = 0, usec = 0;
  modbus_get_response_timeout(ctx, &sec, &usec);
  LOGINFO("modbus connection timeout %lds%ldus", static_cast<long>(sec), static_cast<long>(usec));
  modbus_set_response_timeout(ctx, 1, 0);
  modbus_get_response_timeout(ctx, &sec, &usec);
  LOGINFO("new modbus connection timeout %lds%ldus", static_cast<long>(sec), static_cast<long>(usec));
  LOGINFO("Enable modbus recovery mode");
  modbus_set_error_recovery(ctx, static_cast<modbus_error_recovery_mode>(MODBUS_ERROR_RECOVERY_LINK |
                                                                          MODBUS_ERROR_RECOVERY_PROTOCOL));
  // The gateway may come up later: link recovery reconnects on the first
  // exchange.
  modbus_connect(ctx);
  return ctx;
}

void modbus_context_close(modbus_t *ctx) {
  if (!ctx) return;
  modbus_close(ctx);
  modbus_free(ctx);
}

template <class F>
static bool resolve(void *h, const char *name, F &out) {
  dlerror();
  void *sym = dlsym(h, name);
  const char *err = dlerror();
  if (err || !sym) {
    LOGERR("%s\n", err ? err : name);
    return false;
  }
  out = reinterpret_cast<F>(sym);
  return true;
}

int modbus_map_open(const char *path, modbus_map &map) {
  std::string file = station::path(path);
  map.handle = dlopen(file.c_str(), RTLD_LAZY);
  if (!map.handle) {
    const char *err = dlerror();
    LOGERR("%s\n", err ? err : file.c_str());
    return -1;
  }
  dlerror();
  void *h = map.handle;
  if (!resolve(h, "modbus_get_serial_number", map.get_serial_number) ||
      !resolve(h, "modbus_get_firmware_version", map.get_firmware_version) ||
      !resolve(h, "modbus_get_input", map.get_input) || !resolve(h, "modbus_get_holding", map.get_holding) ||
      !resolve(h, "modbus_set_holding", map.set_holding) || !resolve(h, "modbus_get_misc", map.get_misc) ||
      !resolve(h, "modbus_set_misc", map.set_misc) || !resolve(h, "modbus_set_coil", map.set_coil) ||
      !resolve(h, "modbus_update_firmware", map.update_firmware))
    return -1;
  return 0;
}

void modbus_map_close(modbus_map &map) {
  if (map.handle) dlclose(map.handle);
  map = modbus_map{};
}

static uint8_t slave_byte(int slave) { return static_cast<uint8_t>(slave); }

// Each call below is an exchange with the gateway; none starts once the
// process was told to end.

int map_get_input(const modbus_map &m, modbus_t *ctx, int slave, int item, void *buf, int a, int b, int c) {
  if (loop::stop_signalled()) return -1;
  return m.get_input ? m.get_input(ctx, slave_byte(slave), item, buf, a, b, c) : -1;
}
int map_get_holding(const modbus_map &m, modbus_t *ctx, int slave, int item, void *buf, int a, int b, int c) {
  if (loop::stop_signalled()) return -1;
  return m.get_holding ? m.get_holding(ctx, slave_byte(slave), item, buf, a, b, c) : -1;
}
int map_set_holding(const modbus_map &m, modbus_t *ctx, int slave, int item, const void *buf, int a, int b,
                    int c) {
  if (loop::stop_signalled()) return -1;
  return m.set_holding ? m.set_holding(ctx, slave_byte(slave), item, buf, a, b, c) : -1;
}
int map_get_misc(const modbus_map &m, modbus_t *ctx, int slave, int lc, int item, void *buf, int a, int b,
                 int c) {
  if (loop::stop_signalled()) return -1;
  return m.get_misc ? m.get_misc(ctx, slave_byte(slave), lc, item, buf, a, b, c) : -1;
}
int map_set_misc(const modbus_map &m, modbus_t *ctx, int slave, int lc, int item, const void *buf, int a,
                 int b, int c) {
  if (loop::stop_signalled()) return -1;
  return m.set_misc ? m.set_misc(ctx, slave_byte(slave), lc, item, buf, a, b, c) : -1;
}
int map_set_coil(const modbus_map &m, modbus_t *ctx, int slave, int lc, int coil, int value, int a, int b,
                 int c) {
  if (loop::stop_signalled()) return -1;
  return m.set_coil ? m.set_coil(ctx, slave_byte(slave), lc, coil, value, a, b, c) : -1;
}
int map_update_firmware(const modbus_map &m, modbus_t *ctx, int slave, const char *path) {
  if (loop::stop_signalled()) return -1;
  return m.update_firmware ? m.update_firmware(ctx, slave_byte(slave), path) : -1;
}

}  // namespace fernscan
