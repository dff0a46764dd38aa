#include "connectors.h"

#include "links.h"
#include "log.h"
#include "uci_pilotrix.h"
#include "uci_pilotrix_rt.h"

namespace {
connector_names names;
uint8_t pending = 0;

bool is_7j_or_7h(const std::string &host) { return host.size() >= 2 && host[0] == '7' && (host[1] == 'J' || host[1] == 'H'); }

void announce(const std::string &name, bool plugged) {
  if (links().publish_plugged) links().publish_plugged(name, plugged);
}
}  // namespace

pilotrix_links &links() {
  static pilotrix_links l;
  return l;
}

std::string side_field(const std::string &logical, const std::string &fc) {
  size_t at = logical.find("left") != std::string::npos ? 10 : 12;
  if (fc.size() < at + 2) return "";
  return fc.substr(at, 2);
}

bool has_multiple_connectors(const std::string &host, const std::string &logical, const std::string &fc) {
  std::string f = side_field(logical, fc);
  return is_7j_or_7h(host) && (f == "S5" || f == "N5");
}

bool has_no_proximity_mennekes(const std::string &host, const std::string &logical, const std::string &fc) {
  std::string f = side_field(logical, fc);
  return is_7j_or_7h(host) && (f == "C1" || f == "C2" || f == "51" || f == "52");
}

bool is_schuko_mennekes_model(const std::string &fc) {
  for (size_t at : {size_t{10}, size_t{12}}) {
    if (fc.size() < at + 2) continue;
    std::string f = fc.substr(at, 2);
    if (f == "S5" || f == "N5") return true;
  }
  return false;
}

void append_other_connector_suffix(const std::string &fc, const std::string &own, std::string &name) {
  if (own.find("left") != std::string::npos) {
    std::string f = fc.size() >= 14 ? fc.substr(12, 2) : "";
    if (f == "N4" || f == "N7") name += ".schukoright";
    else if (f == "N3") name += ".scameright";
    else if (f == "S5" || f == "N5") name += ".schukomennekesright";
    else name += ".mennekesright";
  } else {
    std::string f = fc.size() >= 12 ? fc.substr(10, 2) : "";
    if (f == "N4" || f == "N7") name += ".schukoleft";
    else if (f == "N3") name += ".scameleft";
    else name += ".mennekesleft";
  }
}

void init_physical_connectors(const std::string &host, const std::string &logical, const std::string &fc) {
  names = {};
  names.logical = logical;
  names.multiple = has_multiple_connectors(host, logical, fc);
  names.no_proximity_mennekes = has_no_proximity_mennekes(host, logical, fc);
  LOGINFO("multiple_connectors %d, no_proximity_mennekes %d", names.multiple ? 1 : 0,
          names.no_proximity_mennekes ? 1 : 0);
  if (!names.multiple) {
    names.physical = logical;
    LOGINFO("Physiscal connector %s", names.physical.c_str());
    return;
  }
  std::string side = logical.find("right") != std::string::npos  ? "right"
                     : logical.find("left") != std::string::npos ? "left"
                                                                 : "";
  names.mennekes = host + ".mennekes" + side;
  names.schuko = host + ".schuko" + side;
  names.scame = host + ".scame" + side;
  LOGINFO("Physiscal connectors: %s , %s , %s", names.mennekes.c_str(), names.schuko.c_str(), names.scame.c_str());
}

const connector_names &connectors() { return names; }

std::string physical_connector_name(int index) {
  if (!names.multiple) return names.physical;
  switch (index) {
    case PLUG_MENNEKES: return names.mennekes;
    case PLUG_SCHUKO: return names.schuko;
    case PLUG_SCAME: return names.scame;
    default: return uci_pilotrix_internal_logical_connector_get();
  }
}

void reset_plugged_bookkeeping() { pending = 0; }

int set_plugged_connector(uint8_t new_plugged, uint8_t which) {
  std::string name = physical_connector_name(which == 255 ? new_plugged : which);
  if (!names.multiple) {
    uci_pilotrix_rt_session_plugged_set(new_plugged);
    announce(name, new_plugged != 0);
    return 1;
  }
  uint8_t current = uci_pilotrix_rt_session_plugged_get();
  bool unplug = false;
  if (current == 0) {
    if (new_plugged != 0) {
      uci_pilotrix_rt_session_plugged_set(new_plugged);
      announce(name, true);
      return 1;
    }
    unplug = which == 0;
  } else {
    unplug = which == current && new_plugged == 0;
  }
  if (unplug) {
    announce(name, false);
    if (pending == 0) {
      uci_pilotrix_rt_session_plugged_set(0);
    } else {
      uci_pilotrix_rt_session_plugged_set(pending);
      std::string p = physical_connector_name(pending);
      pending = 0;
      announce(p, true);
    }
    return 1;
  }
  // Another outlet: a second plug is remembered, an unplug of it forgets it.
  if (new_plugged != pending && new_plugged != current) pending = new_plugged;
  return 0;
}

bool partner_candidate(const std::string &path, const std::string &own) {
  if (path.size() == 12) return false;
  if (path.size() > 12 && path[12] == '/') return false;
  return path != own;
}
