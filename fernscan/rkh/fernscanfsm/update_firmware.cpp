#include "daemon.h"
#include "fernscanfsm.h"
#include "log.h"
#include "polled.h"

namespace fernscan {

static void entry_update_firmware(hsm::Machine &) {
  LOGINFO("entry update_firmware");
  if (update_firmware_all_cps() == 0) {
    LOGINFO("update fw done! todo -> exit");
    rkh_sma_post_fifo(&fernscanfsm, &event_UPDATE_FIRMWARE_DONE);
    fernscan_exit(0);
  }
  // A failed update: the process starts afresh and polls again (or ends,
  // as it was told to).
  if (stopping()) fernscan_exit(0);
  LOGERR("update fw failed -> exit");
  fernscan_exit(0);
}

static void exit_update_firmware(hsm::Machine &) {}

static constexpr hsm::Row update_firmware_rows[] = {
    {UPDATE_FIRMWARE_DONE, hsm::always, hsm::no_action, &wait_silence},
};

constinit const hsm::State update_firmware = {
    .name = "update_firmware",
    .entry = entry_update_firmware,
    .exit = exit_update_firmware,
    .rows = update_firmware_rows,
};

}  // namespace fernscan
