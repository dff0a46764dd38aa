// Validation of JSON texts against JSON schema files (draft 04).
#pragma once

#include <rapidjson/document.h>

#include <memory>

// 1 when the JSON text is valid against the schema in the file, else 0.
// The path is a system path ("/etc/talvend/wsjson_schemas/Heartbeat.json"),
// resolved under the root prefix. A missing or unparsable schema and a text
// that is not JSON give 0. The text itself is never logged (payloads can
// carry secrets); each validation error is printed on standard error.
// Schemas that refer to other schema files get no referenced schema loaded.
int F_Validate_json(const char *text, const char *schema_path);

// Loads a schema that another schema refers to: the name (letters, digits,
// '_', '-', '.', no "..") takes the place of the "%s" in the pattern, a
// system path. Without a pattern nothing is loaded. Returns the parsed
// document, or nullptr after logging why.
std::unique_ptr<rapidjson::Document> schema_load(const char *name, const char *pattern);
