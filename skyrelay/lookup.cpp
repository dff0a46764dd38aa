#include "lookup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "log.h"
#include "loop.h"

namespace skyrelay {

AddrList::~AddrList() {
  if (head) ::freeaddrinfo(head);
}

namespace {

// One getaddrinfo on its worker thread, which shares it with the loop; the
// worker signals its end on the eventfd the loop watches.
struct Work {
  std::string host, service;
  int efd = -1;
  int rc = EAI_SYSTEM;
  AddrList list;
  ~Work() {
    if (efd >= 0) ::close(efd);
  }
};

std::shared_ptr<Work> running;  // the look-up under way, wanted or not
loop::Fd running_watch;
struct Request {
  bool active = false;
  std::string host;
  int port = 0;
  lookup_done done;
};
Request request;
loop::Timeout fail_timer;

void start_work();

void on_work_done(loop::Fd &, unsigned) {
  uint64_t v;
  while (::read(running->efd, &v, sizeof v) < 0 && errno == EINTR) {
  }
  running_watch.remove();
  running_watch.fd = -1;
  std::shared_ptr<Work> w = std::move(running);
  running.reset();
  if (!request.active) return;
  if (w->host != request.host || w->service != std::to_string(request.port)) return start_work();
  request.active = false;
  lookup_done done = std::move(request.done);
  request.done = nullptr;
  done(w->rc, w->list);
}

void start_work() {
  // The descriptor first: a look-up that cannot start allocates nothing.
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    LOGERR("name look-up of %s cannot start: %s", request.host.c_str(), std::strerror(errno));
  } else {
    auto w = std::make_shared<Work>();
    w->host = request.host;
    w->service = std::to_string(request.port);
    w->efd = efd;
    running_watch.fd = w->efd;
    running_watch.cb = on_work_done;
    if (running_watch.add(loop::READ) == 0) {
      running = w;
      try {
        std::thread([w] {
          addrinfo hints{};
          hints.ai_family = AF_UNSPEC;
          hints.ai_socktype = SOCK_STREAM;
          w->rc = ::getaddrinfo(w->host.c_str(), w->service.c_str(), &hints, &w->list.head);
          uint64_t one = 1;
          while (::write(w->efd, &one, sizeof one) < 0 && errno == EINTR) {
          }
        }).detach();
        return;
      } catch (const std::system_error &e) {
        LOGERR("name look-up of %s cannot start: %s", request.host.c_str(), e.what());
        running_watch.remove();
        running_watch.fd = -1;
        running.reset();
      }
    }
  }
  // Reported from the loop as any other outcome.
  fail_timer.cb = [](loop::Timeout &) {
    if (!request.active) return;
    request.active = false;
    lookup_done done = std::move(request.done);
    request.done = nullptr;
    AddrList none;
    done(EAI_SYSTEM, none);
  };
  fail_timer.set_real(0);
}

}  // namespace

void lookup_start(const std::string &host, int port, lookup_done done) {
  fail_timer.cancel();  // an earlier failure to start is not this request's outcome
  request.active = true;
  request.host = host;
  request.port = port;
  request.done = std::move(done);
  if (!running) start_work();
}

void lookup_cancel() {
  fail_timer.cancel();
  request.active = false;
  request.done = nullptr;
}

}  // namespace skyrelay
