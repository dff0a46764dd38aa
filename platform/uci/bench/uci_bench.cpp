// Time to load a 2000-option package, change 1000 options, save and commit;
// then the run-time pattern: one change and one save at a time while the
// delta grows to the commit size (about 100000 bytes); then a large package
// (40000 sections, about 5 MB) through the store and through the uci tool:
// show, set and commit; and the peak memory of the tool's commit of the large
// package with a few saved changes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "uci.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Runs the uci tool with STATION_ROOT=root, its output to /dev/null; the
// time it took, or a negative figure when it failed. peak_kb: the most
// memory the tool held (its maximum resident set; at least what this process
// held when it forked, so measure while this process is small).
double tool_ms(const std::string &root, const std::vector<std::string> &args, long *peak_kb = nullptr) {
#ifdef UCI_TOOL
  auto t = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("STATION_ROOT", root.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char *> argv{const_cast<char *>(UCI_TOOL)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(UCI_TOOL, argv.data());
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  wait4(pid, &st, 0, &ru);
  double ms = ms_since(t);
  if (peak_kb) *peak_kb = ru.ru_maxrss;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
#else
  (void)root;
  (void)args;
  (void)peak_kb;
  return -1;
#endif
}

// 40000 sections, one in four anonymous, four options and a list each.
void write_large(const std::string &path) {
  std::ofstream f(path);
  for (int s = 0; s < 40000; s++) {
    if (s % 4 == 3)
      f << "config meter\n";
    else
      f << "config connector 'c" << s << "'\n";
    f << "\toption name 'connector number " << s << "'\n";
    f << "\toption power '" << s * 7 % 22000 << "'\n";
    f << "\toption phases '3'\n";
    f << "\toption enabled 'on'\n";
    f << "\tlist tag 'tag-" << s << "'\n\n";
  }
}

// The tool's commit of the large package with a few saved changes: time and
// peak memory. Run first, while this process is small.
int commit_memory(const std::string &root) {
  std::filesystem::create_directories(root + "/etc/config");
  std::filesystem::create_directories(root + "/tmp/.uci");
  write_large(root + "/etc/config/large");
  std::ofstream(root + "/tmp/.uci/large") << "large.c4.power='1'\n+large.new='meter'\nlarge.new.name='n'\n"
                                          << "|large.c8.tag='more'\n-large.c12\n";
  long peak = 0;
  double ms = tool_ms(root, {"commit", "large"}, &peak);
  if (ms < 0) return 1;
  printf("tool commit of the 40000-section package: %8.3f ms, peak memory %ld kB\n", ms, peak);
  return 0;
}

int large_package(const std::string &root) {
  std::string conf = root + "/etc/config/large";
  write_large(conf);
  printf("40000-section package, %ju bytes\n", uintmax_t(std::filesystem::file_size(conf)));
  auto ctx = std::make_unique<uci::Context>();
  ctx->confdir = root + "/etc/config";
  ctx->savedir = root + "/tmp/.uci";
  auto t = std::chrono::steady_clock::now();
  if (uci::load(*ctx, "large") != uci::OK) return 1;
  printf("store load      %8.3f ms\n", ms_since(t));
  t = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) {
    uci::Ptr p;
    std::string e = "large.c" + std::to_string(i * 37 % 40000 / 4 * 4) + ".power=" + std::to_string(i);
    if (uci::lookup(*ctx, e, p) != uci::OK || uci::set(*ctx, p) != uci::OK) return 1;
  }
  printf("store set 1000  %8.3f ms\n", ms_since(t));
  t = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++) {
    uci::Ptr p;
    std::string sec = "large.c" + std::to_string(i * 4 + 1);
    if (uci::lookup(*ctx, sec, p) != uci::OK || uci::remove(*ctx, p) != uci::OK) return 1;
    if (uci::lookup(*ctx, "large.c" + std::to_string(i * 4 + 2) + "=0", p) != uci::OK ||
        uci::reorder(*ctx, p) != uci::OK)
      return 1;
  }
  printf("store delete and move 1000 sections %8.3f ms\n", ms_since(t));
  t = std::chrono::steady_clock::now();
  if (uci::save(*ctx, "large") != uci::OK) return 1;
  printf("store save      %8.3f ms\n", ms_since(t));
  t = std::chrono::steady_clock::now();
  if (uci::commit(*ctx, "large") != uci::OK) return 1;
  printf("store commit    %8.3f ms\n", ms_since(t));
  printf("tool show       %8.3f ms\n", tool_ms(root, {"show", "large"}));
  printf("tool -X show    %8.3f ms\n", tool_ms(root, {"-X", "show", "large"}));
  printf("tool get        %8.3f ms\n", tool_ms(root, {"get", "large.@meter[-1].name"}));
  printf("tool set        %8.3f ms\n", tool_ms(root, {"set", "large.c4.power=1"}));
  printf("tool add        %8.3f ms\n", tool_ms(root, {"add", "large", "meter"}));
  printf("tool commit     %8.3f ms\n", tool_ms(root, {"commit", "large"}));
  return 0;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/uci_bench.XXXXXX";
  std::string root = mkdtemp(tmpl);
  if (commit_memory(root + "/memory") != 0) return 1;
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
  int r = large_package(root);
  std::filesystem::remove_all(root);
  return r;
}
