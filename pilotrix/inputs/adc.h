// Control-pilot, proximity and board-temperature measurement: the ADC
// handles of one outlet, opened once, and readings in volts or degrees.
#pragma once

// 0 when opened or not configured (type other than "iio"/"ads7828", or
// device 255 or more); -1 when a configured device cannot be opened.
int adc_pilot_open();
bool adc_pilot_is_open();
// The positive pilot level when above 0.5 V, else the negative level (<= 0).
float adc_pilot_get_vpilot();
// Magnitude of the negative pilot level.
float adc_pilot_get_vmin();
int adc_proximity_open();
bool adc_proximity_is_open();
float adc_proximity_get_vproximity();
// IIO device 1, channel 1: the board temperature sensor. 0 or -1.
int adc_internal1_open();
float adc_internal1_get_temperature();
// |b - a| > limit, in single precision.
bool differs_by_more_than(float a, float b, float limit);
// Closes every handle (tests, exit).
void adc_close_all();

// The conversions, from a library reading in millivolts (low 16 bits used).
float adc_scale_vmax(int mv);
float adc_scale_vmin_negative(int mv);
float adc_scale_proximity(int mv);
float adc_scale_temperature(int mv);
