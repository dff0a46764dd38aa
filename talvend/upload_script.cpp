#include "upload_script.h"

#include <sys/wait.h>

#include <list>

#include "log.h"
#include "loop.h"
#include "root.h"

namespace {

struct upload_job {
  loop::Process process;
  std::function<void(bool)> done;
};
std::list<upload_job> jobs;

}  // namespace

int upload_script_start(const std::vector<std::string> &args, std::function<void(bool ok)> done) {
  std::vector<std::string> argv{station::path(kUploadScript)};
  argv.insert(argv.end(), args.begin(), args.end());
  jobs.emplace_back();
  auto it = std::prev(jobs.end());
  it->done = std::move(done);
  it->process.cb = [it](loop::Process &, int status) {
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (WIFSIGNALED(status))
      LOGERR("%s killed by signal %d", kUploadScript, WTERMSIG(status));
    else if (!ok)
      LOGERR("%s ended with %d", kUploadScript, WEXITSTATUS(status));
    std::function<void(bool)> cb = std::move(it->done);
    // A process record may be freed inside its own callback.
    jobs.erase(it);
    if (cb) cb(ok);
  };
  if (loop::process_start(it->process, {.argv = argv, .shell = false, .timeout_ms = 0, .capture_stdout = false,
                                        .env = {}}) != 0) {
    LOGERR("%s cannot be started", argv[0].c_str());
    jobs.erase(it);
    return -1;
  }
  return 0;
}

int upload_script_jobs() { return static_cast<int>(jobs.size()); }
