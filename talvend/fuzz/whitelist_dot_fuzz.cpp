// libFuzzer harness of the authorization lists' DOT loader: any bytes as a
// list file. Where the fast reader takes a file, the graph library must
// read the same list from it; a refused file must leave the list empty and
// must not spoil the next load.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log.h"
#include "whitelist.h"

namespace {

// "tag(status)[children]" in pre-order, without recursion.
std::string shape(const whitelist &l) {
  std::string out;
  if (!l.root) return out;
  std::vector<std::pair<const whitelist_entry *, size_t>> stack{{l.root.get(), 0}};
  out += "0(" + std::to_string(l.root->status) + ")";
  while (!stack.empty()) {
    auto &[e, next] = stack.back();
    if (next == e->children.size()) {
      stack.pop_back();
      out += "]";
      continue;
    }
    const whitelist_entry *c = e->children[next++].get();
    out += "[" + c->idtag + "(" + std::to_string(c->status) + "," + std::to_string(c->expiry) + ")";
    stack.emplace_back(c, 0);
  }
  return out;
}

const std::string kGood =
    "digraph x {\n graph [listversion=7];\n 0 [uid=0];\n 0 -> 0;\n"
    " A [uid=A, expirydate=\"Fri Dec 31 23:59:59 2037\", status=accepted];\n A -> 0;\n}\n";

}  // namespace

namespace {

// Once per process (libFuzzer and the plain driver alike).
int init() {
  unsetenv("STATION_LOG_OUTPUT");
  log_init(LOG_OUTPUT_STDERR, nullptr);
  log_set_level(LOG_LEVEL_EMERG);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int once = init();
  (void)once;
  std::string text(reinterpret_cast<const char *>(data), size);
  whitelist fast, lib, any;
  int rf = whitelist_from_dot(&fast, text, 1);
  int rl = whitelist_from_dot(&lib, text, 2);
  if (rf != -2 && (rf != rl || shape(fast) != shape(lib) ||
                   whitelist_list_version(&fast) != whitelist_list_version(&lib))) {
    fprintf(stderr, "fast %d v%d %s\nlibrary %d v%d %s\n", rf, whitelist_list_version(&fast),
            shape(fast).c_str(), rl, whitelist_list_version(&lib), shape(lib).c_str());
    abort();
  }
  int ra = whitelist_from_dot(&any, text, 0);
  if (ra != 0 && whitelist_count(&any) != 1) abort();
  // Whatever came before, a sound list still reads.
  whitelist after;
  if (whitelist_from_dot(&after, kGood, 2) != 0 || whitelist_count(&after) != 2) abort();
  return 0;
}
