// AC voltage sensing behind the AC contactor: one sampling window after
// each switching, RMS per phase from peak to peak, and the consistency of
// the voltages with the commanded contactor ("22 - ac contactor malfunction").
#pragma once

// 0 when opened or not configured (ac.adc_device 255 or more), 1 when a
// configured device cannot be opened.
int adc_acs_open();
void adc_acs_close();
// 0 when open, -1 otherwise.
int adc_acs_check();
// Starts a window (100 samples, 21 ms apart); 0.
int adc_acs_start_get();
// Abandons the current window.
void adc_acs_stop_get();
// One sample (the window's timer callback).
void down_sampling_cb();
// True while a window runs.
bool adc_acs_sampling();

// Vrms of a phase from the largest and smallest reading of a window (mV).
float acs_vrms(int max_mv, int min_mv);
// The judgement of a finished window: raises or clears warning 22.
void acs_judge(bool closed, float vr, float vs, float vt);
