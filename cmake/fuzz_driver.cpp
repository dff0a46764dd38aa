// Stand-in for libFuzzer where it is not built (gcc, or STATION_FUZZ off):
// runs the harness on every seed file, then on a fixed number of
// pseudo-random mutations of them (flips, inserts, deletes, splices,
// repeated and boundary bytes). Deterministic, so a failure repeats.
//
//   <harness> <runs> [seed folder or file ...]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void run(const std::string &in) {
  // A copy of exactly the input's size, so ASan sees any read past it.
  std::vector<uint8_t> buf(in.begin(), in.end());
  LLVMFuzzerTestOneInput(buf.empty() ? nullptr : buf.data(), buf.size());
}

std::string read_file(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string mutate(const std::vector<std::string> &seeds, std::mt19937 &rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::string s = seeds.empty() ? std::string() : seeds[pick(seeds.size())];
  static const char special[] = {0, '\n', '"', '{', '}', '[', ']', ':', ',', '-', '9', ' ', '\\', '\xff', '.'};
  int edits = 1 + static_cast<int>(pick(8));
  for (int e = 0; e < edits; e++) {
    switch (pick(7)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:
        s.insert(pick(s.size() + 1), 1, special[pick(sizeof special)]);
        break;
      case 2:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(16));
        break;
      case 3:
        if (!seeds.empty()) {
          const std::string &o = seeds[pick(seeds.size())];
          size_t from = pick(o.size() + 1);
          s.insert(pick(s.size() + 1), o.substr(from, pick(64)));
        }
        break;
      case 4:
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.insert(at, std::string(1 + pick(200), s[at]));
        }
        break;
      case 5:
        if (!s.empty()) s.resize(pick(s.size() + 1));
        break;
      default:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
    }
  }
  if (s.size() > 8192) s.resize(8192);
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  std::vector<std::string> seeds;
  for (int i = 2; i < argc; i++) {
    std::filesystem::path p = argv[i];
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto &e : std::filesystem::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto &f : files) seeds.push_back(read_file(f));
    } else {
      seeds.push_back(read_file(p));
    }
  }
  run("");
  for (const auto &s : seeds) run(s);
  std::mt19937 rng(20240601);
  for (long i = 0; i < runs; i++) run(mutate(seeds, rng));
  std::printf("%zu seeds, %ld mutated inputs: no fault\n", seeds.size(), runs);
  return 0;
}
