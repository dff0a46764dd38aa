#include "journal.h"

#include "journals.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"

void csv_save_session(const std::string &logical_connector) {
  // Times are written "%lu" from 32 bits and read back signed, as stored.
  auto as_time = [](uint32_t v) { return static_cast<time_t>(static_cast<int32_t>(v > 2147483647u ? 2147483647u : v)); };
  csv_save_session_line(logical_connector, as_time(uci_pilotrix_session_start_session_get()),
                        as_time(uci_pilotrix_session_stop_session_get()),
                        static_cast<int>(uci_pilotrix_rt_session_energy_get()), uci_pilotrix_session_tag_uid_get());
}
