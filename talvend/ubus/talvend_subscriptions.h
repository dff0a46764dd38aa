// The backend link's event subscriptions: one operation per event word,
// made for the unit at start and for each charging point, logical and
// physical connector when its charge-point machine initialises. Every
// pattern is subscribed once per process; subscriptions are never
// withdrawn.
#pragma once

#include <string>

#include "bus.h"

enum talvend_subscription {
  SUB_SELECTED_CONNECTOR,
  SUB_INTERFACE,
  SUB_MOUNT,
  SUB_REMOVE,
  SUB_UBUSOBJECTADD,
  SUB_BLACKOUT,
  SUB_TAG,
  SUB_CONNECTION_STATE,
  SUB_OPKG_DOWNLOADING,
  SUB_OPKG_DOWNLOAD,
  SUB_OPKG_INSTALLING,
  SUB_OPKG_INSTALLATION,
  SUB_OPKG_INSTALLED,
  SUB_SYSUPGRADE_DOWNLOADING,
  SUB_SYSUPGRADE_DOWNLOAD,
  SUB_SYSUPGRADE_INSTALLING,
  SUB_SYSUPGRADE_INSTALLATION,
  SUB_SYSUPGRADE_INSTALLED,
  SUB_VERIFIED,
  SUB_WARNING,
  SUB_UID,
  SUB_FSM,
  SUB_ENERGY,
  SUB_POWER,
  SUB_CURRENTS,
  SUB_VOLTAGES,
  SUB_PRESENT_VALUES,
  SUB_GRID_METERVALUES,
  SUB_DIGITAL_SIGNATURE,
  SUB_POWERMETER_INFO,
  SUB_VEHICLE_DETECTION_SENSOR,
  SUB_RECIPE,
  SUB_PILOT,
  SUB_CREDIT,
  SUB_PLUGGED,
  SUB_SOC,
  SUB_REQUEST_CURRENT,
  SUB_OFFERED,
  SUB_AUTHORIZATION_IN_PROGRESS,
  SUB_OPEN_AUTHORIZATION,
  SUB_CLOSE_AUTHORIZATION,
  SUB_INSTALL_UPDATE_EV_CONTRACT_CERT_REQ,
  SUB_COUNT
};

using talvend_event_cb = void (*)(bus::Context &ctx, const std::string &event, const bus::Blob &msg);

// One operation: its pattern ("%s" takes the name), its callback's name
// (each delivered event is logged as "<callback>: <event>"), the callback
// (nullptr: only that line) and the word of its failure message.
struct talvend_subscription_def {
  const char *pattern;
  const char *callback;
  talvend_event_cb cb;
  const char *word;
};
extern talvend_subscription_def talvend_subscriptions[SUB_COUNT];

// Subscribes one operation with name in place of "%s" (ignored by the fixed
// patterns). 0 when subscribed now or before; else the bus status, after
// "Couldn't register to <word> events\n". A pattern longer than 127
// characters is refused (bus::STATUS_INVALID_ARGUMENT).
int talvend_subscribe(bus::Context &ctx, talvend_subscription op, const std::string &name);
// The unit's and the installation's subscriptions, in their order.
void talvend_subscribe_unit(bus::Context &ctx, const std::string &serial);
// The subscriptions of charging point i's logical connector j and of its
// physical connectors (the charge-point machine's initialisation).
void talvend_subscribe_connector(bus::Context &ctx, int i, int j);
// Patterns subscribed so far, in order (tests).
const std::string &talvend_subscribed_pattern(size_t n);
size_t talvend_subscribed_count();
// Forgets every subscription record (tests; the bus keeps the handlers).
void talvend_subscriptions_reset();
