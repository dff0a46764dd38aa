// Connector types and the correspondence between the station's logical and
// physical connectors and the OCPP connector ids shown to the central system.
//
// The connector type (0 to 17) follows from the model code of the serial
// number and, for some models, the factory code. The conversion type chooses
// the presentation: 1 one OCPP connector per physical connector, 2 one per
// logical connector, anything else the default. The message kind lets one
// table answer differently per message: 0 to 7 towards the central system,
// 0 to 9 for its requests.
#pragma once

#include <array>
#include <cstdint>

#include "util.h"  // mkdir_p

inline constexpr int kConnectorTypes = 18;
inline constexpr int kLogicalToOcppKinds = 8;
inline constexpr int kOcppToLogicalKinds = 10;
inline constexpr int kOcppIds = 5;

// Logical (kind, type, logical, physical) -> up to 4 OCPP ids, -1 after the last.
using l2o_table = int8_t[kLogicalToOcppKinds][kConnectorTypes][3][2][4];
// OCPP (kind, type, id) -> up to 3 logical indexes, -1 after the last.
using o2l_table = int8_t[kOcppToLogicalKinds][kConnectorTypes][kOcppIds][3];
// OCPP (kind, type, id) -> physical index, -1 for none.
using o2p_table = int8_t[kOcppToLogicalKinds][kConnectorTypes][kOcppIds];

extern const l2o_table &default_connectors;
extern const l2o_table &just_one_physical_connectors;
extern const l2o_table &just_logical_connectors;
extern const o2l_table &default_locpp_connectors;
extern const o2l_table &just_logical_locpp_connectors;
extern const o2p_table &default_pocpp_connectors;
extern const o2p_table &just_logical_pocpp_connectors;

// The connector type of a serial number; reads the factory code of the
// maker package on every call.
int getConnectorTypeFromSnFc(const char *serial);

// The OCPP ids of physical connector pc of logical connector lc. ids is
// filled with the ids and -1 after the last. Returns the count (0 to 4); 0
// for an index outside the tables (logged).
int logical_connector2ocpp_connectors(int lc, int pc, int connector_type, int kind,
                                      int conversion_type, std::array<int, 5> &ids);
// The logical connectors served by an OCPP id, with the conversion type of
// the backend link's configuration. Returns the count (0 to 3).
int ocpp_connector2logical_connectors(int ocpp_id, int kind, int connector_type,
                                      std::array<int, 3> &lcs);
// The physical connector index of an OCPP id, -1 for none.
int ocpp_connector2physical_connector(int ocpp_id, int kind, int connector_type);

// Where the conversion type comes from: the backend link's configuration
// package installs its cached getter here. Without one, the option
// "connectors_conversion_type" of section "internal" of package "talvend"
// is read from the file on each call.
using conversion_type_fn = int (*)();
void connectors_set_conversion_type_source(conversion_type_fn fn);
int connectors_conversion_type();
