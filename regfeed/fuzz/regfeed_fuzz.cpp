// Fuzz harness of the request path: one Modbus request (TCP or RTU framing,
// chosen by the first byte) through the map dispatch and the processing of
// what the master wrote. Replies go to /dev/null; the bus is not connected.
#include <fcntl.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cptable.h"
#include "log.h"
#include "modbusmap.h"
#include "transport.h"

using namespace regfeed;

namespace {

modbus_t *tcp = nullptr;
modbus_t *rtu = nullptr;

bool setup() {
  log_init(LOG_OUTPUT_STDERR, "regfeed_fuzz");
  log_set_level(LOG_LEVEL_CRIT);
  modbusmap_init_main();
  modbusmap_init_map1();
  modbusmap_init_map2();
  cp_table_store("7K2001000001");
  cp_table_add(0);
  ChargingPoint &cp = *cp_table_get(0);
  cp.lcs[0].name = "7K2001000001.schukomennekes";
  cp.lcs[0].pcs[0].name = "7K2001000001.mennekes";
  cp.lcs[0].pcs[1].name = "7K2001000001.schuko";
  cp.lcs[0].pc_count = 2;
  cp.lc_count = 1;
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  tcp = modbus_new_tcp("127.0.0.1", 502);
  rtu = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
  modbus_set_slave(rtu, 1);
  modbus_set_socket(tcp, sink);
  modbus_set_socket(rtu, sink);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = setup();
  (void)ready;
  if (size < 1) return 0;
  modbus_t *ctx = data[0] & 1 ? rtu : tcp;
  transport_set_context(ctx);
  // A refused request makes the library sleep its response time-out before
  // flushing; kept short here so that the run is about the parsing.
  modbus_set_response_timeout(ctx, 0, 1);
  // The library hands over at most one ADU in a buffer of this size.
  uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH] = {};
  size_t len = std::min(size - 1, sizeof req);
  std::memcpy(req, data + 1, len);
  dispatch_request(req, static_cast<int>(len));
  return 0;
}
