// A plant for engine tests: a temporary root with the two packages, and
// helpers that add charging points and sessions with their settings.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "log.h"
#include "plant.h"
#include "root.h"
#include "testing.h"
#include "uci_quelmard.h"

namespace qtest {

using namespace quelmard;

class EngineTest : public ::testing::Test {
 protected:
  testkit::TempRoot root{"quelmard_engine"};
  std::vector<std::pair<std::string, int32_t>> published;

  void SetUp() override {
    log_init(LOG_OUTPUT_STDERR, "quelmard_test");
    log_set_level(LOG_LEVEL_ERR);
    reset();
  }
  void TearDown() override {
    plant_init("local");
    hooks = {};
    uci_quelmard_free();
  }

  // Fresh packages and an empty plant with maximum P.
  void reset(int32_t P = 32, int32_t min_ac_value = 6) {
    uci_quelmard_free();
    for (const char *f : {"etc/config/quelmard", "tmp/.config/quelmard_rt", "tmp/.uci/quelmard", "tmp/.uci/quelmard_rt"})
      unlink(root.path(f).c_str());
    uci_quelmard_set_ucix_variant();
    ASSERT_NE(uci_quelmard_init(), nullptr);
    ASSERT_EQ(uci_quelmard_rt_init(), 0);
    uci_quelmard_hw_min_current_ac_set(min_ac_value);
    plant_init("local");
    local.max_current = P;
    published.clear();
    hooks = {};
    hooks.publish = [this](const std::string &n, int32_t a) { published.emplace_back(n, a); };
  }

  ChargingPoint *cp(const std::string &serial, int32_t max_current = kNoLimit) {
    ChargingPoint *c = add_chargingpoint(serial);
    c->uci_index = uci_quelmard_add_connector(serial.c_str());
    uci_quelmard_rt_add_connector(serial.c_str());
    uci_quelmard_connector_max_current_set(c->uci_index, max_current);
    return c;
  }

  // A logical connector with one physical connector of the same name (or pc).
  PhysicalConnector *pc(const std::string &serial, const std::string &lc, const std::string &rst = "rst",
                        int32_t max_current = kNoLimit, const std::string &pcname = "") {
    if (!find_logicalconnector(serial, lc)) {
      add_logicalconnector(serial, lc);
      LogicalConnector *l = find_logicalconnector(serial, lc);
      std::string sec = serial + lc;
      l->uci_index = uci_quelmard_add_connector(sec.c_str());
      uci_quelmard_rt_add_connector(sec.c_str());
      uci_quelmard_connector_rst_set(l->uci_index, rst.c_str());
      uci_quelmard_connector_max_current_set(l->uci_index, max_current);
    }
    std::string p = pcname.empty() ? lc : pcname;
    add_physicalconnector(serial, lc, p);
    return find_physicalconnector(serial, lc, p);
  }

  // A session drawing c on its phases.
  PhysicalConnector *session(const std::string &serial, const std::string &lc, const std::string &rst,
                             Currents c = {}, const std::string &pcname = "") {
    if (!find_chargingpoint(serial)) cp(serial);
    PhysicalConnector *p = pc(serial, lc, rst, kNoLimit, pcname);
    session_add_new_session(*p);
    draw(*p, c);
    return p;
  }

  // Sets consumed currents of a session and rolls them up.
  static void draw(PhysicalConnector &p, Currents c) {
    p.currents = c;
    p.lc->currents = c;
    update_chargingpoint_currents(*p.lc->cp);
    update_plant_currents();
  }

  int32_t amps_of(const std::string &name) const {
    int32_t v = -1;
    for (auto &[n, a] : published)
      if (n == name) v = a;
    return v;
  }
};

}  // namespace qtest
