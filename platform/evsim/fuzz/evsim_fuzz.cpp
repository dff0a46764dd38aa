// Outside input of evsim and the device layer: a layout file (text that
// begins with "{"), or control lines (and the sysfs numbers they hold).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "command.h"
#include "devices.h"
#include "layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  if (!in.empty() && in.front() == '{') {
    evsim::Layout l;
    std::string err;
    evsim::parse_layout(in, l, err);
    return 0;
  }
  static const std::vector<std::string> outlets = {"left", "right"};
  size_t b = 0;
  while (b <= in.size()) {
    size_t e = in.find('\n', b);
    if (e == std::string_view::npos) e = in.size();
    std::string_view line = in.substr(b, e - b);
    evsim::Command c;
    std::string err;
    evsim::parse_command(line, outlets, c, err);
    double v;
    devices::parse_number(line, v);
    devices::safe_name(line);
    b = e + 1;
  }
  return 0;
}
