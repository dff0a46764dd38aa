// The rules module: recipe files and the package "korvrule-rules" written at
// every start, their "if" events subscribed, and the captured payloads that
// the next sample carries under "values.events".
#pragma once

#include <string>

#include "sample.h"

namespace skyrelay {

inline constexpr const char *kRecipesDir = "/etc/mqtt/recipes";
inline constexpr size_t kMaxRuleEvents = 32;

// Writes the recipes of the discovered connectors and the package.
void gen_korvrule_files();
// Reads the rules back and subscribes their events; the number subscribed.
int ruleng_bus_register_events();
// Appends the captured events to values["events"] and drops them.
void add_events_to_sample_msg(json &values);

}  // namespace skyrelay
