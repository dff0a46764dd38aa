// "file": runs a program for a caller on the bus ("exec") and answers its
// exit code and standard output. Only programs under the root prefix run:
// a bare command name is looked up in the root's bin and sbin folders, an
// absolute path is taken below the root, and the resolved file (symbolic
// links followed) must still lie below the root. The program starts from an
// argument vector, never through a shell.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "root.h"
#include "services.h"

namespace services {
namespace {

constexpr int kExecTimeoutMs = 30000;
constexpr size_t kMaxOutput = 64 * 1024;

enum { COMMAND, PARAMS };
constexpr bus::Policy kPolicy[] = {{"command", bus::STRING}, {"params", bus::ARRAY}};

std::string real(const std::string &path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool below(const std::string &path, const std::string &dir) {
  if (dir == "/") return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

bool executable(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program a command names, or a bus status when there is none to run.
int resolve(std::string_view command, std::string &out) {
  if (command.empty() || command.find('\0') != std::string_view::npos) return bus::STATUS_INVALID_ARGUMENT;
  std::vector<std::string> candidates;
  if (command.find('/') == std::string_view::npos) {
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
      candidates.push_back(station::path(std::string(dir) + std::string(command)));
  } else if (command[0] == '/') {
    candidates.push_back(station::path(command));
  } else {
    return bus::STATUS_INVALID_ARGUMENT;  // relative to what?
  }
  const std::string root = real(station::root());
  for (const std::string &c : candidates) {
    if (!executable(c)) continue;
    std::string r = real(c);
    if (root.empty() || !below(r, root)) {
      LOGWARN("file exec: %s lies outside the station root: refused", c.c_str());
      return bus::STATUS_PERMISSION_DENIED;
    }
    out = r;
    return bus::STATUS_OK;
  }
  return bus::STATUS_NOT_FOUND;
}

struct Job {
  bus::Request req;
  loop::Process proc;
  bool done = false;
};
std::list<std::unique_ptr<Job>> jobs;
loop::Timeout sweeper;
bus::Context *bus_ctx = nullptr;

int exec(bus::Context &ctx, bus::Request &req, const std::string &, const bus::Blob &msg) {
  if (wrong_types(msg, kPolicy)) return bus::STATUS_INVALID_ARGUMENT;
  auto a = bus::parse(msg, kPolicy);
  if (!a[COMMAND]) return bus::STATUS_INVALID_ARGUMENT;
  std::vector<std::string> argv(1);
  if (a[PARAMS]) {
    for (const bus::Attr &p : a[PARAMS]->children()) {
      if (p.type != bus::STRING || p.str().find('\0') != std::string_view::npos)
        return bus::STATUS_INVALID_ARGUMENT;
      argv.emplace_back(p.str());
    }
  }
  int st = resolve(a[COMMAND]->str(), argv[0]);
  if (st != bus::STATUS_OK) return st;
  auto job = std::make_unique<Job>();
  Job *j = job.get();
  j->req = req;
  j->proc.cb = [j](loop::Process &p, int status) {
    bus::Blob reply;
    reply.add_int("code", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    reply.add_string("stdout", p.output.size() > kMaxOutput ? p.output.substr(0, kMaxOutput) : p.output);
    bus_ctx->reply(j->req, reply);
    bus_ctx->complete(j->req, p.timed_out ? bus::STATUS_TIMEOUT : bus::STATUS_OK);
    j->done = true;
    if (!sweeper.pending()) sweeper.set_real(0);
  };
  loop::ProcessOptions opt;
  opt.argv = argv;
  opt.timeout_ms = kExecTimeoutMs;
  opt.capture_stdout = true;
  if (loop::process_start(j->proc, opt) != 0) {
    LOGERR("file exec: cannot start %s", argv[0].c_str());
    return bus::STATUS_UNKNOWN_ERROR;
  }
  LOGINFO("file exec: %s (pid %d)", argv[0].c_str(), static_cast<int>(j->proc.pid));
  ctx.defer(req);
  jobs.push_back(std::move(job));
  return bus::STATUS_OK;
}

bus::Object file_object{.name = "file",
                        .type = "file",
                        .methods = {{"exec", {kPolicy[COMMAND], kPolicy[PARAMS]}, checked("file", exec)}},
                        .on_subscribe = {}};

}  // namespace

int file_init(bus::Context &ctx) {
  bus_ctx = &ctx;
  sweeper.cb = [](loop::Timeout &) { jobs.remove_if([](const auto &j) { return j->done; }); };
  return ctx.add_object(file_object);
}

}  // namespace services
