// Lines of a bench client through the parser: every header form, every
// parameter reader, results, the error queue and a command that answers
// later (completed by the next line).
#include <cstddef>
#include <cstdint>
#include <string>

#include "scpi.h"

namespace {

const scpi::Choice kChoices[] = {{"alpha", 1}, {"BETA_2", 2}, {"", 3}};

scpi::Result read_all(scpi::Context &ctx) {
  std::string t;
  int32_t i = 0;
  uint32_t u = 0;
  double d = 0;
  scpi::param_text(ctx, t, 63, false);
  scpi::param_choice(ctx, kChoices, i, false);
  scpi::param_int32(ctx, i, false);
  scpi::param_uint32(ctx, u, false);
  scpi::param_double(ctx, d, false);
  scpi::result_text(ctx, t);
  scpi::result_double(ctx, d);
  return scpi::Result::ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  scpi::Context ctx;
  size_t written = 0;
  scpi::Interface iface;
  iface.write = [&](scpi::Context &, std::string_view s) {
    written += s.size();
    return s.size();
  };
  iface.error = [](scpi::Context &, int16_t) {};
  iface.control = [](scpi::Context &, scpi::Control, uint16_t) { return -1; };
  auto cmds = scpi::common_commands();
  cmds.push_back({"TST:READ[:ALL]", read_all});
  cmds.push_back({"TST:LATER?", [](scpi::Context &) { return scpi::Result::later; }});
  cmds.push_back({"MEASure:VOLTage:DC?", [](scpi::Context &c) {
                    double d = 0;
                    if (!scpi::param_double(c, d, true)) return scpi::Result::error;
                    scpi::result_double(c, d);
                    return scpi::Result::ok;
                  }});
  const std::string idn[4] = {"a", "b", "c", "d"};
  scpi::init(ctx, cmds, iface, idn, 4096, 17);
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t start = 0;
  while (start <= in.size()) {
    size_t end = in.find("\r\n", start);
    std::string line = in.substr(start, end == std::string::npos ? std::string::npos : end + 2 - start);
    if (scpi::busy(ctx)) scpi::complete(ctx, line.size() % 2 == 0);
    scpi::input(ctx, line);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (scpi::busy(ctx)) scpi::complete(ctx, true);
  return 0;
}
