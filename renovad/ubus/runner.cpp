#include "runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <list>

#include "feed.h"
#include "log.h"
#include "spawn.h"

namespace renovad {

namespace {

std::list<std::unique_ptr<Job>> g_jobs;

void free_job(Job *job) {
  for (auto it = g_jobs.begin(); it != g_jobs.end(); ++it)
    if (it->get() == job) {
      g_jobs.erase(it);
      return;
    }
}

// Keeps text up to the per-stream limit; the rest is logged once and dropped.
void keep(Job &job, std::string &into, bool &cut, std::string_view data, const char *which) {
  size_t room = kRunnerOutputMax - std::min(kRunnerOutputMax, into.size());
  if (data.size() > room) {
    if (!cut) LOGWARN("%s: %s beyond %zu bytes dropped", job.argv[0].c_str(), which, kRunnerOutputMax);
    cut = true;
    data = data.substr(0, room);
  }
  into.append(data);
}

void feed_reader(Job &job, bool final) {
  std::string &buf = job.out.rbuf;
  if (!job.reader) {
    keep(job, job.out_text, job.out_cut, buf, "stdout");
    job.out.consume(buf.size());
    return;
  }
  for (;;) {
    size_t used = job.reader(job, buf, false);
    if (used == 0) break;
    job.out.consume(std::min(used, buf.size()));
  }
  if (final && !buf.empty()) {
    job.reader(job, buf, true);
    job.out.consume(buf.size());
  }
  // A reader that keeps waiting must not hold more than the limit.
  if (buf.size() > kRunnerOutputMax) {
    if (!job.out_cut) LOGWARN("%s: line beyond %zu bytes dropped", job.argv[0].c_str(), kRunnerOutputMax);
    job.out_cut = true;
    job.out.consume(buf.size());
  }
}

void finish(Job &job) {
  if (!job.exited || !job.out.eof || !job.err.eof) return;
  job.timer.cancel();
  if (!job.done) {
    job.done = true;
    int status = 0;
    bus::Blob reply;
    if (job.finisher) {
      status = job.finisher(job, reply);
    } else {
      reply.add_int("code", exit_code_of(job.wait_status));
      reply.add_string("stdout", job.out_text);
      reply.add_string("stderr", job.err_text);
    }
    if (status == 0) job.ctx->reply(job.req, reply);
    job.ctx->complete(job.req, status);
  }
  free_job(&job);
}

void on_stream(Job &job, loop::Stream &s, bool is_out) {
  if (is_out) {
    feed_reader(job, s.eof);
  } else {
    keep(job, job.err_text, job.err_cut, s.rbuf, "stderr");
    s.consume(s.rbuf.size());
  }
  if (s.eof) {
    s.close();
    s.eof = true;
    finish(job);
  }
}

}  // namespace

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

int run_command(bus::Context &ctx, bus::Request &req, const std::vector<std::string> &argv, LineReader reader,
                Finisher finisher, const std::function<void(Job &)> &setup) {
  if (argv.empty()) return 2;
  std::string program = find_program(argv[0]);
  if (program.empty()) {
    LOGERR("%s: not found", argv[0].c_str());
    return 4;
  }
  auto job = std::make_unique<Job>();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
  };
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return errno_status(e);
  }
  pid_t pid = spawn(program, argv, SpawnIo{in[0], out[1], err[1]});
  if (pid < 0) {
    int e = errno;
    close_all();
    return errno_status(e);
  }
  // The child has its ends; the program reads end of file on its input.
  close(in[0]);
  close(in[1]);
  close(out[1]);
  close(err[1]);
  Job *j = job.get();
  j->ctx = &ctx;
  j->req = req;
  j->argv = argv;
  j->reader = std::move(reader);
  j->finisher = std::move(finisher);
  if (setup) setup(*j);
  j->out.on_read = [j](loop::Stream &s, size_t) { on_stream(*j, s, true); };
  j->out.on_state = [j](loop::Stream &s) {
    s.eof = true;
    on_stream(*j, s, true);
  };
  j->err.on_read = [j](loop::Stream &s, size_t) { on_stream(*j, s, false); };
  j->err.on_state = [j](loop::Stream &s) {
    s.eof = true;
    on_stream(*j, s, false);
  };
  j->out.init_fd(out[0]);
  j->err.init_fd(err[0]);
  j->proc.cb = [j](loop::Process &, int status) {
    j->exited = true;
    j->wait_status = status;
    finish(*j);
  };
  j->proc.pid = pid;
  loop::process_add(j->proc);
  j->timer.cb = [j](loop::Timeout &) {
    LOGERR("%s: no end after %lld ms, killed", j->argv[0].c_str(), static_cast<long long>(kRunnerTimeoutMs));
    kill_group(j->proc.pid);
    if (!j->done) {
      j->done = true;
      j->ctx->complete(j->req, 7);
    }
  };
  j->timer.set(kRunnerTimeoutMs);
  ctx.defer(req);
  g_jobs.push_back(std::move(job));
  return 0;
}

void runner_kill_program(const std::string &program) {
  for (auto &j : g_jobs)
    if (!j->exited && last_component(j->argv[0]) == program) kill_group(j->proc.pid);
}

size_t runner_jobs() { return g_jobs.size(); }

}  // namespace renovad
