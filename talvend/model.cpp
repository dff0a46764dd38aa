#include "model.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "korvanta.h"
#include "log.h"
#include "serialnumber.h"

namespace {

struct serial_fields {
  int family = 0;
  char letter = 0;
  unsigned outlet = 0;
};

// "%1d%1s%2x": the family digit (must be 7), the model letter and the outlet
// type in hexadecimal.
bool read_serial(const char *serial, serial_fields &f) {
  if (!serial) return false;
  char letter[2] = "";
  if (sscanf(serial, "%1d%1s%2x", &f.family, letter, &f.outlet) != 3) return false;
  f.letter = letter[0];
  return f.family == 7;
}

const char *ac_text(unsigned outlet) {
  switch (outlet) {
    case 0:
      return "M16A";
    case 1:
      return "M32A";
    case 2:
      return "T16A";
    case 3:
      return "T32A";
    default:
      return "";
  }
}

// nullptr: the outlet type has no phase-rotation text.
const char *rotation_text(unsigned outlet) {
  switch (outlet) {
    case 0:
    case 1:
    case 9:
      return "NotApplicable";
    case 2:
    case 3:
    case 8:
    case 10:
      return "RST";
    default:
      return nullptr;
  }
}

bool letter_in(char letter, const char *set) { return letter && strchr(set, letter); }

std::string factory_code() {
  uci_korvanta_init();
  return uci_korvanta_factory_code_get();
}

// Two characters at position pos (counting from 1), or "" past the end.
std::string_view pair_at(std::string_view code, size_t pos) {
  return code.size() >= pos + 1 ? code.substr(pos - 1, 2) : std::string_view{};
}

char char_at(std::string_view code, size_t pos) {
  return code.size() >= pos ? code[pos - 1] : '\0';
}

// DC connection text of a factory-code pair; nullptr writes nothing.
const char *dc_text(std::string_view pair, bool client8) {
  if (client8) {
    if (pair == "H1") return "M9C125";
    if (pair == "H2") return "M9C200";
    if (pair == "C1") return "M0C300";
    if (pair == "C2") return "M0C500";
  } else {
    if (pair == "H1" || pair == "H2") return "M4CHA";
    if (pair == "C1" || pair == "C2") return "M4CCS";
  }
  if (pair == "NN") return "";
  return nullptr;
}

std::string zefrast_model(std::string_view code, bool client8) {
  std::string power(code.size() >= 8 ? code.substr(5, 3) : std::string_view{});
  std::string out;
  for (size_t pos : {10u, 12u}) {
    const char *dc = dc_text(pair_at(code, pos), client8);
    if (!dc) continue;
    out += dc;
    if (!client8) {
      if (strcmp(dc, "M4CHA") == 0 || strcmp(dc, "M4CCS") == 0) out += power + "K";
    } else if (power == "200") {
      size_t at = out.find("M0");
      if (at != std::string::npos) out.replace(at, std::min<size_t>(6, out.size() - at), "M0C250");
    }
  }
  return out;
}

std::string ac_unit_part(std::string_view pair, bool mono_pos7, bool second) {
  if (pair == "N4" || pair == "N7") return "M1M10A";
  if (pair == "N3") return "M3M16A";
  if (second && (pair == "S5" || pair == "N5")) return mono_pos7 ? "M1M10AM3M32A" : "M1M10AM3T32A";
  return mono_pos7 ? "M3M32A" : "M3T32A";
}

std::string zefra180_model(std::string_view code, bool client8) {
  parse_zefra180_factorycode(code);
  std::string out;
  int dc = zefra180_dc_connections();
  bool ac = zefra180_has_ac_socket();
  char buf[32];
  if (!client8) {
    if (dc == 2)
      out = "M4T180K(x2)";
    else if (dc == 1)
      out = "M4T180K";
    if (ac) out += "-M3T32A";
    return out;
  }
  if (zefra180_has_left_connection()) {
    snprintf(buf, sizeof buf, zefra180_left_is_chademo() ? "S9C%d" : "S0C%d",
             zefra180_left_max_current());
    out += buf;
  }
  if (zefra180_has_right_connection()) {
    snprintf(buf, sizeof buf, zefra180_right_is_chademo() ? "S9C%d" : "S0C%d",
             zefra180_right_max_current());
    out += buf;
  }
  if (ac) out += "S3T32A";
  return out;
}

}  // namespace

int build_charge_point_model(const char *serial, std::string &out, int client) {
  serial_fields f;
  if (!read_serial(serial, f)) return -1;
  bool c8 = client == 8;
  std::string ac = ac_text(f.outlet);
  char l = f.letter;
  if (letter_in(l, "WVU")) {
    out = "M1" + ac;
  } else if (letter_in(l, "KZSRQP")) {
    out = "M1" + ac + "M3" + ac;
  } else if (letter_in(l, "NTL")) {
    out = "M3" + ac;
  } else if (letter_in(l, "YX")) {
    out = "M3" + ac + "M3" + ac;
  } else if (l == 'F') {
    out = c8 ? "S8T63AS0C125S9C125" : "M3T63A-M4T50KM4T50K";
  } else if (l == 'E') {
    out = c8 ? "S0C125S9C125" : "M4CCS50KM4CHA50K";
  } else if (l == 'D') {
    out = c8 ? "S0C125" : "M4CCS50K";
  } else if (l == 'C') {
    out = c8 ? "S8T63AS0C125" : "M3T63A-M4CCS50K";
  } else if (l == 'B') {
    out = zefrast_model(factory_code(), c8);
  } else if (l == 'J' || l == 'H') {
    std::string code = factory_code();
    bool mono = char_at(code, 7) == '1';
    out = ac_unit_part(pair_at(code, 11), mono, false) + "-" +
          ac_unit_part(pair_at(code, 13), mono, true);
  } else if (l == 'A') {
    out = zefra180_model(factory_code(), c8);
  } else {
    out.clear();
  }
  return 0;
}

int build_connector_phase_rotation(const char *serial, std::string &out) {
  serial_fields f;
  if (!read_serial(serial, f)) return -1;
  const char *rot = rotation_text(f.outlet);
  char l = f.letter;
  out.clear();
  if (letter_in(l, "WVUZSRQPNTLYX")) {
    if (rot) out = std::string("0.") + rot;
  } else if (letter_in(l, "KJH")) {
    if (rot) out = std::string("0.") + rot + ",1." + rot;
  } else if (l == 'F' || l == 'C') {
    out = "0.RST,1.NotApplicable";
  } else if (letter_in(l, "EDB")) {
    out = "0.NotApplicable";
  }
  return 0;
}
