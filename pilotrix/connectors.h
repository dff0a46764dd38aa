// Names of the logical and physical connectors of one instance, the partner
// logical connector of a paired charging point, and the book-keeping of which
// physical connector is plugged.
#pragma once

#include <cstdint>
#include <string>

// Physical-connector indexes.
enum : uint8_t { PLUG_NONE = 0, PLUG_MENNEKES = 1, PLUG_SCHUKO = 2, PLUG_SCAME = 3 };

struct connector_names {
  std::string logical;
  bool multiple = false;
  bool no_proximity_mennekes = false;
  std::string physical;  // one outlet
  std::string mennekes, schuko, scame;  // several outlets
};

// The two-character field of the factory code for the side of the logical
// connector name (characters 11-12 "left", else 13-14); "" when too short.
std::string side_field(const std::string &logical, const std::string &factory_code);
// Host 7J/7H and the side's field "S5" or "N5".
bool has_multiple_connectors(const std::string &host, const std::string &logical, const std::string &factory_code);
// Host 7J/7H and the side's field "C1", "C2", "51" or "52".
bool has_no_proximity_mennekes(const std::string &host, const std::string &logical,
                               const std::string &factory_code);
// Either side's field "S5" or "N5" (no host test).
bool is_schuko_mennekes_model(const std::string &factory_code);
// The other logical connector's name suffix, appended to name (the host name).
void append_other_connector_suffix(const std::string &factory_code, const std::string &own, std::string &name);

// Sets the names of this instance (init_physical_connectors).
void init_physical_connectors(const std::string &host, const std::string &logical, const std::string &factory_code);
const connector_names &connectors();
// The name under which a physical-connector index is announced.
std::string physical_connector_name(int index);

// Records a plug (new_plugged != 0) or an unplug of outlet which (255: the
// new one) in run-time session.plugged and announces it. 1 when the plugged
// state changed and was announced, else 0.
int set_plugged_connector(uint8_t new_plugged, uint8_t which);
// Forgets the pending outlet (start-up, tests).
void reset_plugged_bookkeeping();

// True when path is a candidate for the partner: not the charging-point
// object (12 characters), not a proxied "<serial>/..." path, not own.
bool partner_candidate(const std::string &path, const std::string &own);
