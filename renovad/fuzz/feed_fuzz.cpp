// The texts renovad reads from outside: the feed file, request fields and
// the package lists opkg prints.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feed.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    log_set_level(LOG_LEVEL_EMERG);
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string a, b;
  renovad::feed_parse(text, a, b);
  renovad::feed_path_url(text, a);
  renovad::feed_list_name(text, a);
  renovad::feed_url_valid(text);
  renovad::version_valid(text);
  renovad::packages_index_valid(text);
  renovad::download_url_valid(text);
  renovad::last_component(text);
  renovad::directory_part(text);
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    renovad::split_package_line(text.substr(start, lf - start));
    start = lf + 1;
  }
  return 0;
}
