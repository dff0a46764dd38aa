// Validation of JSON texts against JSON schema files (draft 04).
#pragma once

#include <rapidjson/document.h>

#include <memory>

// 1 when the JSON text is valid against the schema in the file, else 0.
// The schema is a plain file of the schema directory, named alone
// ("Heartbeat.json") or with it ("/etc/talvend/wsjson_schemas/Heartbeat.json"),
// resolved under the root prefix; any other path (another directory, "..",
// a character outside [A-Za-z0-9_.-]) is refused with a log line and gives
// 0. A missing or unparsable schema, a text that is not JSON or not UTF-8,
// and nesting deeper than 32 levels give 0. A fractional "multipleOf" is
// checked on the decimal value (8.1 is a multiple of 0.1). The text itself is never logged (payloads can
// carry secrets); each validation error is printed on standard error.
// Schemas that refer to other schema files get no referenced schema loaded.
int F_Validate_json(const char *text, const char *schema_path);

// Loads a schema that another schema refers to: the name (letters, digits,
// '_', '-', '.', no "..") takes the place of the "%s" in the pattern, a
// system path. Without a pattern nothing is loaded. Returns the parsed
// document, or nullptr after logging why.
std::unique_ptr<rapidjson::Document> schema_load(const char *name, const char *pattern);
