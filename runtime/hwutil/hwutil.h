// Small helpers the daemons share (load manager, registry, power-meter
// daemon, payment daemon): phases and maximum current of a charging
// point from its serial number, differences of time stamps, and a prefix test
// over a configuration list.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Phases of the charging point: 1 or 3, or -1 for an unknown model or an
// unreadable serial number ("serialnumber2phases error" is logged).
int serialnumber2phases(const char *serial);
// Maximum current in A of the charging point, 0 for a model without a value,
// -1 for an unknown variant or an unreadable serial number. The connector
// name does not change the result.
int serialnumber2maxcurrent(const char *serial, const char *connector);

// out = end - start, nanoseconds borrowed from the seconds when needed.
void timespec_diff(const struct timespec *start, const struct timespec *end, struct timespec *out);
// Seconds x 1000 + nanoseconds / 1000000.
int64_t timespec_to_ms(const struct timespec *ts);

// 1 when some entry of the list is a prefix of text (an empty entry matches
// every text), else 0; 0 for an absent list.
int ucix_list_contains(const std::vector<std::string> *list, const char *text);
