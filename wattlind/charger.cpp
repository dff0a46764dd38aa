#include "charger.h"

#include <cstdio>
#include <cstring>

#include "bender.h"
#include "bus.h"
#include "korvanta.h"
#include "log.h"
#include "serialnumber.h"
#include "uci_wattlind.h"
#include "wattlind.h"
#include "wattlind_ubus.h"
#include "wattmeter.h"

namespace {

constexpr int kTypeEM24 = 24;
constexpr int kTypeEM111 = 111;
constexpr int kTypeEM300 = 330;
constexpr int kTypeLEM = 2;
constexpr int kTypeSocomec = 31;
constexpr int kTypeCircutor = 41;

// Family digit and model character; false when the text has not both.
bool read_model(const char *serial, int &family, char &model) {
  if (!serial) return false;
  int pdr = 0;
  char m = 0;
  if (sscanf(serial, "%1d%c", &pdr, &m) != 2) return false;
  family = pdr;
  model = m;
  return true;
}

// The number of up to two digits after the model code, or -1.
int variant_digits(const char *serial) {
  int v = -1;
  if (strlen(serial) < 3 || sscanf(serial + 2, "%2d", &v) != 1) return -1;
  return v;
}

int zefra50_get_bender_modbus_id_from_lconn(const char *) { return 3; }
int zefra_st_get_bender_modbus_id_from_lconn(const char *lconn) {
  return lconn && strstr(lconn, "left") ? 3 : 4;
}
int zefra_st_get_fan_modbus_id() { return 5; }

// The slots of a Zefra50 model, then its buttons and its Bender monitor
// (id 3) switched to `value` (1 on "chademoccs" models, 0 on CCS-only ones).
void zefra50_slots(std::initializer_list<const char *> connectors, uint16_t value) {
  std::string host = wattlind_hostname();
  int made = 0;
  std::string last;
  for (const char *c : connectors) {
    if (wattmeter_new(host, c, made + 1, kTypeEM24) >= 0) {
      ++made;
      last = host + "." + c;
    }
  }
  uci_wattlind_internal_powermeters_set(static_cast<uint8_t>(made));
  if (wattlind.ubus) {
    ubus_wattlind_start_chademo_button_register_event_handler(*wattlind.ubus);
    ubus_wattlind_start_v2g_button_register_event_handler(*wattlind.ubus, last);
    ubus_wattlind_get_groundfault_register_event_handler(*wattlind.ubus, last);
    ubus_wattlind_groundfault_selftest_register_event_handler(*wattlind.ubus, last);
  }
  bender_set_chademo_css_register(3, value);
}

struct model_row {
  char code;
  const char *text;
  void (*init)();
  int (*fan)();
  int (*bender)(const char *);
  uint8_t bender_chademo_ccs;
  uint8_t slow_ac_polling;
};

const model_row kModels[] = {
    {'F', "Zefra50 Trenna", zefra50_trenna_init_charger, nullptr, zefra50_get_bender_modbus_id_from_lconn, 1, 0},
    {'E', "Zefra50 Binna", zefra50_binna_init_charger, nullptr, zefra50_get_bender_modbus_id_from_lconn, 1, 0},
    {'D', "Zefra50 One", zefra50_one_init_charger, nullptr, zefra50_get_bender_modbus_id_from_lconn, 1, 0},
    {'C', "Zefra50 One+", zefra50_oneplus_init_charger, nullptr, zefra50_get_bender_modbus_id_from_lconn, 1, 0},
    {'J', "Quorra", quorra_init_charger, nullptr, nullptr, 0, 0},
    {'H', "Quorra", quorra_init_charger, nullptr, nullptr, 0, 0},
    {'B', "Zefra ST", zefra_st_init_charger, zefra_st_get_fan_modbus_id, zefra_st_get_bender_modbus_id_from_lconn, 0, 0},
    {'A', "Zefra120/180", zefra180_init_charger, nullptr, nullptr, 0, 1},
    {'G', "Zefra60", zefra60_init_charger, nullptr, nullptr, 0, 1},
};

bool object_exists(const std::string &name) {
  uint32_t id = 0;
  return wattlind.ubus && wattlind.ubus->lookup_id(name, id) == bus::STATUS_OK;
}

// A DC model's slots from its factory-code parser: left 1, right 2, AC 3.
template <class Fn>
void dc_slots(int parsed, const char *error_text, bool (*left)(), bool (*right)(), bool (*ac)(),
              const char *(*side_name)(std::string_view), int (*count)(), int dc_type, bool with_ac,
              const char *count_text, Fn per_side) {
  if (parsed != 1) LOGERR("%s", error_text);
  std::string host = wattlind_hostname();
  int made = 0;
  if (left()) {
    const char *word = side_name("left");
    if (wattmeter_new(host, word, 1, dc_type) >= 0) {
      ++made;
      per_side(host, word);
    }
  }
  if (right()) {
    const char *word = side_name("right");
    if (wattmeter_new(host, word, 2, dc_type) >= 0) {
      ++made;
      per_side(host, word);
    }
  }
  if (with_ac && ac() && wattmeter_new(host, "mennekes", 3, kTypeEM300) >= 0) ++made;
  LOGINFO(count_text, count(), made);
  // The state machine walks `powermeters` slots: count those made.
  uci_wattlind_internal_powermeters_set(static_cast<uint8_t>(made));
}

}  // namespace

int get_enabled_wattlind_from_serialnumber(const char *serial) {
  LOGINFO("%s [%s]", __func__, serial ? serial : "");
  int family = 0;
  char model = 0;
  if (!read_model(serial, family, model)) return 0;
  LOGINFO("pdr %d modelo %c", family, model);
  if (family != 7) return 0;
  if (strchr("FEDCBGA", model)) return 1;
  if (model == 'J' || model == 'H') {
    int v = variant_digits(serial);
    return v >= 0 && v != 8 ? 1 : 0;
  }
  return 0;
}

int serialnumber_is_quorra(const char *serial) {
  return serial && serial[0] == '7' && (serial[1] == 'J' || serial[1] == 'H') ? 1 : 0;
}

int get_undefined_modbusid_from_serialnumber(const char *serial) {
  LOGINFO("%s [%s]", __func__, serial ? serial : "");
  int family = 0;
  char model = 0;
  if (read_model(serial, family, model)) LOGINFO("pdr %d modelo %c", family, model);
  return serialnumber_is_quorra(serial);
}

int selectCharger() {
  std::string host = wattlind_hostname().substr(0, 24);
  if (host.size() >= 2 && host[0] == '7') {
    for (const auto &m : kModels) {
      if (host[1] != m.code) continue;
      LOGNOTICE("charger sn: %s model: %s", host.c_str(), m.text);
      wattlind.init_charger = m.init;
      wattlind.get_fan_modbus_id = m.fan;
      wattlind.get_bender_modbus_id_from_lconn = m.bender;
      wattlind.bender_chademo_ccs = m.bender_chademo_ccs;
      wattlind.slow_ac_polling = m.slow_ac_polling;
      return 1;
    }
  }
  LOGERR("ERROR: Unknown serial number");
  return 0;
}

void get_logical_connector_from_modbusid(int position, std::string &out) {
  std::string host = wattlind_hostname();
  static const char *const left[] = {"mennekesleft", "schukoleft", "scameleft"};
  static const char *const right[] = {"schukomennekesright", "mennekesright", "schukoright", "scameright"};
  if (position == 1 || position == 2) {
    bool found = false;
    if (position == 1) {
      for (const char *w : left)
        if (!found && object_exists(host + "." + w)) out = w, found = true;
    } else {
      for (const char *w : right)
        if (!found && object_exists(host + "." + w)) out = w, found = true;
    }
    if (!found) {
      LOGINFO(position == 1 ? "unknown quorra left logical connector - check factory_code"
                            : "unknown quorra right logical connector - check factory_code");
      std::string code = uci_korvanta_factory_code_get();
      std::string part = code.size() >= (position == 1 ? 12u : 14u) ? code.substr(position == 1 ? 10 : 12, 2) : "";
      const char *side = position == 1 ? "left" : "right";
      if (part == "N4" || part == "N7")
        out = std::string("schuko") + side;
      else if (part == "N3")
        out = std::string("scame") + side;
      else if (part == "S5" || part == "N5")
        out = position == 1 ? "mennekesleft" : "schukomennekesright";
      else
        out = std::string("mennekes") + side;
    }
  }
  LOGINFO("Modbus_id %d - %s", position, out.c_str());
}

void zefra50_trenna_init_charger() { zefra50_slots({"mennekes", "chademoccs"}, 1); }
void zefra50_binna_init_charger() { zefra50_slots({"chademoccs"}, 1); }
void zefra50_one_init_charger() { zefra50_slots({"ccs"}, 0); }
void zefra50_oneplus_init_charger() { zefra50_slots({"mennekes", "ccs"}, 0); }

void quorra_init_charger() {
  std::string host = wattlind_hostname();
  int type = host.compare(0, 4, "7J09") == 0 || host.compare(0, 4, "7H09") == 0 ? kTypeEM111 : kTypeEM24;
  int made = 0;
  for (int position = 1; position <= 2; ++position) {
    std::string word;
    get_logical_connector_from_modbusid(position, word);
    if (wattmeter_new(host, word.c_str(), position, type) >= 0) {
      ++made;
      LOGINFO("sn %s Modbus %i", host.c_str(), position);
    }
  }
  uci_wattlind_internal_powermeters_set(static_cast<uint8_t>(made));
}

void zefra_st_init_charger() {
  uci_wattlind_fan_modbus_id_set(5);
  int parsed = parse_zefrast_factorycode(uci_korvanta_factory_code_get());
  // A declared AC socket gets no meter on this model: only the sides count.
  dc_slots(parsed, "Error parsing ZEFRA ST factory code", zefrast_has_left_connection,
           zefrast_has_right_connection, zefrast_has_ac_socket, zefrast_connector_side_name,
           zefrast_num_powermeters, kTypeSocomec, false, "Num watt %i. Final array index %i",
           [](const std::string &host, const char *word) {
             LOGINFO("bender pc %s", word);
             if (!wattlind.ubus) return;
             std::string pc = host + "." + word;
             ubus_wattlind_get_groundfault_register_event_handler(*wattlind.ubus, pc);
             ubus_wattlind_get_groundfault_voltage_register_event_handler(*wattlind.ubus, pc);
             ubus_wattlind_get_insulation_r_register_event_handler(*wattlind.ubus, pc);
             ubus_wattlind_groundfault_selftest_register_event_handler(*wattlind.ubus, pc);
           });
}

void zefra180_init_charger() {
  int parsed = parse_zefra180_factorycode(uci_korvanta_factory_code_get());
  dc_slots(parsed, "Error parsing ZEFRA180 factory code", zefra180_has_left_connection,
           zefra180_has_right_connection, zefra180_has_ac_socket, zefra180_connector_side_name,
           zefra180_num_powermeters, kTypeLEM, true, "Num watt %i. Real num watt %i",
           [](const std::string &, const char *) {});
}

void zefra60_init_charger() {
  int parsed = parse_zefra60_factorycode(uci_korvanta_factory_code_get());
  dc_slots(parsed, "Error parsing ZEFRA60 factory code", zefra60_has_left_connection,
           zefra60_has_right_connection, zefra60_has_ac_socket, zefra60_connector_side_name,
           zefra60_num_powermeters, kTypeCircutor, true, "Num watt %i. Real num watt %i",
           [](const std::string &, const char *) {});
}
