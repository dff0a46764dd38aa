#include "sample.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "korvrule.h"
#include "log.h"
#include "mqtt.h"
#include "root.h"
#include "skyrelay.h"
#include "storage.h"
#include "ubus_skyrelay.h"
#include "uci_skyrelay.h"
#include "util.h"

namespace skyrelay {

SampleState ch;
int32_t sample_counter = 1;
loop::Timeout sample_timer{sample_event_cb};
loop::Timeout registration_timer{registration_event_cb};

std::string connector_word(const std::string &object) {
  size_t dot = object.find('.');
  return dot == std::string::npos ? object : object.substr(dot + 1);
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string to_text(const json &j, int indent) {
  return j.dump(indent, '\t', false, json::error_handler_t::replace);
}

bool write_file(const std::string &path, const std::string &text, mode_t mode) {
  // A file of the connector's folder in /tmp (/tmp/mqtt) goes to the folder
  // in use there, made on first need (its private twin once another user
  // took it, at the start or later), written through that folder's
  // descriptor.
  std::string file = station::path(path);
  size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0 && !tmp_twin(file.substr(0, slash)).empty()) {
    const Folder dir = open_tmp_dir(file.substr(0, slash), true, 0700);
    if (!dir) return false;
    return write_file_atomic_at(dir.fd(), file.substr(slash + 1), text, mode) == 0;
  }
  return write_file_atomic(file, text, mode) == 0;
}

std::string read_file(const std::string &path) {
  std::ifstream in(station::path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool local_time_in_minute(const char *hhmm_colon) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf).find(hhmm_colon) != std::string::npos;
}

static bool kq37() { return ch.serial.starts_with("7K"); }

void init_sample_state() {
  ch = SampleState{};
  ch.serial = charging_point_info.serial;
  ch.plant_block = uci_skyrelay_device_master_get();
  const ChargingPoint &cp = charging_point_info;
  for (int l = 0; l < cp.lc_count; ++l) {
    const LogicalConnector &lc = cp.lcs[static_cast<size_t>(l)];
    LcState s;
    s.name = connector_word(lc.name);
    ubus_get_fsm_invoke(lc.name, s.fsm);
    if (kq37()) ubus_get_plugged_kq37_invoke(lc.name, s.kq37_plugged, s.kq37_connector);
    for (int p = 0; p < lc.pc_count; ++p) {
      PcState ps;
      ps.name = connector_word(lc.pcs[static_cast<size_t>(p)]);
      if (kq37())
        ps.plugged = s.kq37_plugged && s.kq37_connector == ps.name;
      else
        ubus_get_plugged_invoke(lc.pcs[static_cast<size_t>(p)], ps.plugged);
      ch.pcs.push_back(ps);
    }
    ch.lcs.push_back(s);
  }
}

static void session_keys(json &o, const LcState &lc) {
  if (!lc.session_mark) return;
  o["open_date"] = lc.open_date;
  o["close_date"] = lc.close_date;
  o["uid"] = lc.uid;
  o["energy"] = lc.energy;
}

static bool ac_word(const std::string &w) {
  return w.find("mennekes") != std::string::npos || w.find("schuko") != std::string::npos;
}

json gen_sample_msg() {
  bool lite = uci_skyrelay_device_lite_get();
  json doc;
  doc["ts"] = now_ms();
  json &v = doc["values"];
  v = json::object();
  if (ch.plant_block && !lite) {
    v["feedwatch"]["c_r"] = ch.fw_c_r;
    v["feedwatch"]["c_s"] = ch.fw_c_s;
    v["feedwatch"]["c_t"] = ch.fw_c_t;
    json &pl = v["plant"];
    if (ch.dlm_current.mark) pl["dlm_current"] = ch.dlm_current.value;
    pl["w_total"] = ch.w_total;
    static const char *kW[] = {"w_r", "w_s", "w_t"};
    static const char *kP[] = {"p_r", "p_s", "p_t"};
    static const char *kB[] = {"b_r", "b_s", "b_t"};
    for (size_t i = 0; i < 3; ++i)
      if (ch.w[i].mark) pl[kW[i]] = ch.w[i].value;
    pl["p_total"] = ch.p_total;
    for (size_t i = 0; i < 3; ++i)
      if (ch.p[i].mark) pl[kP[i]] = ch.p[i].value;
    for (size_t i = 0; i < 3; ++i) pl[kB[i]] = std::max<int64_t>(int64_t{ch.p[i].value} - ch.w[i].value, 0);
    pl["b_total"] = std::max<int64_t>(int64_t{ch.p_total} - ch.w_total, 0);
    if (ch.plant_energy.mark) pl["total_energy"] = ch.plant_energy.value;
    ch.dlm_current.mark = false;
    for (Phase &p : ch.w) p.mark = false;
    for (Phase &p : ch.p) p.mark = false;
    ch.plant_energy.mark = false;
  }
  for (LcState &lc : ch.lcs) {
    json &o = v[lc.name];
    if (lite) {
      o["fsm"] = lc.fsm;
      session_keys(o, lc);
    } else {
      session_keys(o, lc);
      if (lc.off_c_dc_mark) o["off_c_dc"] = lc.off_c_dc;
      if (lc.off_c_ac_mark) o["off_c_ac"] = lc.off_c_ac;
      if (lc.off_power_mark) o["off_power"] = lc.off_power;
      o["fsm"] = lc.fsm;
    }
    lc.session_mark = lc.off_c_dc_mark = lc.off_c_ac_mark = lc.off_power_mark = false;
  }
  if (!lite) {
    if (ch.cp_energy.mark) v["chargingpoint"]["total_energy"] = ch.cp_energy.value;
    v["chargingpoint"]["total_power"] = ch.cp_power;
    ch.cp_energy.mark = false;
    for (const PcState &pc : ch.pcs) {
      json &o = v[pc.name];
      o["plugged"] = pc.plugged;
      if (pc.session_try > 0) o["session_try"] = pc.session_try;
      if (ac_word(pc.name)) {
        o["v_r"] = pc.v_r;
        o["v_s"] = pc.v_s;
        o["v_t"] = pc.v_t;
        o["c_r"] = pc.c_r;
        o["c_s"] = pc.c_s;
        o["c_t"] = pc.c_t;
      } else {
        o["amps"] = pc.amps;
        o["volts"] = pc.volts;
        o["soc"] = pc.soc;
      }
      o["power"] = pc.power;
      o["computed_energy"] = pc.computed_energy;
    }
  }
  for (PcState &pc : ch.pcs) pc.session_try = 0;
  add_events_to_sample_msg(v);
  return doc;
}

// The factory code as the package file holds it: the text between the
// single quotes after the option name.
static std::string factory_code_from_file() {
  std::string text = read_file("/etc/config/korvanta");
  size_t at = text.find("factory_code");
  if (at == std::string::npos) return {};
  size_t a = text.find('\'', at);
  if (a == std::string::npos) return {};
  size_t b = text.find('\'', a + 1);
  if (b == std::string::npos) return {};
  return text.substr(a + 1, b - a - 1);
}

json gen_registration_msg() {
  double lat = 0, lon = 0;
  bool found = false;
  ubus_get_localization_invoke(lat, lon, found);
  json doc;
  doc["ts"] = now_ms();
  json &reg = doc["values"]["reg"];
  reg["sn"] = ch.serial;
  reg["factory_code"] = factory_code_from_file();
  reg["backend_url"] = uci_talvend_internal_backend_url_get();
  reg["latitude"] = lat;
  reg["longitude"] = lon;
  return doc;
}

void arm_sample_timer() { sample_timer.set(int64_t{uci_skyrelay_samples_sample_period_get()} * 1000); }

void sample_event_cb(loop::Timeout &) {
  LOGINFO("UPDATE %d", ch.update ? 1 : 0);
  if (local_time_in_minute("13:27:")) {
    sample_counter = 1;
    for (size_t i = 0; i < ch.lcs.size(); ++i)
      ubus_get_fsm_invoke(charging_point_info.lcs[i].name, ch.lcs[i].fsm);
    ch.update = true;
  } else {
    ++sample_counter;
  }
  if (uci_skyrelay_device_lite_get() && !ch.update) {
    arm_sample_timer();
    return;
  }
  LOGINFO("SAMPLE EVENT: %d\n", connected);
  json doc = gen_sample_msg();
  std::string text = to_text(doc);
  // The file shows engineers the last sample; what goes out is the text built.
  write_file("/tmp/mqtt/sample.json", text);
  int rc = mqtt_publish_text(text, nullptr);
  if (rc != 0) {
    LOGERR("ERROR! Sample sending error. Sample %d save in %s. ER: %d\n", sample_counter, "/etc/mqtt/samples", rc);
    // The document that failed is the one stored.
    store_sample(doc);
    publication_failed();
    return;
  }
  ch.update = false;
  arm_sample_timer();
}

void registration_event_cb(loop::Timeout &) {
  std::string text = to_text(gen_registration_msg());
  write_file("/tmp/mqtt/registration.json", text);
  LOGINFO("REGISTRATION MESSAGE %s", text.c_str());
  int rc = mqtt_publish_text(text, nullptr);
  if (rc != 0) {
    LOGERR("ERROR Sending\n");
    registration_failed();
    return;
  }
  LOGINFO("MESSAGE: %s\n", text.c_str());
  data_log_recovery();
}

}  // namespace skyrelay
