#include "cptable.h"
#include "log.h"
#include "modbusmap.h"
#include "regfeedfsm.h"
#include "ubus_regfeed.h"
#include "updates.h"

namespace regfeed {

// Present state of one logical connector into the map. "available" read here
// leaves the uid registers as they are; "standby" acknowledges 14.
static void initial_fsm(int l, const LogicalConnector &lc) {
  std::string word;
  int st = bus::STATUS_TIMEOUT;
  for (int tries = 0; tries < 4 && st == bus::STATUS_TIMEOUT; ++tries) {
    st = ubus_get_fsm(lc.name, word);
    if (st != bus::STATUS_TIMEOUT) continue;
    // Only the last time-out is an error: a busy object may answer the next call.
    if (tries < 3) LOGINFO("%s get fsm error: %s", lc.name.c_str(), bus::strerror(st));
    else LOGERR("%s get fsm error: %s", lc.name.c_str(), bus::strerror(st));
  }
  if (st != bus::STATUS_OK) return;
  int n = F_Interface_order_Set_Input_Reg_outlet(l);
  LOGINFO("initial fsm received for loconn %s: %s", lc.name.c_str(), word.c_str());
  LOGINFO("outlet: %d", n);
  int code = status_code(word);
  if (code == 0) return;
  modbusmap_set_status(static_cast<uint16_t>(code), n);
  uint16_t ack = 0;
  if (word == "available" || word == "waiting unplug" || word == "faulted" || word == "standby") {
    if (word == "faulted") LOGINFO("Faulted fsm set in outlet: %d", n);
    ack = 14;
  } else if (word == "charging" || word == "waiting plug") {
    ack = 4;
  }
  if (ack == 0) return;
  for (int p = 0; p < lc.pc_count; ++p) {
    int c = F_Interface_order_Set_Holding_Reg_outlet(l, p);
    modbusmap_ack(c, ack);
    if (ack == 14 && word != "standby") master_session_clear(c);
  }
}

static void entry_communicating(hsm::Machine &) {
  LOGINFO("%s", __func__);
  const ChargingPoint &cp = *cp_table_get(0);
  for (int l = 0; l < kMaxLcs; ++l)
    if (!cp.lcs[static_cast<size_t>(l)].name.empty()) initial_fsm(l, cp.lcs[static_cast<size_t>(l)]);
}

static void exit_communicating(hsm::Machine &) { LOGINFO("%s", __func__); }

constinit const hsm::State communicating = {
    .name = "communicating",
    .entry = entry_communicating,
    .exit = exit_communicating,
};

}  // namespace regfeed
