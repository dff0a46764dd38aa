// The event loop of every daemon: timeouts, fd watches, child processes,
// a run queue, buffered streams and sockets, all driven from one thread.
//
// One loop per process, built on libuv so that libwebsockets, libcurl multi
// and libmosquitto can attach to the same uv_loop_t (loop::uv()).
// Records (Timeout, Fd, Process, Task, Stream) are owned by the caller and
// must stay alive while armed; destroying an armed record disarms it.
// Callbacks run on the loop thread only. A callback may re-arm, replace,
// remove or destroy its own record and any other one.
#pragma once

#include <sys/types.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace loop {

// ---- the loop itself ----

// Creates the loop (idempotent; an fd watch, process or stream creates it
// on first use, timeouts armed before wait for it).
// SIGINT and SIGTERM end loop::run() only where the signal still has its
// default handler; SIGPIPE is ignored unless the program handles it.
int init();
// Runs until end() is called or a SIGINT/SIGTERM arrives. Returns 0, or -1
// without init() or when called from inside a callback.
int run();
// Makes run() return after the current callback.
void end();
// True once end() was called or a terminating signal arrived.
bool cancelled();
// True once SIGINT or SIGTERM arrived (taken by the loop, see init()), at
// once, also while a callback is still running: code that may block for a
// while (a chain of exchanges with a peer) gives up when it turns true, so
// that the process ends promptly.
bool stop_signalled();
// A function run inside that signal's handler, before the loop is woken:
// only async-signal-safe work (setting a flag or a field, shutting a
// socket), so that a blocking call returns sooner. nullptr: none.
void on_stop_signal(void (*hook)());
// Closes every handle and frees the loop; init() may be called again.
// Pending timeouts, fd watches and processes are dropped without callbacks.
// Libraries attached to uv() must be shut down before.
void done();
// The libuv loop, for libraries that attach to it.
uv_loop_t *uv();

// ---- timeouts ----

struct Timeout {
  std::function<void(Timeout &)> cb;

  Timeout() = default;
  explicit Timeout(std::function<void(Timeout &)> f) : cb(std::move(f)) {}
  Timeout(const Timeout &) = delete;
  Timeout &operator=(const Timeout &) = delete;
  ~Timeout();

  // Arms the timeout for ms milliseconds (0 to 2^31-1; a negative value is
  // due at once, a larger one returns -1); re-arming a pending one restarts
  // it. The callback may re-arm its own timeout. Timeouts due at the same
  // millisecond fire in the order they were armed.
  int set(int64_t ms);
  // As set(), but never shortened by STATION_TIME_SCALE: for time-outs of
  // input and output (bus calls, replies of other processes).
  int set_real(int64_t ms);
  // Disarms it. Returns 0, or -1 when it was not pending.
  int cancel();
  bool pending() const;
  // Milliseconds left (in the units it was armed with), or -1 when not
  // pending.
  int64_t remaining() const;

  // internal
  bool pending_ = false;
  uint64_t deadline_ = 0;
  uint64_t seq_ = 0;
  bool scaled_ = false;
  bool *gone_ = nullptr;  // set when destroyed inside its own callback
};

// For tests only: STATION_TIME_SCALE=n (a whole number from 1 to 1000000)
// makes Timeout::set() run n times faster in this process, so timers of
// minutes can be tested in seconds. Unset or invalid, it is 1.
unsigned time_scale();

// ---- fd watches ----

enum : unsigned {
  READ = 1,
  WRITE = 2,
  EDGE = 4,      // report a readiness once until the fd is drained
  BLOCKING = 8,  // leave the fd in blocking mode
};

// A callback may block in poll() on its own fd (a synchronous request).
// A BLOCKING watch drained that way is not reported afterwards; a
// non-blocking one may be, and its read() then fails with EAGAIN. Such a
// poll() can return EINTR when a child process exits.
struct Fd {
  int fd = -1;
  // events: READ and/or WRITE as they are ready. eof and error are set
  // before the call when the peer hung up or the fd failed; the watch stays
  // (and keeps reporting them) until remove().
  std::function<void(Fd &, unsigned events)> cb;
  bool eof = false;
  bool error = false;

  Fd() = default;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd();

  // Starts or changes the watch (READ, WRITE, EDGE, BLOCKING). The fd is made
  // non-blocking unless BLOCKING is given.
  int add(unsigned flags);
  // Stops the watch; the fd itself stays open.
  int remove();
  bool registered() const { return impl_ != nullptr; }

  // internal
  void *impl_ = nullptr;
  unsigned flags_ = 0;
  bool *gone_ = nullptr;
};

// ---- child processes ----

struct Process {
  // Called once with the raw wait status (WIFEXITED/WEXITSTATUS, WIFSIGNALED).
  std::function<void(Process &, int status)> cb;
  pid_t pid = 0;
  // Standard output of the child when it was captured.
  std::string output;
  // True when the optional time-out killed the child.
  bool timed_out = false;

  Process() = default;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process();

  // internal
  void *impl_ = nullptr;
  bool *gone_ = nullptr;
};

struct ProcessOptions {
  // The program and its arguments; argv[0] is looked up on PATH.
  std::vector<std::string> argv{};
  // Runs argv[0] as a /bin/sh -c command line instead (further entries are
  // its $1, $2, ...); only for commands that are fixed texts of the program,
  // never built from outside input.
  bool shell = false;
  // Kills the child with SIGKILL after this many ms (0: never).
  int64_t timeout_ms = 0;
  // Collects the child's standard output into Process::output.
  bool capture_stdout = false;
  // Extra environment entries "NAME=value".
  std::vector<std::string> env{};
};

// Starts a child. Returns 0 and sets p.pid, or -1 when it could not start.
int process_start(Process &p, const ProcessOptions &opt);
// Watches a child that the caller forked itself.
int process_add(Process &p);
// Forgets a child without killing it (no callback).
int process_delete(Process &p);

// ---- run queue ----

struct RunQueue;

struct Task {
  // Starts the task; it stays running until task_complete().
  std::function<void(RunQueue &, Task &)> run;
  // Called when a running task is cancelled (type: the signal passed to kill).
  std::function<void(RunQueue &, Task &, int type)> cancel;
  // Called by RunQueue::kill() for a running task, which then ends at once.
  std::function<void(RunQueue &, Task &)> kill;
  // Called once when the task ends, whatever the reason.
  std::function<void(RunQueue &, Task &)> complete;

  Task() = default;
  Task(const Task &) = delete;
  Task &operator=(const Task &) = delete;
  ~Task();

  // internal
  RunQueue *queue_ = nullptr;
  bool queued_ = false;
  bool running_ = false;
};

struct RunQueue {
  // At most this many tasks run at once (0: no limit).
  int max_running = 1;

  RunQueue() = default;
  RunQueue(const RunQueue &) = delete;
  RunQueue &operator=(const RunQueue &) = delete;
  ~RunQueue();

  // Queues a task; it starts from the loop once a slot is free. Returns 0,
  // or -1 when the task is already in a queue.
  int add(Task &t, bool front = false);
  // Ends a task: dequeues a pending one (complete is called), or calls the
  // cancel callback of a running one, which then calls task_complete()
  // (without a cancel callback it completes at once).
  int cancel(Task &t, int type = 0);
  // Marks a running task as finished; the next pending task may start.
  void task_complete(Task &t);
  int running() const { return running_; }
  int pending() const { return static_cast<int>(pending_.size()); }
  // Ends everything now: pending tasks complete, running ones get their
  // kill callback and complete.
  void kill();

  // internal
  std::vector<Task *> pending_;
  std::vector<Task *> active_;
  int running_ = 0;
  bool scheduled_ = false;
  Timeout kick_;
};

// ---- buffered streams ----

struct Stream {
  // Reading pauses while rbuf holds this much (until consume()).
  static constexpr size_t kReadLimit = 1u << 20;
  // on_write is called once pending output drained to this or less.
  static constexpr size_t kLowWater = 4096;

  // New bytes read from the fd (appended to rbuf; consume() what is used).
  std::function<void(Stream &, size_t new_bytes)> on_read;
  // Pending output drained below the low-water mark (bytes left).
  std::function<void(Stream &, size_t pending)> on_write;
  // End of file or error; the stream stays open until close().
  std::function<void(Stream &)> on_state;

  std::string rbuf;
  bool eof = false;
  bool write_error = false;

  Stream() = default;
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  ~Stream();

  // Takes ownership of fd (closed by close()).
  int init_fd(int fd);
  // Queues bytes; returns the number accepted (all of them) or -1 after an
  // error or close.
  ssize_t write(const void *data, size_t len);
  ssize_t write(const std::string &s) { return write(s.data(), s.size()); }
  // Drops the first n bytes of rbuf.
  void consume(size_t n);
  // Bytes queued but not yet written.
  size_t pending() const;
  // Stops reading (true) or resumes it (false).
  void set_read_blocked(bool blocked);
  void close();
  int fd() const { return fd_; }

  // internal
  int fd_ = -1;
  Fd watch_;
  std::string wbuf_;
  bool read_blocked_ = false;
  bool state_due_ = false;   // on_state owed after a failed write()
  bool *gone_ = nullptr;     // set when the stream is destroyed in a callback
  void update_watch();
  void handle(unsigned events);
  bool flush();
};

// ---- sockets ----

enum : unsigned {
  SOCK_TCP = 0,
  SOCK_UDP = 1,
  SOCK_UNIX = 2,
  SOCK_SERVER = 0x100,
  SOCK_NOCLOEXEC = 0x200,
  SOCK_NONBLOCK = 0x400,
  SOCK_IPV4ONLY = 0x1000,
  SOCK_IPV6ONLY = 0x2000,
};

// Opens a socket: UNIX (host is the path, service unused) or TCP/UDP
// (host and service by getaddrinfo). With SOCK_SERVER it binds and listens
// (a stale UNIX socket file is replaced; one where a server still answers
// is left alone, errno EADDRINUSE); otherwise it connects (a non-blocking
// connect may still be in progress). Returns the fd or -1.
int usock(unsigned type, const std::string &host, const std::string &service);
// True when a server answers on the UNIX socket at path.
bool unix_socket_answers(const std::string &path, bool datagram = false);

}  // namespace loop
