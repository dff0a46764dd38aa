// Fuzz harness of the request path, chosen by the first byte: one RTU ADU,
// or a TCP byte stream cut into requests by their MBAP headers as a client's
// reads are, each through the map dispatch and the processing of what the
// master wrote. Replies go to /dev/null; the bus is not connected.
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
  bool is_rtu = data[0] & 1;
  transport_set_context(is_rtu ? rtu : tcp);
  ++data;
  --size;
  if (is_rtu) {
    // The library hands over at most one ADU in a buffer of this size.
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    size_t len = std::min(size, sizeof req);
    std::memcpy(req, data, len);
    dispatch_request(req, static_cast<int>(len));
    return 0;
  }
  while (size > 0) {
    int len = tcp_frame_length(data, size);
    if (len <= 0) break;  // more bytes needed, or a stream that cannot be framed
    uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH] = {};
    std::memcpy(req, data, static_cast<size_t>(len));
    dispatch_request(req, len);
    data += len;
    size -= static_cast<size_t>(len);
  }
  return 0;
}
