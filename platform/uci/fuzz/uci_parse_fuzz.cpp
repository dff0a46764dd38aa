// Fuzz harness: package files, delta files and batch input as they come from
// disk or a script. Nothing may crash, hang or read out of bounds, and what
// parses must export.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uci.h"

namespace {

std::function<bool(std::string &)> lines_of(const std::string &text) {
  return [&text, pos = size_t(0)](std::string &line) mutable {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    line = text.substr(pos, end - pos);
    pos = end;
    return true;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  for (bool strict : {true, false}) {
    std::vector<uci::Package> pkgs;
    uci::ParseError err;
    uci::ParseOptions opts;
    opts.strict = strict;
    if (uci::parse_stream(lines_of(text), strict ? "p" : "", pkgs, err, opts) == uci::OK)
      for (const auto &p : pkgs) (void)uci::export_package(p, true, true);
  }
  std::vector<std::pair<std::string, uci::Delta>> deltas;
  uci::parse_deltas(text, deltas);
  uci::Package pkg;
  pkg.name = "p";
  for (const auto &[name, d] : deltas) {
    uci::apply(pkg, d, true);
    // Every section is found by its name, at its own place.
    for (const auto &s : pkg.sections)
      if (pkg.find(s.name) != &s) __builtin_trap();
  }
  uci::ArgReader reader(lines_of(text));
  std::string arg;
  uci::ParseError err;
  for (int i = 0; i < 10000 && !reader.at_end(); i++)
    if (!reader.next(i % 3 == 0, arg, err)) break;
  return 0;
}
