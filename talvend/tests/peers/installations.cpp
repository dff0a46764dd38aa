#include "installations.h"

namespace peers {

std::string point(const std::string &serial, const std::vector<outlet> &outlets) {
  std::string out = R"({"name":")" + serial + R"(","type":"chargingpoint","methods":{"set_configuration":[{"reply":{}}]}})";
  for (const outlet &o : outlets) {
    std::string get = o.logical_word.empty()
                          ? R"([{"status":3}])"
                          : R"([{"reply":{"logical_connector":")" + o.logical_word + R"("}}])";
    out += R"(,{"name":")" + serial + "." + o.object_word +
           R"(","type":"connector","methods":{"get_logical_connector":)" + get +
           R"(,"get_fsm":[{"reply":{"fsm":"available"}}],"get_plugged":[{"reply":{"plugged":false}}]}})";
  }
  return out;
}

std::string services(const std::vector<std::string> &remote_serials) {
  std::string out =
      R"({"name":"cellmond","methods":{"info":[{"reply":{"iccid":"89340712345678901234","imsi":"214071234567890"}}]}},)"
      R"({"name":"renovad","methods":{"get_configuration":[{"reply":{"auto":true}}]}},)"
      R"({"name":"uci","methods":{"get":[{"match":{"config":"korvanta"},"reply":{"value":"2.4.1"}}]}})";
  for (const std::string &sn : remote_serials)
    out += R"(,{"name":")" + sn + R"(/uci","methods":{"get":[{"reply":{"value":"2.3.0"}}]}})";
  return out;
}

std::string owsd(const std::vector<std::string> &serials) {
  std::string members;
  for (const std::string &sn : serials) members += (members.empty() ? "" : ",") + ("\"" + sn + "\":{}");
  return R"({"name":"owsd.ubusproxy","methods":{"list":[{"reply":{)" + members + R"(}}]}})";
}

std::string description(const std::vector<std::string> &parts) {
  std::string objects;
  for (const std::string &p : parts) objects += (objects.empty() ? "" : ",") + p;
  return R"({"objects":[)" + objects + R"(]})";
}

}  // namespace peers
