// The fan's status line on the board's "gpio_keys" input device, and the
// fan warning it raises.
#pragma once

#include <string>

// Opens the first /dev/input/event0..7 named "gpio_keys" and watches it
// from the loop. Its descriptor, or -1 when there is none.
int gpio_inputs_open();
int gpio_inputs_get_fd();
void gpio_inputs_close();
// Takes the present state of the fan key and sets the warning to match.
void gpio_inputs_init_all_values();

// Warning "37 - fan comm error": into the table once (origin "wattlind")
// and "<publisher>.warning" on for every meter; the removal sends it off.
void add_fan_error(const char *text);
void remove_fan_error(const char *text);
