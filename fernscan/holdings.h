// The configuration of a point read once from its holding items.
#pragma once

#include <cstdint>

namespace fernscan {

// Reads the holding items of entry i into its package: 0 when done or when
// the entry has no slave id, -1 at the first failed read.
int get_holdings(int i);
// The last step: nominal currents of one or two logical connectors.
int get_nominal_current_single(int i);
int get_nominal_current_binna(int i);

// Helpers of the little-endian item buffers.
uint16_t le_u16(const uint8_t *b);
int32_t le_s32(const uint8_t *b);
// Seconds from midnight UTC of a time, -1 for a negative one.
int time_of_day(int32_t t);

}  // namespace fernscan
