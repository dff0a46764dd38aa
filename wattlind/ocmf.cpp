#include "ocmf.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "log.h"
#include "uci_wattlind.h"
#include "uci_wattlind_rt.h"
#include "util.h"

namespace {
const char *const kIdentificationFlags[] = {
    "RFID_NONE",    "RFID_PLAIN",   "RFID_RELATED",  "RFID_PSK",      "OCPP_NONE_ID",
    "OCPP_RS",      "OCPP_AUTH",    "OCPP_RS_TLS",   "OCPP_AUTH_TLS", "OCPP_CACHE",
    "OCPP_WHITELIST", "OCPP_CERTIFIED", "ISO15118_NONE", "ISO15118_PNC", "PLMN_NONE",
    "PLMN_RING",    "PLMN_SMS"};
constexpr size_t kFieldMax = 127;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void put(Writer &w, const char *key, const std::string &value) {
  w.Key(key);
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

void add_identification_flags(Writer &w, uint32_t flags) {
  w.StartArray();
  for (uint32_t bit = 0; bit < sizeof kIdentificationFlags / sizeof kIdentificationFlags[0]; ++bit)
    if (flags & (1u << bit)) w.String(kIdentificationFlags[bit]);
  w.EndArray();
}

std::string cut(const char *s) {
  std::string v = s ? s : "";
  if (v.size() > kFieldMax) v.resize(kFieldMax);
  return v;
}
}  // namespace

const ocmf_params &ocmf_default_params() {
  static const ocmf_params defaults = {
      .FV = "1.0",
      .GI = "Korvanta",
      .GS = "123456789",
      .GV = "1.0",
      .IS = true,
      .IL = "NONE",
      .IF = (1u << 1) | (1u << 6),
      .IT = "ISO14443",
      .ID = "1F2D3A4F5506C7",
      .CT = "",
      .CI = "",
  };
  return defaults;
}

ocmf_params ocmf_session_params() {
  ocmf_params p = ocmf_default_params();
  p.GI = cut(uci_wattlind_OCMF_GI_get());
  p.GS = cut(uci_wattlind_OCMF_GS_get());
  p.GV = cut(uci_wattlind_OCMF_GV_get());
  p.ID = cut(uci_wattlind_rt_internal_tag_uid_get());
  return p;
}

std::string ocmf_build_dataset(const ocmf_params &p) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartObject();
  put(w, "FV", p.FV);
  put(w, "GI", p.GI);
  put(w, "GS", p.GS);
  put(w, "GV", p.GV);
  for (const char *k : {"PG", "MV", "MM", "MS", "MF"}) put(w, k, "");
  w.Key("IS");
  w.Bool(p.IS);
  put(w, "IL", p.IL);
  w.Key("IF");
  add_identification_flags(w, p.IF);
  put(w, "IT", p.IT);
  put(w, "ID", p.ID);
  put(w, "CT", p.CT);
  put(w, "CI", p.CI);
  w.Key("RD");
  w.StartArray();
  w.EndArray();
  w.EndObject();
  return sb.GetString();
}

std::string ocmf_identification_flags(uint32_t flags) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  add_identification_flags(w, flags);
  return sb.GetString();
}

std::string ocmf_signature_json(const std::string &signature) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  w.StartObject();
  put(w, "SD", signature);
  w.EndObject();
  return sb.GetString();
}

std::string ocmf_compose(const std::string &dataset, const std::string &signature) {
  std::string out = "OCMF|";
  out += dataset;
  out += "|";
  out += ocmf_signature_json(signature);
  return out;
}

int ocmf_write_file(const char *path, const std::string &dataset, const std::string &signature) {
  return write_file_atomic(path, ocmf_compose(dataset, signature));
}

void test_json_ocmf_data() {
  LOGINFO("%s : %s", __func__, ocmf_build_dataset(ocmf_default_params()).c_str());
}
