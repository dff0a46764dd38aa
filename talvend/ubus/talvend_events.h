// Events the backend link publishes: one sender per event, each building the
// payload in the order of its row in the table of talvend_events.cpp and
// sending it on the daemon's bus connection. Names with a publisher are
// "<publisher>.<word>", cut to 127 characters. Every sender returns the bus
// status of the send.
#pragma once

#include <string>

#include "bus.h"

int send_sync_datetime_event(bus::Context &ctx);
int send_smart_current_event(bus::Context &ctx, const char *serial, int amps);
int send_get_public_key_event(bus::Context &ctx, const char *serial);
int send_authorization_in_progress_event(bus::Context &ctx, const char *lc, const char *uid,
                                         const char *from);
int send_open_authorization_event(bus::Context &ctx, const char *lc, const char *uid, bool accepted,
                                  const char *reason, const char *from);
int send_close_authorization_event(bus::Context &ctx, const char *lc, const char *uid, bool accepted,
                                   const char *reason, const char *from);
int send_get_warnings_event(bus::Context &ctx, const char *lc);
int send_get_energy_event(bus::Context &ctx, const char *lc);
int send_install_update_ev_contract_cert_res_event(bus::Context &ctx, const char *connector,
                                                   bool status, const char *exichunk);
int send_energy_price_event(bus::Context &ctx, const char *connector, float energy_price);
int send_get_digital_signature_event(bus::Context &ctx, const char *lc);
int send_upgrade_event(bus::Context &ctx, const char *serial, const char *version,
                       const char *location);
int send_sysupgrade_event(bus::Context &ctx, const char *serial, const char *version,
                          const char *file);
int send_plant_smart_current_event(bus::Context &ctx, int amps);
int send_display_message_event(bus::Context &ctx, const char *content, const char *type,
                               const char *connector);
int send_certificate_installed_event(bus::Context &ctx, const char *path);
int send_certificate_deleted_event(bus::Context &ctx, const char *path);

// The event name of a publisher and an event word, cut to 127 characters.
std::string talvend_event_name(const char *publisher, const char *word);
