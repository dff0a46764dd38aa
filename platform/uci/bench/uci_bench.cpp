// Time to load a 2000-option package, change 1000 options, save and commit;
// then the run-time pattern: one change and one save at a time while the
// delta grows to the commit size (about 100000 bytes).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "uci.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/uci_bench.XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/etc/config");
  {
    std::ofstream f(root + "/etc/config/big");
    for (int s = 0; s < 20; s++) {
      f << "config connector 'c" << s << "'\n";
      for (int o = 0; o < 100; o++) f << "\toption opt" << o << " 'value " << s * 100 + o << "'\n";
      f << "\n";
    }
  }
  const int rounds = 20;
  double load = 0, change = 0, save = 0, commit = 0;
  for (int r = 0; r < rounds; r++) {
    auto ctx = std::make_unique<uci::Context>();
    ctx->confdir = root + "/etc/config";
    ctx->savedir = root + "/tmp/.uci";
    auto t = std::chrono::steady_clock::now();
    if (uci::load(*ctx, "big") != uci::OK) return 1;
    load += ms_since(t);
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; i++) {
      uci::Ptr p;
      std::string e = "big.c" + std::to_string(i % 20) + ".opt" + std::to_string(i / 20) +
                      "=changed " + std::to_string(r * 1000 + i);
      if (uci::lookup(*ctx, e, p) != uci::OK || uci::set(*ctx, p) != uci::OK) return 1;
    }
    change += ms_since(t);
    t = std::chrono::steady_clock::now();
    if (uci::save(*ctx, "big") != uci::OK) return 1;
    save += ms_since(t);
    t = std::chrono::steady_clock::now();
    if (uci::commit(*ctx, "big") != uci::OK) return 1;
    commit += ms_since(t);
  }
  // One save per change until the delta passes 100000 bytes.
  {
    auto ctx = std::make_unique<uci::Context>();
    ctx->confdir = root + "/etc/config";
    ctx->savedir = root + "/tmp/.uci";
    if (uci::load(*ctx, "big") != uci::OK) return 1;
    int saves = 0;
    auto t = std::chrono::steady_clock::now();
    for (;; saves++) {
      uci::Ptr p;
      std::string e = "big.c" + std::to_string(saves % 20) + ".opt" + std::to_string(saves % 100) +
                      "=measured " + std::to_string(saves);
      if (uci::lookup(*ctx, e, p) != uci::OK || uci::set(*ctx, p) != uci::OK) return 1;
      if (uci::save(*ctx, "big") != uci::OK) return 1;
      if (std::filesystem::file_size(root + "/tmp/.uci/big") > 100000) break;
    }
    double total = ms_since(t);
    printf("%d single saves to a 100000-byte delta: %8.3f ms (%.1f us a save)\n", saves + 1, total,
           1000.0 * total / (saves + 1));
    if (uci::commit(*ctx, "big") != uci::OK) return 1;
  }
  printf("2000-option package, mean of %d rounds\n", rounds);
  printf("load            %8.3f ms\n", load / rounds);
  printf("change 1000     %8.3f ms\n", change / rounds);
  printf("save            %8.3f ms\n", save / rounds);
  printf("commit          %8.3f ms\n", commit / rounds);
  std::filesystem::remove_all(root);
  return 0;
}
