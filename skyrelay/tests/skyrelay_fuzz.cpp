// Fuzz harness of the connector's parsers of outside input: the fixed header
// of a packet from the broker, the provisioning reply (MQTT payload) and a
// stored sample file.
#include <cstdint>
#include <string>

#include "link_guard.h"
#include "log.h"
#include "mqtt.h"
#include "storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    log_init(LOG_OUTPUT_STDERR, "skyrelay_fuzz");
    log_set_level(LOG_LEVEL_CRIT);
    return true;
  }();
  (void)quiet;
  uint32_t remaining = 0;
  int header = skyrelay::mqtt_fixed_header(data, size, remaining);
  if (header > 5 || (header > 0 && static_cast<size_t>(header) > size) || remaining > 0x0FFFFFFF) __builtin_trap();
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string status, type, value;
  skyrelay::parse_provisioning_reply(text, status, type, value);
  skyrelay::json entry;
  if (skyrelay::pack_entry(text, entry)) (void)skyrelay::to_text(entry);
  // Texts from the bus go into samples as they come.
  skyrelay::json doc;
  doc["values"]["x"]["uid"] = text;
  (void)skyrelay::to_text(doc);
  return 0;
}
