// A station root with the packages "talvend" and "talvend_rt", one charging
// point 7K0000000001 in the table (its two packages open) and its two
// spools, for in-process tests of the queue, the switching and transfers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "chargingpoint.h"
#include "log.h"
#include "queue.h"
#include "testing.h"
#include "uci_chargingpoint.h"
#include "uci_chargingpoint_rt.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

class OnePoint : public ::testing::Test {
 protected:
  static constexpr const char *kSerial = "7K0000000001";
  void SetUp() override {
    setenv("STATION_HOSTNAME", kSerial, 1);
    log_init(LOG_OUTPUT_STDERR, "talvend_test");
    log_set_level(LOG_LEVEL_INFO);
    root.write("etc/config/korvanta", "config korvanta 'korvanta'\n\toption release '1.0'\n");
    root.write("tmp/.uci/.keep", "");
    root.write("tmp/.config/.keep", "");
    ASSERT_EQ(uci_talvend_init(), 0);
    ASSERT_EQ(uci_talvend_rt_init(), 0);
    uci_talvend_rt_internal_chargingpoints_set(1);
    cp_table_clear();
    ASSERT_EQ(cp_set_serial(0, kSerial), 0);
    uci = uci_chargingpoint_init((std::string(kSerial) + "o").c_str());
    rt = uci_chargingpoint_rt_init((std::string(kSerial) + "ort").c_str());
    ASSERT_TRUE(uci && rt);
    cp_set_uci(0, uci);
    cp_set_uci_rt(0, rt);
    ASSERT_EQ(online_queue_init(kSerial, kOnlineQueueKib), 0);
    ASSERT_EQ(offline_queue_init(kSerial, kOfflineQueueKib), 0);
    online = online_queue_dir(kSerial);
    offline = offline_queue_dir(kSerial);
  }
  void TearDown() override {
    cp_table_clear();
    uci_chargingpoint_free(uci);
    uci_chargingpoint_rt_free(rt);
    uci_talvend_free();
    uci_talvend_rt_free();
  }
  testkit::TempRoot root{"talvend_point"};
  uci_chargingpoint_ctx *uci = nullptr;
  uci_chargingpoint_rt_ctx *rt = nullptr;
  std::string online, offline;
};
