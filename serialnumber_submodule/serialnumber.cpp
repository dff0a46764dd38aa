// Model classes, side and connector names of the unit. SERIALNUMBER_SERIAL_GEN
// selects the current module or the oldest one (side from "voltaris%s" and
// "v2g%s" program names, no 7G units).
#include "serialnumber.h"

#include <cerrno>
#include <cstdint>

#include "korvanta.h"
#include "log.h"
#include "model_code.h"

static_assert(SERIALNUMBER_SERIAL_GEN != SN_GEN_CURRENT || SERIALNUMBER_ZEFRA60_GEN != SN_GEN_NONE,
              "the current serial-number module needs a zefra60 parser");

using serialnumber_detail::host;
using serialnumber_detail::model_is;

namespace {

// The last result of serialnumber_has_factorycode.
uint8_t factorycode_flag = 0;

constexpr bool kKnowsZefra60 = SERIALNUMBER_SERIAL_GEN == SN_GEN_CURRENT;

bool is_fixed_two(std::string_view h) { return model_is(h, "7F") || model_is(h, "7E"); }
bool is_fixed_one(std::string_view h) { return model_is(h, "7D") || model_is(h, "7C"); }
bool is_zefra60(std::string_view h) { return kKnowsZefra60 && model_is(h, "7G"); }
bool has_factorycode(std::string_view h) {
  return model_is(h, "7A") || model_is(h, "7B") || is_zefra60(h);
}

std::string program_name() {
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

// The factory code kept by the korvanta reader: the module's one use of it.
std::string_view kept_factory_code() {
  const char *code = uci_korvanta_factory_code_get();
  return code != nullptr ? code : "";
}

#if SERIALNUMBER_SERIAL_GEN == SN_GEN_CURRENT
// The side named in the program name.
bool side_from_program(const std::string &prog, std::string &postfix) {
  if (prog.find("left") != std::string::npos) {
    postfix = "left";
    return true;
  }
  if (prog.find("right") != std::string::npos) {
    postfix = "right";
    return true;
  }
  return false;
}
#else
// The side as the text after a "voltaris" or "v2g" prefix (as sscanf "%s"
// reads it: leading blanks skipped, up to the next blank).
bool side_from_program(const std::string &prog, std::string &postfix) {
  for (std::string_view prefix : {"voltaris", "v2g"}) {
    if (prog.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest(prog);
    rest.remove_prefix(prefix.size());
    constexpr std::string_view blanks = " \t\n\v\f\r";
    std::size_t b = rest.find_first_not_of(blanks);
    if (b == std::string_view::npos) continue;
    rest.remove_prefix(b);
    postfix = std::string(rest.substr(0, rest.find_first_of(blanks)));
    return true;
  }
  return false;
}
#endif

// The side name ("ccsleft", "chademoright", ...) of this process on a unit
// with a factory code.
const char *side_name(std::string_view h) {
  std::string postfix;
  get_postfix_interface(postfix);
  if (model_is(h, "7A")) return zefra180_connector_side_name(postfix);
#if SERIALNUMBER_ZEFRA60_GEN != SN_GEN_NONE
  if (is_zefra60(h)) return zefra60_connector_side_name(postfix);
#endif
  return zefrast_connector_side_name(postfix);
}

}  // namespace

int parse_factorycode_by_serialnumber() {
  std::string h = host();
  if (model_is(h, "7A")) return parse_zefra180_factorycode(kept_factory_code());
#if SERIALNUMBER_ZEFRA60_GEN != SN_GEN_NONE
  if (is_zefra60(h)) return parse_zefra60_factorycode(kept_factory_code());
#endif
  if (model_is(h, "7B")) return parse_zefrast_factorycode(kept_factory_code());
  return 0;
}

int get_postfix_interface(std::string &postfix) {
  std::string h = host();
  if (is_fixed_two(h) || is_fixed_one(h)) {
    postfix.clear();
  } else if (has_factorycode(h)) {
    std::string prog = program_name();
    if (!side_from_program(prog, postfix)) {
      LOGWARN("sscanf postfix error, progname %s", prog.c_str());
      postfix = "left";
    }
  }
  LOGINFO("postfix %s", postfix.c_str());
  return 0;
}

int get_logical_connector_from_sn(std::string &out) {
  std::string h = host();
  if (is_fixed_two(h))
    out = "chademoccs";
  else if (is_fixed_one(h))
    out = "ccs";
  else if (has_factorycode(h))
    out = side_name(h);
  LOGINFO("%s lc %s", h.c_str(), out.c_str());
  return 0;
}

int get_physical_connectors_from_sn(std::string &out) {
  std::string h = host();
  if (is_fixed_two(h))
    out = "chademo,ccs";
  else if (is_fixed_one(h))
    out = "ccs";
  else if (has_factorycode(h))
    out = side_name(h);
  LOGINFO("%s pcs %s", h.c_str(), out.c_str());
  return 0;
}

int get_physical_ccs_connector_from_sn(std::string &out) {
  std::string h = host();
  if (is_fixed_two(h) || is_fixed_one(h))
    out = "ccs";
  else if (has_factorycode(h))
    out = side_name(h);
  LOGINFO("physicalconnector %s", out.c_str());
  return 0;
}

int get_ev_connector_names(std::string &out) {
  std::string h = host();
  if (has_factorycode(h))
    out = "evleft,evright";
  else if (is_fixed_two(h) || is_fixed_one(h))
    out = "ev";
  return 0;
}

#if SERIALNUMBER_ONE_PHYSICAL
int serialnumber_one_physical_per_logical() {
  std::string h = host();
  return model_is(h, "7B") || is_fixed_one(h) || model_is(h, "7A") || is_zefra60(h) ? 1 : 0;
}
#endif

bool is_dc_connector_name(std::string_view text) {
  return text.find("chademo") != std::string_view::npos ||
         text.find("ccs") != std::string_view::npos;
}

bool serialnumber_has_factorycode(std::string_view serial) {
  bool has = has_factorycode(serial);
  factorycode_flag = has ? 1 : 0;
  return has;
}

bool hostname_has_factorycode() { return serialnumber_has_factorycode(host()); }

bool serialnumber_has_ac_factorycode() {
  std::string h = host();
  return model_is(h, "7J") || model_is(h, "7H");
}

bool serialnumber_is_fixed_dc_model() {
  std::string h = host();
  return is_fixed_two(h) || is_fixed_one(h);
}

bool serialnumber_is_zefra180() { return model_is(host(), "7A"); }
#if SERIALNUMBER_SERIAL_GEN == SN_GEN_CURRENT
bool serialnumber_is_zefra60() { return model_is(host(), "7G"); }
#endif
bool serialnumber_is_zefrast() { return model_is(host(), "7B"); }

// ---- layout line -----------------------------------------------------------

namespace {

// Outlet word of an AC side field (two characters of the factory code).
std::string ac_outlet(std::string_view code, std::size_t pos) {
  std::string_view f = code.size() >= pos + 1 ? code.substr(pos - 1, 2) : std::string_view{};
  if (f == "N4" || f == "N7") return "schuko";
  if (f == "N3") return "scame";
  if (f == "S5" || f == "N5") return "schukomennekes";
  if (f == "C1" || f == "C2" || f == "51" || f == "52") return "mennekes cable";
  return "mennekes";
}

std::string dc_side(bool present, const char *type, int max_current) {
  if (!present) return "none";
  std::string s = type;
  if (max_current > 0) s.append(" ").append(std::to_string(max_current)).append(" A");
  return s;
}

}  // namespace

std::string serialnumber_layout_text() {
  std::string h = host();
  std::string code(kept_factory_code());
  std::string model = h.substr(0, 2);
  std::string text = "layout " + h + ": ";
  if (model_is(h, "7J") || model_is(h, "7H")) {
    text += "AC, factory code \"" + code + "\", outlets left " + ac_outlet(code, 11) +
            ", right " + ac_outlet(code, 13);
    return text;
  }
  if (!has_factorycode(h) && !is_fixed_two(h) && !is_fixed_one(h))
    return text + "model " + model + " without a connector layout";

  std::string postfix, lc, pcs, ev;
  get_postfix_interface(postfix);
  get_logical_connector_from_sn(lc);
  get_physical_connectors_from_sn(pcs);
  get_ev_connector_names(ev);
  if (is_fixed_two(h) || is_fixed_one(h)) {
    text += "DC with fixed connectors";
  } else {
    std::string left, right, extra;
    if (model_is(h, "7A")) {
      text += "zefra180";
      left = dc_side(zefra180_has_left_connection(), zefra180_connector_type("left"),
                     zefra180_left_max_current());
      right = dc_side(zefra180_has_right_connection(), zefra180_connector_type("right"),
                      zefra180_right_max_current());
      extra = std::string(", ac socket ") + (zefra180_has_ac_socket() ? "yes" : "no") +
              ", modules " + std::to_string(zefra180_num_modules_left()) + "+" +
              std::to_string(zefra180_num_modules_right()) + ", power " +
              std::to_string(zefra180_record().power) + " W";
#if SERIALNUMBER_ZEFRA60_GEN != SN_GEN_NONE
    } else if (is_zefra60(h)) {
      text += "zefra60";
      left = dc_side(zefra60_has_left_connection(), zefra60_connector_type("left"),
                     zefra60_left_max_current());
      right = dc_side(zefra60_has_right_connection(), zefra60_connector_type("right"),
                      zefra60_right_max_current());
      extra = std::string(", ac socket ") + (zefra60_has_ac_socket() ? "yes" : "no") +
              ", modules 1+1, power " + std::to_string(zefra60_record().power) + " W";
#endif
    } else {
      text += "zefrast";
      left = dc_side(zefrast_has_left_connection(), zefrast_connector_type("left"), 0);
      right = dc_side(zefrast_has_right_connection(), zefrast_connector_type("right"), 0);
    }
    text += ", factory code \"" + code + "\", left " + left + ", right " + right + extra;
  }
  text += ", side \"" + postfix + "\", logical " + lc + ", physical " + pcs + ", ev " + ev;
  return text;
}

int serialnumber_log_layout() {
  int parsed = parse_factorycode_by_serialnumber();
  if (parsed < 0)
    LOGWARN("factory code \"%s\" does not fit the model", std::string(kept_factory_code()).c_str());
  LOGINFO("%s", serialnumber_layout_text().c_str());
  return parsed;
}
