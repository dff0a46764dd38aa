// Validation of JSON texts against JSON schema files (draft 04).
#pragma once

#include <rapidjson/document.h>

#include <memory>

// Why a text failed its schema, in the classes of OCPP-J's error codes.
enum class json_fault {
  none,        // valid
  formation,   // not JSON, not UTF-8, nested too deep; a member or item the schema does not allow
  occurrence,  // a required member missing; too many or too few items or members
  type,        // a value of another type than the schema's
  property,    // a value outside its constraints (enum, length, range, pattern, multipleOf)
  schema,      // no usable schema: missing, unreadable, or a refused path
};

// 1 when the JSON text is valid against the schema in the file, else 0
// (and, when why is given, the class of the first failure there).
// The schema is a plain file of the schema directory, named alone
// ("Heartbeat.json") or with it ("/etc/talvend/wsjson_schemas/Heartbeat.json"),
// resolved under the root prefix; any other path (another directory, "..",
// a character outside [A-Za-z0-9_.-]) is refused with a log line and gives
// 0. A missing or unparsable schema, a text that is not JSON or not UTF-8,
// and nesting deeper than 32 levels give 0. A fractional "multipleOf" is
// checked on the decimal value (8.1 is a multiple of 0.1). A value that the
// schema types "integer" must fit 32 bits, signed (the integer of OCPP):
// 2147483648 is out of range. The text itself is never logged (payloads
// can carry secrets); each validation error is printed on standard error.
// Schemas that refer to other schema files get no referenced schema loaded.
int F_Validate_json(const char *text, const char *schema_path, json_fault *why = nullptr);

// The OCPP-J error code of a failure class ("FormationViolation", ...;
// "InternalError" for a missing schema); nullptr for none.
const char *json_fault_code(json_fault f);

// Loads a schema that another schema refers to: the name (letters, digits,
// '_', '-', '.', no "..") takes the place of the "%s" in the pattern, a
// system path. Without a pattern nothing is loaded. Returns the parsed
// document, or nullptr after logging why.
std::unique_ptr<rapidjson::Document> schema_load(const char *name, const char *pattern);
