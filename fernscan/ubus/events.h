// The events the poller publishes for its points. Names are the publisher
// and the event word, cut to 127 characters.
#pragma once

#include <cstdint>

namespace fernscan {

void send_fsm(const char *lc, const char *word);
void send_warning(const char *lc, const char *text, bool on);
void send_uid(const char *lc, const char *uid);
void send_modbus_id(const char *publisher, int id);
void send_pilot(const char *pc, int32_t pilot);
void send_plugged(const char *pc, bool plugged);
void send_credit(const char *pc, double credit);
void send_energy(const char *publisher, int32_t energy);
void send_power(const char *publisher, int32_t power);
void send_currents(const char *publisher, double r, double s, double t);
// "<serial>.day_energy": the point's energy of today, Wh.
void send_day_energy(const char *serial, int32_t wh);

}  // namespace fernscan
