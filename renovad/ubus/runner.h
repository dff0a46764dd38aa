// The command runner of the objects renovad.system and renovad.opkg: starts
// a program with its three standard streams on pipes, collects its output,
// kills it after 30 s and answers the deferred bus request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus.h"
#include "loop.h"

namespace renovad {

inline constexpr int64_t kRunnerTimeoutMs = 30000;
// Output kept per stream: 64 buffers of 4096 bytes; more is logged and dropped.
inline constexpr size_t kRunnerOutputMax = 64 * 4096;

struct Job;

// Given the buffered standard output (final: the program has ended and this
// is the rest without a line end); returns the bytes it used (0: wait for more).
using LineReader = std::function<size_t(Job &, std::string_view text, bool final)>;
// Completes the reply of a program that ended; returns the status of the call.
using Finisher = std::function<int(Job &, bus::Blob &reply)>;

struct Job {
  bus::Context *ctx = nullptr;
  bus::Request req;
  std::vector<std::string> argv;
  loop::Process proc;
  loop::Stream out, err;
  loop::Timeout timer;
  std::string out_text, err_text;
  bool out_cut = false, err_cut = false;
  bool exited = false, done = false;
  int wait_status = 0;
  LineReader reader;
  Finisher finisher;
  // Package lists: the window asked for, the lines seen and the rows taken.
  int32_t limit = 100, offset = 0, total = 0, taken = 0;
  bus::Blob rows;
};

// Starts argv with the optional hooks and defers req. 0 when the job runs
// (the reply follows), else the status to answer at once: 4 program not
// found, a system error's status when pipes or the child cannot be made.
int run_command(bus::Context &ctx, bus::Request &req, const std::vector<std::string> &argv,
                LineReader reader = {}, Finisher finisher = {},
                const std::function<void(Job &)> &setup = {});

// Exit status of a child as the reply's `code`: the exit code, or 128 plus
// the signal that ended it.
int exit_code_of(int wait_status);

// Kills the runner's children running `program` (base name), e.g. "opkg".
void runner_kill_program(const std::string &program);

// Running jobs (for tests of the limits).
size_t runner_jobs();

}  // namespace renovad
