// The backend link's calls into the other daemons of the station.
//
// Every call looks its object up first; when the object is absent it logs
// the call's look-up message and returns 3 without calling. Otherwise it
// sends the fields, waits for the reply at most timeout_ms (real time) and
// returns the bus status (0 done, 7 time-out, ...). Reply fields are copied
// into the caller's out-parameters, cut to the widths below; a field that is
// missing leaves its out-parameter as it was.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "bus.h"

struct ubox_io;

inline constexpr size_t kSimFieldMax = 32;      // iccid, imsi
inline constexpr size_t kInvokeTextMax = 63;    // connector names, fsm, uid, uci values
inline constexpr int kSchedulePeriods = 50;     // composite schedule
inline constexpr int kLookupFailed = 3;         // status of an absent object

// modem service "cellmond" info -> iccid, imsi
int ubus_get_sim_info_invoke(bus::Context &ctx, int timeout_ms, std::string &iccid,
                             std::string &imsi);
// "renovad" get_configuration -> auto
int ubus_renovad_get_configuration_invoke(bus::Context &ctx, int timeout_ms, uint8_t &automatic);
int ubus_renovad_set_configuration_invoke(bus::Context &ctx, int timeout_ms, bool automatic);
// A physical connector object's logical connector word.
int ubus_get_logical_connector_invoke(bus::Context &ctx, int timeout_ms, const char *object,
                                      std::string &logical_connector);
// "uci" get on this unit, or "<sn>/uci" on another one (see uci_object_name).
int ubus_uci_get_invoke(bus::Context &ctx, int timeout_ms, const char *sn, const char *config,
                        const char *section, const char *option, std::string &value);
// The authorization rules pushed to a point object.
int ubus_set_configuration_invoke(bus::Context &ctx, int timeout_ms, const char *serial,
                                  bool remote_auth, int32_t client,
                                  bool stop_transaction_on_ev_side_disconnect,
                                  int32_t connection_timeout);
int ubus_get_fsm_invoke(bus::Context &ctx, int timeout_ms, const char *lc, std::string &fsm);
int ubus_set_fsm_invoke(bus::Context &ctx, int timeout_ms, const char *lc, const char *fsm);
int ubus_get_uid_invoke(bus::Context &ctx, int timeout_ms, const char *lc, std::string &uid);
int ubus_get_plugged_invoke(bus::Context &ctx, int timeout_ms, const char *lc, uint8_t &plugged);
int ubus_set_lock_door_invoke(bus::Context &ctx, int timeout_ms, const char *pc, bool door);
int ubus_set_lock_m3_invoke(bus::Context &ctx, int timeout_ms, const char *pc, bool lockm3);

struct charging_profile_rule {
  std::string sn, lc;
  int32_t prio = 0;
  std::string purposes, id, from, to, cronexpr;
  int32_t amps = 0, power = 0;
  bool once = false;
  int32_t duration = 0;
};
int ubus_add_charging_profile_rule_invoke(bus::Context &ctx, int timeout_ms,
                                          const charging_profile_rule &rule);
int ubus_del_charging_profile_rule_invoke(bus::Context &ctx, int timeout_ms, const char *sn,
                                          const char *lc, int32_t prio, const char *id);

// One period of a composite schedule.
struct schedule_period {
  int32_t startPeriod = 0;
  int32_t duration = 0;
  int32_t amps = 0;
  int32_t power = 0;
};
// A GetCompositeSchedule CALL of the central system, as its answer names it.
struct composite_request {
  std::string message_id;
  int unit = 0;          // 1: limits in W, anything else in A
  int connector_id = 0;  // the request's connectorId
  int64_t start = 0;     // the time of the request: the periods count from it
  int32_t duration = 0;  // the requested duration in seconds
};
// Asks the load manager for the composite schedule of a logical connector
// and answers the GetCompositeSchedule CALL req of the charging point whose
// transport is io. The CALLRESULT is validated against its schema and
// handed to the sink. The bus status; bus::STATUS_NO_DATA when the reply
// made no valid CALLRESULT (nothing handed to the sink).
int ubus_get_composite_schedule_invoke(bus::Context &ctx, int timeout_ms, ubox_io *io,
                                       const composite_request &req, const char *sn,
                                       const char *lc);
// Where a valid composite-schedule CALLRESULT goes (the OCPP-J transport).
using callresult_sink = void (*)(ubox_io *io, const std::string &frame);
void talvend_invokes_set_callresult_sink(callresult_sink sink);
// The CALLRESULT text of a schedule (for the sink and for tests): its
// connectorId and scheduleStart are the request's; its duration the
// requested one, or what the periods cover when that is less (or nothing
// was requested).
std::string composite_schedule_callresult(const composite_request &req,
                                          const schedule_period *periods, int count);
// The periods of the last composite-schedule reply.
int composite_schedule_last(std::array<schedule_period, kSchedulePeriods> &periods);

// The members of a JSON object text, as the load manager's configuration.
int ubus_quelmard_set_configuration_invoke(bus::Context &ctx, int timeout_ms, const char *json);
// Whether the service manager of this unit (sn nullptr or "") or of the
// unit sn knows the service: present 1 for a non-empty reply, else 0.
int ubus_list_invoke(bus::Context &ctx, int timeout_ms, const char *sn, const char *name,
                     bool verbose, uint8_t &present);
// Reboots this unit or the unit sn (see uci_object_name) after timeout_s.
int ubus_reboot_invoke(bus::Context &ctx, int timeout_ms, const char *sn, int32_t timeout_s);

// "<sn>/<object>" when sn is another unit and this unit's host name begins
// with neither "0T3" nor "0T4"; else the local object.
std::string remote_object_name(const char *sn, const char *object);
