// The outlet's pilot and proximity ADC channels of the default wiring as
// plain files under a temporary root, for the unit tests of the machine.
#pragma once

#include <string>

#include "testing.h"

struct PilotrixAdcFiles {
  testkit::TempRoot root{"pilotrix"};
  void value(int dev, int ch, int mv) {
    root.write("sys/bus/iio/devices/iio:device" + std::to_string(dev) + "/in_voltage" + std::to_string(ch) + "_raw",
               std::to_string(mv));
  }
  void pilot(int mv) { value(1, 2, mv); }
  void vmin(int mv) { value(1, 3, mv); }
  void prox(int mv) { value(0, 2, mv); }
};
