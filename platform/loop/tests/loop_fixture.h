// A loop per test, with a guard that ends a run() that would hang.
#pragma once

#include <gtest/gtest.h>

#include "loop.h"

struct LoopTest : ::testing::Test {
  loop::Timeout guard{[this](loop::Timeout &) {
    hung = true;
    loop::end();
  }};
  bool hung = false;

  void SetUp() override { ASSERT_EQ(loop::init(), 0); }
  void TearDown() override {
    guard.cancel();
    loop::done();
  }
  // Runs until end(); fails the test when the guard had to end it.
  void run_loop() {
    guard.set_real(30000);
    loop::run();
    guard.cancel();
    EXPECT_FALSE(hung) << "loop did not end by itself";
  }
};
