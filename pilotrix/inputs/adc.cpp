#include "adc.h"

#include <cmath>
#include <string>

#include "devices.h"
#include "log.h"
#include "uci_pilotrix.h"

namespace {

as_adc_device *pilot = nullptr;
unsigned vmax_channel = 0, vmin_channel = 0;
as_adc_device *proximity = nullptr;
unsigned proximity_channel = 0;
as_adc_device *internal1 = nullptr;

constexpr float kPilotFactor = 0.01536f;
constexpr double kPilotNegative = -0.01536;
constexpr float kProximityFactor = 0.012522f;

float low16(int mv) { return static_cast<float>(static_cast<uint16_t>(mv & 0xFFFF)); }

bool type_ok(const std::string &t) { return t == "iio" || t == "ads7828"; }

}  // namespace

float adc_scale_vmax(int mv) { return static_cast<float>(static_cast<double>(low16(mv)) * kPilotFactor); }
float adc_scale_vmin_negative(int mv) { return static_cast<float>(static_cast<double>(low16(mv)) * kPilotNegative); }
float adc_scale_proximity(int mv) { return static_cast<float>(static_cast<double>(low16(mv)) * kProximityFactor); }
float adc_scale_temperature(int mv) {
  double v = static_cast<double>(low16(mv));
  return static_cast<float>((13.582 - std::sqrt(184.470724 + 0.01732 * (2230.8 - 1.1843262 * v))) / -0.00866 + 30);
}

int adc_pilot_open() {
  std::string type = uci_pilotrix_pilot_adc_device_type_get();
  if (!type_ok(type)) {
    LOGINFO("wrong adc pilot type -> not enabled");
    return 0;
  }
  int dev = uci_pilotrix_pilot_adc_device_get();
  if (dev >= 255) {
    LOGINFO("adc pilot not configured -> not enabled");
    return 0;
  }
  pilot = as_adc_open(type, dev, 0);
  if (pilot == nullptr) return -1;
  vmax_channel = uci_pilotrix_pilot_vmax_channel_get();
  vmin_channel = uci_pilotrix_pilot_vmin_channel_get();
  LOGINFO("adc pilot: iio:device%d or hwmon%d channels %d,%d", dev, dev, vmax_channel, vmin_channel);
  return 0;
}

bool adc_pilot_is_open() { return pilot != nullptr; }

float adc_pilot_get_vpilot() {
  float p = adc_scale_vmax(as_adc_get_value_in_millivolts(pilot, static_cast<int>(vmax_channel)));
  if (p > 0.5f) return p;
  return adc_scale_vmin_negative(as_adc_get_value_in_millivolts(pilot, static_cast<int>(vmin_channel)));
}

float adc_pilot_get_vmin() {
  return adc_scale_vmax(as_adc_get_value_in_millivolts(pilot, static_cast<int>(vmin_channel)));
}

int adc_proximity_open() {
  std::string type = uci_pilotrix_proximity_adc_device_type_get();
  if (!type_ok(type)) {
    LOGINFO("wrong adc proximity type -> not enabled");
    return 0;
  }
  int dev = uci_pilotrix_proximity_adc_device_get();
  if (dev >= 255) {
    LOGINFO("adc proximity not configured -> not enabled");
    return 0;
  }
  proximity = as_adc_open(type, dev, 0);
  if (proximity == nullptr) return -1;
  proximity_channel = uci_pilotrix_proximity_vproximity_channel_get();
  LOGINFO("adc proximity: iio:device%d or hwmon%d channels %d", dev, dev, proximity_channel);
  return 0;
}

bool adc_proximity_is_open() { return proximity != nullptr; }

float adc_proximity_get_vproximity() {
  return adc_scale_proximity(as_adc_get_value_in_millivolts(proximity, static_cast<int>(proximity_channel)));
}

int adc_internal1_open() {
  internal1 = as_adc_open(AS_IIO_NAME, 1, 0);
  return internal1 ? 0 : -1;
}

float adc_internal1_get_temperature() { return adc_scale_temperature(as_adc_get_value_in_millivolts(internal1, 1)); }

bool differs_by_more_than(float a, float b, float limit) { return std::fabs(b - a) > limit; }

void adc_close_all() {
  as_adc_close(pilot);
  as_adc_close(proximity);
  as_adc_close(internal1);
  pilot = proximity = internal1 = nullptr;
}
