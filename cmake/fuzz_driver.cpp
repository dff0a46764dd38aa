// Runs a libFuzzer harness without libFuzzer (compilers that lack it): every
// seed file given, then a bounded number of inputs mutated from them with a
// fixed pseudo-random sequence, so a run is the same every time.
//   <harness> [-runs=N] [seed file or directory...]
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

uint64_t state = 0x9e3779b97f4a7c15ull;
uint64_t next() {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

void add_seed(const std::string &path, std::vector<std::string> &seeds) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    DIR *d = opendir(path.c_str());
    if (!d) return;
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') add_seed(path + "/" + e->d_name, seeds);
    closedir(d);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run(const std::string &s) {
  // a copy of exactly the input's size, so reads past it are caught
  std::vector<uint8_t> buf(s.begin(), s.end());
  LLVMFuzzerTestOneInput(buf.data(), buf.size());
}

std::string mutate(std::string s, const std::vector<std::string> &seeds) {
  int steps = 1 + static_cast<int>(next() % 4);
  for (int i = 0; i < steps; i++) {
    size_t pos = s.empty() ? 0 : next() % (s.size() + 1);
    switch (next() % 6) {
      case 0:  // flip a bit
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(s[pos % s.size()] ^ (1 << (next() % 8)));
        break;
      case 1:  // a random byte
        s.insert(pos, 1, static_cast<char>(next()));
        break;
      case 2:  // cut
        if (!s.empty()) s.erase(pos % s.size(), 1 + next() % 8);
        break;
      case 3:  // an interesting byte
        if (!s.empty()) {
          static const char bytes[] = {0, 1, 2, 3, 7, 8, 9, 0x7f, '\xff', '"', '{', '}', '[', ']', ',', ':', '\\'};
          s[pos % s.size()] = bytes[next() % sizeof bytes];
        }
        break;
      case 4:  // splice another seed in
        if (!seeds.empty()) {
          const std::string &o = seeds[next() % seeds.size()];
          if (!o.empty()) s.insert(pos, o.substr(next() % o.size(), 1 + next() % 16));
        }
        break;
      default:  // repeat a piece
        if (!s.empty()) {
          size_t from = next() % s.size();
          s.insert(pos, s.substr(from, 1 + next() % 8));
        }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  long runs = 10000;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "-runs=", 6) == 0) runs = std::atol(argv[i] + 6);
    else if (argv[i][0] != '-') add_seed(argv[i], seeds);
  }
  if (seeds.empty()) seeds.emplace_back();
  for (const std::string &s : seeds) run(s);
  for (long n = 0; n < runs; n++) run(mutate(seeds[next() % seeds.size()], seeds));
  std::printf("%ld inputs from %zu seeds\n", runs + static_cast<long>(seeds.size()), seeds.size());
  return 0;
}
