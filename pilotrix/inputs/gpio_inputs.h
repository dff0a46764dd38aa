// The digital inputs of the outlet, keys of one input-event device found
// by name: door, emergency push-button, phase presence, the domestic socket
// (plug, breaker, contactor feedback), the DC-leakage lines, the cable
// holder and the surge arrester.
#pragma once

// Finds the device (event0 to event7) and watches it. The descriptor, or -1.
int gpio_inputs_open();
void gpio_inputs_close();
// Applies the current state of every key once (end of the initial state).
void gpio_inputs_init_all_values();
// One key event (value as the device reports it).
void gpio_inputs_apply(int code, int value);
void magnetotermico_error_check(bool from_breaker);
int gpio_input_r();
int gpio_input_s();
int gpio_input_t();
int gpio_input_schuko();
int gpio_input_schukocontactor_check();
int gpio_input_error_diff_dc_code();
int gpio_inputs_fd();
// Sets the phase and feedback entries of links() to these accessors.
void gpio_inputs_links_install();
