// Stand-in for libFuzzer when the build is not instrumented for it: feeds
// the harness pseudo-random inputs (fixed seed, so a failure repeats), and
// first the files named on the command line.
//   <harness> [-runs=N] [file...]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
  long runs = 20000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(file.data(), file.size());
  }
  std::mt19937 rng(1);
  std::vector<uint8_t> buf;
  for (long r = 0; r < runs; ++r) {
    // Mostly short inputs, where the parsers' length checks matter.
    size_t len = rng() % 4 == 0 ? rng() % 300 : rng() % 24;
    buf.resize(len);
    for (uint8_t &b : buf) b = static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  return 0;
}
