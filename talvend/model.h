// The chargePointModel and connector phase-rotation texts that describe a
// charging point's hardware to the central system, from its serial number
// and the factory code of the maker package.
#pragma once

#include <string>

// Writes the chargePointModel text (client: the backend link's "client"
// setting; 8 selects that client's form). -1 when the serial does not start
// with the family digit 7, a model letter and the outlet type; else 0 (an
// unhandled model code gives the empty text).
int build_charge_point_model(const char *serial, std::string &out, int client);
// Writes the phase-rotation text; results as above. An outlet type without
// a rotation text, or an unhandled model code, leaves the text empty: the
// caller stores a defined value.
int build_connector_phase_rotation(const char *serial, std::string &out);
