// What the polling of the points provides to the state machine: the first
// input read and the polling step of an entry (inputs.cpp), and the
// firmware update (firmware.cpp).
#pragma once

namespace fernscan {

// 0 for an entry without slave id or when done; negative on a failed
// exchange.
int get_inputs(int i);
int polling_inputs(int i);
// Starts watching for firmware images (once).
void update_firmware_init();
// Flashes the images found; 0 on success.
int update_firmware_all_cps();

}  // namespace fernscan
