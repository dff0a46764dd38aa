#include "acs.h"

#include <array>

#include "devices.h"
#include "log.h"
#include "loop.h"
#include "relays.h"
#include "uci_pilotrix.h"
#include "warnings.h"

namespace {
constexpr const char *kW22 = "22 - ac contactor malfunction";
as_adc_device *adc = nullptr;
std::array<int, 3> channels{};
std::array<int, 3> maxv{}, minv{};
int samples = 0;
loop::Timeout timer([](loop::Timeout &) { down_sampling_cb(); });

void window_reset() {
  samples = 0;
  maxv = {0, 0, 0};
  minv = {4096, 4096, 4096};
}
}  // namespace

int adc_acs_open() {
  int dev = uci_pilotrix_ac_adc_device_get();
  if (dev >= 255) {
    LOGWARN("adc acs not configured -> not enabled");
    return 0;
  }
  if (adc == nullptr) adc = as_adc_open(AS_IIO_NAME, dev, 0);
  if (adc == nullptr) {
    LOGWARN("error opening adc device %d", dev);
    return 1;
  }
  channels = {uci_pilotrix_ac_r_channel_get(), uci_pilotrix_ac_s_channel_get(), uci_pilotrix_ac_t_channel_get()};
  return 0;
}

void adc_acs_close() {
  timer.cancel();
  if (adc) as_adc_close(adc);
  adc = nullptr;
}

int adc_acs_check() { return adc ? 0 : -1; }

bool adc_acs_sampling() { return timer.pending(); }

int adc_acs_start_get() {
  if (!adc) return 0;
  LOGINFO("%s", "adc_acs_start_get");
  window_reset();
  timer.set(1);
  return 0;
}

void adc_acs_stop_get() {
  if (!adc) return;
  window_reset();
  timer.cancel();
}

float acs_vrms(int max_mv, int min_mv) {
  auto volts = [](int mv) {
    return static_cast<float>(static_cast<double>(static_cast<uint16_t>(mv & 0xFFFF)) * 0.1905739 - 384.9592);
  };
  return static_cast<float>((static_cast<double>(volts(max_mv)) - static_cast<double>(volts(min_mv))) * 0.3535);
}

void acs_judge(bool closed, float vr, float vs, float vt) {
  if (closed && vr < 150.0f && vs < 150.0f && vt < 150.0f) {
    LOGINFO("ac contactor closed? %f %f %f", static_cast<double>(vr), static_cast<double>(vs), static_cast<double>(vt));
    warning_raise(kW22);
  } else if (!closed && vr > 50.0f && vs > 50.0f && vt > 50.0f) {
    LOGINFO("ac contactor open? %f %f %f", static_cast<double>(vr), static_cast<double>(vs), static_cast<double>(vt));
    warning_raise(kW22);
  } else if (warnings_find(kW22)) {
    warning_remove(kW22);
  }
}

void down_sampling_cb() {
  if (!adc) return;
  for (size_t i = 0; i < 3; i++) {
    int v = as_adc_get_value_in_millivolts(adc, channels[i]);
    if (v > maxv[i]) maxv[i] = v;
    if (v < minv[i]) minv[i] = v;
  }
  if (++samples <= 99) {
    timer.set(21);
    return;
  }
  LOGINFO("max %d min %d, max %d min %d, max %d min %d", maxv[0], minv[0], maxv[1], minv[1], maxv[2], minv[2]);
  float vr = acs_vrms(maxv[0], minv[0]), vs = acs_vrms(maxv[1], minv[1]), vt = acs_vrms(maxv[2], minv[2]);
  LOGINFO("Vrms %f %f %f", static_cast<double>(vr), static_cast<double>(vs), static_cast<double>(vt));
  samples = 0;
  acs_judge(relay_get(uci_pilotrix_relays_accontactor_get()) != 0, vr, vs, vt);
}
