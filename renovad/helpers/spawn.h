// Children of the update daemon: started from an argument vector (no shell)
// in a process group of their own, so that a kill reaches what they started.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

namespace renovad {

// The program a name runs: the name itself when it holds a '/' and is a
// regular file, else the first regular file <dir>/<name> along PATH (unset:
// "/bin:/usr/bin:/sbin:/usr/sbin"); candidates longer than 4095 characters
// are skipped. "" when there is none.
std::string find_program(const std::string &name);

// Standard input, output and error of a child: an fd to connect, or -1 for
// /dev/null (input) and the daemon's own (output, error).
struct SpawnIo {
  int in = -1;
  int out = -1;
  int err = -1;
  // The largest file the child (and what it starts) may write, 0 for no
  // bound: a write past it fails (EFBIG), so a download cannot fill the disk
  // whatever length its server announces.
  uint64_t max_file_bytes = 0;
};

// Forks and executes program (an empty one, or one that cannot be executed,
// makes the child exit with status 1). The child's signal mask and
// dispositions are reset and it keeps no other fd. Returns the pid, or -1
// with errno set.
pid_t spawn(const std::string &program, const std::vector<std::string> &argv, const SpawnIo &io = {});

// SIGKILL to the child's process group.
void kill_group(pid_t pid);

}  // namespace renovad

namespace loop {
struct Process;
}

namespace renovad {

// Starts a watched child (spawn, then loop::process_add); cb gets the wait
// status. 0, or -1 after logging "fork error %d".
int start_child(loop::Process &p, const std::vector<std::string> &argv, const SpawnIo &io = {});
// Kills a running watched child's group, forgets it (no callback) and reaps
// it in the background.
void abandon_child(loop::Process &p);
// Runs a program and waits for it, at most timeout_ms (then it is killed).
// The wait status, or -1 when it could not start.
int run_wait(const std::vector<std::string> &argv, int timeout_ms);

}  // namespace renovad
