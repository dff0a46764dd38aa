// Connector events of any name and payload through the registry's handlers:
// the first byte gives the length of the event name, the rest is the payload
// in its wire encoding.
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon.h"
#include "log.h"
#include "model.h"
#include "uci_plinthd.h"

using namespace plinthd;

namespace {

char dir[] = "/tmp/plinthd_fuzz_XXXXXX";

void remove_dir() {
  nftw(
      dir, [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  log_set_level(LOG_LEVEL_EMERG);
  if (!mkdtemp(dir)) std::abort();
  std::atexit(remove_dir);
  setenv("STATION_ROOT", dir, 1);
  setenv("STATION_HOSTNAME", "7J2001000001", 1);
  uci_plinthd_set_ucix_variant();
  uci_plinthd_rt_init();
  chargingpoint_init("7J2001000001");
  for (const char *lc : {"mennekes", "schukomennekesright"}) {
    add_logicalconnector(lc);
    set_logicalconnector_uci_index(lc, uci_plinthd_rt_add_connector(lc));
  }
  add_physicalconnector("mennekes", "mennekes");
  add_physicalconnector("schukomennekesright", "schukoright");
  add_physicalconnector("schukomennekesright", "mennekesright");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (size < 1) return 0;
  size_t n = data[0];
  if (n > size - 1) n = size - 1;
  std::string event(reinterpret_cast<const char *>(data + 1), n);
  bus::Blob msg;
  if (!msg.assign(std::string_view(reinterpret_cast<const char *>(data + 1 + n), size - 1 - n))) return 0;
  static bus::Context c;  // never connected: the handlers make no bus calls
  for (auto cb : {uid_event_handler_cb, fsm_event_handler_cb, energy_event_handler_cb, power_event_handler_cb,
                  currents_event_handler_cb, present_values_event_handler_cb, request_current_event_handler_cb,
                  pilot_event_handler_cb, plugged_event_handler_cb, soc_event_handler_cb, offered_event_handler_cb})
    cb(c, event, msg);
  return 0;
}
