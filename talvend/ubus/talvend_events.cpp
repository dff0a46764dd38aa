#include "talvend_events.h"

#include <array>
#include <initializer_list>
#include <variant>

namespace {

constexpr size_t kEventNameMax = 127;

enum event_id {
  EV_SYNC_DATETIME,
  EV_SMART_CURRENT,
  EV_GET_PUBLIC_KEY,
  EV_AUTHORIZATION_IN_PROGRESS,
  EV_OPEN_AUTHORIZATION,
  EV_CLOSE_AUTHORIZATION,
  EV_GET_WARNINGS,
  EV_GET_ENERGY,
  EV_INSTALL_UPDATE_EV_CONTRACT_CERT_RES,
  EV_ENERGY_PRICE,
  EV_GET_DIGITAL_SIGNATURE,
  EV_UPGRADE,
  EV_SYSUPGRADE,
  EV_PLANT_SMART_CURRENT,
  EV_DISPLAY_MESSAGE,
  EV_CERTIFICATE_INSTALLED,
  EV_CERTIFICATE_DELETED,
  EV_COUNT
};

struct field {
  const char *name;
  bus::Type type;
};

// One published event: its word (after the publisher) or its whole name,
// and its payload fields in order.
struct event_def {
  const char *name;
  bool has_publisher;
  field fields[4];  // ends at the first entry without a name
};

const event_def events[EV_COUNT] = {
    {"chargingpoints.sync_datetime", false, {}},
    {"smart_current", true, {{"amps", bus::INT32}}},
    {"get_public_key", true, {}},
    {"authorization_in_progress", true, {{"uid", bus::STRING}, {"from", bus::STRING}}},
    {"open_authorization", true,
     {{"uid", bus::STRING}, {"accepted", bus::BOOL}, {"reason", bus::STRING}, {"from", bus::STRING}}},
    {"close_authorization", true,
     {{"uid", bus::STRING}, {"accepted", bus::BOOL}, {"reason", bus::STRING}, {"from", bus::STRING}}},
    {"get_warnings", true, {}},
    {"get_energy", true, {}},
    {"install_update_ev_contract_cert_res", true, {{"status", bus::BOOL}, {"exichunk", bus::STRING}}},
    {"energy_price", true, {{"energy_price", bus::DOUBLE}}},
    {"get_digital_signature", true, {}},
    {"upgrade", true, {{"version", bus::STRING}, {"location", bus::STRING}}},
    {"sysupgrade", true, {{"version", bus::STRING}, {"file", bus::STRING}}},
    {"plant.smart_current", false, {{"amps", bus::INT32}}},
    {"hmi.display_message", false,
     {{"content", bus::STRING}, {"type", bus::STRING}, {"connector", bus::STRING}}},
    {"certificates.certificate_installed", false, {{"path", bus::STRING}}},
    {"certificates.certificate_deleted", false, {{"path", bus::STRING}}},
};

using value = std::variant<const char *, int, bool, double>;

int send(bus::Context &ctx, event_id id, const char *publisher, std::initializer_list<value> values) {
  const event_def &def = events[id];
  bus::Blob msg;
  auto v = values.begin();
  for (const field &f : def.fields) {
    if (!f.name || v == values.end()) break;
    switch (f.type) {
      case bus::STRING: {
        const char *s = std::get<const char *>(*v);
        msg.add_string(f.name, s ? s : "");
        break;
      }
      case bus::INT32: msg.add_int(f.name, std::get<int>(*v)); break;
      case bus::BOOL: msg.add_bool(f.name, std::get<bool>(*v)); break;
      case bus::DOUBLE: msg.add_double(f.name, std::get<double>(*v)); break;
      default: break;
    }
    ++v;
  }
  std::string name = def.has_publisher ? talvend_event_name(publisher, def.name) : def.name;
  return ctx.send_event(name, msg);
}

}  // namespace

std::string talvend_event_name(const char *publisher, const char *word) {
  std::string name = std::string(publisher ? publisher : "") + "." + word;
  if (name.size() > kEventNameMax) name.resize(kEventNameMax);
  return name;
}

int send_sync_datetime_event(bus::Context &ctx) { return send(ctx, EV_SYNC_DATETIME, nullptr, {}); }
int send_smart_current_event(bus::Context &ctx, const char *serial, int amps) {
  return send(ctx, EV_SMART_CURRENT, serial, {amps});
}
int send_get_public_key_event(bus::Context &ctx, const char *serial) {
  return send(ctx, EV_GET_PUBLIC_KEY, serial, {});
}
int send_authorization_in_progress_event(bus::Context &ctx, const char *lc, const char *uid,
                                         const char *from) {
  return send(ctx, EV_AUTHORIZATION_IN_PROGRESS, lc, {uid, from});
}
int send_open_authorization_event(bus::Context &ctx, const char *lc, const char *uid, bool accepted,
                                  const char *reason, const char *from) {
  return send(ctx, EV_OPEN_AUTHORIZATION, lc, {uid, accepted, reason, from});
}
int send_close_authorization_event(bus::Context &ctx, const char *lc, const char *uid, bool accepted,
                                   const char *reason, const char *from) {
  return send(ctx, EV_CLOSE_AUTHORIZATION, lc, {uid, accepted, reason, from});
}
int send_get_warnings_event(bus::Context &ctx, const char *lc) {
  return send(ctx, EV_GET_WARNINGS, lc, {});
}
int send_get_energy_event(bus::Context &ctx, const char *lc) { return send(ctx, EV_GET_ENERGY, lc, {}); }
int send_install_update_ev_contract_cert_res_event(bus::Context &ctx, const char *connector,
                                                   bool status, const char *exichunk) {
  return send(ctx, EV_INSTALL_UPDATE_EV_CONTRACT_CERT_RES, connector, {status, exichunk});
}
int send_energy_price_event(bus::Context &ctx, const char *connector, float energy_price) {
  return send(ctx, EV_ENERGY_PRICE, connector, {static_cast<double>(energy_price)});
}
int send_get_digital_signature_event(bus::Context &ctx, const char *lc) {
  return send(ctx, EV_GET_DIGITAL_SIGNATURE, lc, {});
}
int send_upgrade_event(bus::Context &ctx, const char *serial, const char *version,
                       const char *location) {
  return send(ctx, EV_UPGRADE, serial, {version, location});
}
int send_sysupgrade_event(bus::Context &ctx, const char *serial, const char *version,
                          const char *file) {
  return send(ctx, EV_SYSUPGRADE, serial, {version, file});
}
int send_plant_smart_current_event(bus::Context &ctx, int amps) {
  return send(ctx, EV_PLANT_SMART_CURRENT, nullptr, {amps});
}
int send_display_message_event(bus::Context &ctx, const char *content, const char *type,
                               const char *connector) {
  return send(ctx, EV_DISPLAY_MESSAGE, nullptr, {content, type, connector});
}
int send_certificate_installed_event(bus::Context &ctx, const char *path) {
  return send(ctx, EV_CERTIFICATE_INSTALLED, nullptr, {path});
}
int send_certificate_deleted_event(bus::Context &ctx, const char *path) {
  return send(ctx, EV_CERTIFICATE_DELETED, nullptr, {path});
}
