// Discovery of the charging points on the line by report-slave-id.
#pragma once

#include <cstdint>
#include <string>

namespace fernscan {

// Checks a report-slave-id answer of n bytes (id, run byte, 12 serial
// characters, firmware text): 14 to 64 bytes, a serial of exactly 12
// characters [0-9A-Z]. The firmware text stops at a NUL or the end of the
// answer, at most 32 characters. 0, or -1 after logging why.
int parse_slave_id(int slave, const uint8_t *answer, int n, std::string &serial, std::string &fw);

// Probes slave id (1..10): 1 when a point answered (new or known), else 0.
// Fills the table entry, the packages, the plug-in and the bus objects of a
// new point; ends the process (status 0) when another point turns up at a
// known id, or a known point at another id.
int check_descubrimiento(int slave, int &new_configuration);
// Logs the table.
void dump_discovery();

}  // namespace fernscan
