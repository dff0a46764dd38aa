// Station identity: what the unit is, from its serial number (the host name,
// 12 characters; the first two are the model code) and the factory code of
// the maker package "korvanta".
//
// Model classes: 7A zefra180, 7G zefra60 and 7B zefrast DC units (left and
// right DC connections described by the factory code); 7F/7E DC units with
// the fixed connectors "chademo" and "ccs" behind one "chademoccs"; 7D/7C DC
// units with one "ccs"; 7J/7H AC units whose factory code describes the
// outlets of each side. Every call reads the host name afresh.
//
// Text results go to a caller's string; for a model without an answer it is
// left as it was.
#pragma once

#include <string>
#include <string_view>

#include "serialnumber_variant.h"
#include "zefra180_factorycode.h"
#include "zefra60_factorycode.h"
#include "zefrast_factorycode.h"

// Runs the factory-code parser of the unit's model on the code kept by
// uci_korvanta_init(): the parser's result (1 parsed, -1 wrong model, -2
// wrong length, 0 unknown version), 0 for a model without a parser.
int parse_factorycode_by_serialnumber();

// The side this process serves, from its program name: "left", "right", or
// "" on a fixed-connector DC unit. Returns 0.
int get_postfix_interface(std::string &postfix);
// The logical connector word of this process ("chademoccs", "ccs",
// "ccsleft", "chademoright", ...). Returns 0.
int get_logical_connector_from_sn(std::string &out);
// Comma-separated physical connector words of this process. Returns 0.
int get_physical_connectors_from_sn(std::string &out);
// The word of the CCS physical connector of this process. Returns 0.
int get_physical_ccs_connector_from_sn(std::string &out);
// Names of the EV-side objects: "evleft,evright" or "ev". Returns 0.
int get_ev_connector_names(std::string &out);
#if SERIALNUMBER_ONE_PHYSICAL
// 1 when every logical connector of the model has one physical connector.
int serialnumber_one_physical_per_logical();
#endif

// True when text names a DC connector (contains "chademo" or "ccs").
bool is_dc_connector_name(std::string_view text);
// True when serial is a model with a DC factory code (the last result is
// kept as the module flag).
bool serialnumber_has_factorycode(std::string_view serial);
bool hostname_has_factorycode();
// True on 7J and 7H units (the AC models with outlets in the factory code).
bool serialnumber_has_ac_factorycode();
bool serialnumber_is_fixed_dc_model();
bool serialnumber_is_zefra180();
#if SERIALNUMBER_SERIAL_GEN == SN_GEN_CURRENT
bool serialnumber_is_zefra60();
#endif
bool serialnumber_is_zefrast();

// One line describing the unit's connector layout (model class, factory
// code, side, connector names, connections and currents).
std::string serialnumber_layout_text();
// Parses the kept factory code and logs the layout line at info level.
// Call after uci_korvanta_init(). Returns the parse result.
int serialnumber_log_layout();
