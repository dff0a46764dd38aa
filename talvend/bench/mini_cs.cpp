#include "mini_cs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string iso_now() {
  time_t t = time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &g);
  return b;
}

// The child's state: one client at a time.
struct server {
  int listen_fd = -1, client = -1, cmd = -1, res = -1;
  std::string in;        // bytes from the client
  bool upgraded = false;
  std::string message;   // a fragmented text message being joined
  long calls = 0;
  // A CALL of ours in flight.
  std::string waiting_id;
  bool want_heartbeat = false;
  bool got_result = false, got_heartbeat = false;
};

void send_text(server &s, const std::string &text) {
  std::string f;
  f += static_cast<char>(0x81);
  if (text.size() < 126) {
    f += static_cast<char>(text.size());
  } else if (text.size() < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(text.size() >> 8);
    f += static_cast<char>(text.size() & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(text.size()) >> (8 * i)) & 0xff);
  }
  f += text;
  write_all(s.client, f.data(), f.size());
}

void send_control(server &s, int opcode, const std::string &payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(payload.size());
  f += payload;
  write_all(s.client, f.data(), f.size());
}

std::string reply_payload(const std::string &action) {
  if (action == "BootNotification")
    return R"({"status":"Accepted","currentTime":")" + iso_now() + R"(","interval":86400})";
  if (action == "Heartbeat") return R"({"currentTime":")" + iso_now() + R"("})";
  if (action == "Authorize") return R"({"idTagInfo":{"status":"Accepted"}})";
  if (action == "StartTransaction") return R"({"transactionId":1,"idTagInfo":{"status":"Accepted"}})";
  if (action == "StopTransaction") return R"({"idTagInfo":{"status":"Accepted"}})";
  if (action == "DataTransfer") return R"({"status":"Accepted"})";
  return "{}";
}

void on_message(server &s, const std::string &text) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError() || !d.IsArray() || d.Size() < 2 || !d[0].IsInt() || !d[1].IsString()) return;
  int type = d[0].GetInt();
  std::string id = d[1].GetString();
  if (type == 2 && d.Size() >= 3 && d[2].IsString()) {
    std::string action = d[2].GetString();
    ++s.calls;
    std::string out = "[3,\"" + id + "\"," + reply_payload(action) + "]";
    send_text(s, out);
    if (action == "Heartbeat" && s.want_heartbeat) s.got_heartbeat = true;
    return;
  }
  if ((type == 3 || type == 4) && id == s.waiting_id) s.got_result = true;
}

// Handshake and frames of whatever has arrived. false when the client is gone.
bool on_bytes(server &s) {
  if (!s.upgraded) {
    size_t end = s.in.find("\r\n\r\n");
    if (end == std::string::npos) return s.in.size() < 16384;
    std::string head = s.in.substr(0, end);
    s.in.erase(0, end + 4);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t k = lower.find("sec-websocket-key:");
    if (k == std::string::npos) return false;
    size_t v = k + 18;
    while (v < head.size() && head[v] == ' ') ++v;
    std::string key = head.substr(v, head.find("\r\n", v) - v);
    std::string src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(src.data()), src.size(), digest);
    unsigned char b64[64];
    EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       std::string(reinterpret_cast<char *>(b64)) + "\r\nSec-WebSocket-Protocol: ocpp1.6\r\n\r\n";
    write_all(s.client, resp.data(), resp.size());
    s.upgraded = true;
  }
  for (;;) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.in.data());
    size_t n = s.in.size();
    if (n < 2) return true;
    bool fin = p[0] & 0x80;
    int opcode = p[0] & 0x0f;
    bool masked = p[1] & 0x80;
    uint64_t len = p[1] & 0x7f;
    size_t at = 2;
    if (len == 126) {
      if (n < 4) return true;
      len = (uint64_t{p[2]} << 8) | p[3];
      at = 4;
    } else if (len == 127) {
      if (n < 10) return true;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      at = 10;
    }
    if (len > (1u << 24)) return false;
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked) {
      if (n < at + 4) return true;
      std::memcpy(mask, p + at, 4);
      at += 4;
    }
    if (n < at + len) return true;
    std::string payload(s.in.data() + at, static_cast<size_t>(len));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    s.in.erase(0, at + static_cast<size_t>(len));
    if (opcode == 8) {
      send_control(s, 8, payload.substr(0, 2));
      return false;
    }
    if (opcode == 9) {
      send_control(s, 10, payload);
      continue;
    }
    if (opcode == 10) continue;
    if (opcode == 1) s.message = payload;
    else if (opcode == 0) s.message += payload;
    else continue;
    if (fin) on_message(s, s.message);
  }
}

void drop_client(server &s) {
  if (s.client >= 0) ::close(s.client);
  s.client = -1;
  s.in.clear();
  s.upgraded = false;
}

// Waits for and handles input for at most ms milliseconds (-1: no limit);
// a command line is returned into cmd_line when one is complete.
void service(server &s, int ms, std::string *cmd_line, std::string &cmd_buf) {
  pollfd pf[3];
  int n = 0;
  pf[n++] = {s.listen_fd, POLLIN, 0};
  if (s.client >= 0) pf[n++] = {s.client, POLLIN, 0};
  int cmd_at = -1;
  if (cmd_line) {
    cmd_at = n;
    pf[n++] = {s.cmd, POLLIN, 0};
  }
  if (::poll(pf, static_cast<nfds_t>(n), ms) <= 0) return;
  if (pf[0].revents & POLLIN) {
    int c = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      drop_client(s);
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      s.client = c;
    }
  }
  if (s.client >= 0 && n > 1 && pf[1].fd == s.client && (pf[1].revents & (POLLIN | POLLHUP | POLLERR))) {
    char buf[65536];
    ssize_t r = ::read(s.client, buf, sizeof buf);
    if (r <= 0) {
      drop_client(s);
    } else {
      s.in.append(buf, static_cast<size_t>(r));
      if (!on_bytes(s)) drop_client(s);
    }
  }
  if (cmd_at >= 0 && (pf[cmd_at].revents & (POLLIN | POLLHUP))) {
    char buf[256];
    ssize_t r = ::read(s.cmd, buf, sizeof buf);
    if (r <= 0) _exit(0);
    cmd_buf.append(buf, static_cast<size_t>(r));
    size_t nl = cmd_buf.find('\n');
    if (nl != std::string::npos) {
      *cmd_line = cmd_buf.substr(0, nl);
      cmd_buf.erase(0, nl + 1);
    }
  }
}

// n CALLs of ours, each timed until done(); the answer line.
template <class Build, class Done>
std::string timed_calls(server &s, int n, int64_t gap_us, Build build, Done done) {
  std::vector<int64_t> t;
  std::string unused;
  for (int k = 0; k < n && s.client >= 0; ++k) {
    s.waiting_id = std::string("b").append(std::to_string(k));
    s.got_result = s.got_heartbeat = false;
    int64_t t0 = now_us();
    send_text(s, build(s.waiting_id));
    int64_t limit = t0 + 30000000;
    while (!done(s) && s.client >= 0 && now_us() < limit) service(s, 100, nullptr, unused);
    if (!done(s)) break;
    t.push_back(now_us() - t0);
    // With a pause between rounds, what the station does after one (the
    // Heartbeat's reply handled) is not counted in the next.
    int64_t until = now_us() + gap_us;
    while (now_us() < until && s.client >= 0) service(s, 1, nullptr, unused);
  }
  s.waiting_id.clear();
  s.want_heartbeat = false;
  if (t.empty()) return "0 0 0";
  std::sort(t.begin(), t.end());
  auto at = [&](double q) { return t[std::min(t.size() - 1, static_cast<size_t>(q * static_cast<double>(t.size())))]; };
  return std::to_string(t.size()) + " " + std::to_string(at(0.5)) + " " + std::to_string(at(0.99));
}

[[noreturn]] void child(int listen_fd, int cmd, int res) {
  server s;
  s.listen_fd = listen_fd;
  s.cmd = cmd;
  s.res = res;
  std::string cmd_buf;
  for (;;) {
    std::string line;
    service(s, 1000, &line, cmd_buf);
    if (line.empty()) continue;
    std::string answer;
    if (line == "calls") {
      answer = std::to_string(s.calls);
    } else if (line == "connected") {
      answer.assign(1, s.client >= 0 && s.upgraded ? '1' : '0');
    } else if (line.rfind("trigger ", 0) == 0) {
      s.want_heartbeat = true;
      int n = 0;
      long gap = 0;
      std::sscanf(line.c_str() + 8, "%d %ld", &n, &gap);
      answer = timed_calls(
          s, n, gap,
          [](const std::string &id) {
            return "[2,\"" + id + "\",\"TriggerMessage\",{\"requestedMessage\":\"Heartbeat\"}]";
          },
          [](server &x) { return x.got_result && x.got_heartbeat; });
    } else if (line.rfind("getconf ", 0) == 0 || line.rfind("getconfall ", 0) == 0) {
      // One key, or every key as a central system asks after a boot.
      const bool all = line.rfind("getconfall ", 0) == 0;
      int n = 0;
      long gap = 0;
      std::sscanf(line.c_str() + (all ? 11 : 8), "%d %ld", &n, &gap);
      answer = timed_calls(
          s, n, gap,
          [all](const std::string &id) {
            return "[2,\"" + id + "\",\"GetConfiguration\"," +
                   (all ? "{}" : "{\"key\":[\"HeartbeatInterval\"]}") + "]";
          },
          [](server &x) { return x.got_result; });
    } else {
      answer = "?";
    }
    answer += "\n";
    write_all(s.res, answer.data(), answer.size());
  }
}

}  // namespace

bool mini_cs_start(mini_cs &cs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    ::close(fd);
    return false;
  }
  cs.port = ntohs(a.sin_port);
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    signal(SIGPIPE, SIG_IGN);
    child(fd, to_child[0], from_child[1]);
  }
  ::close(fd);
  ::close(to_child[0]);
  ::close(from_child[1]);
  cs.pid = pid;
  cs.cmd = to_child[1];
  cs.res = from_child[0];
  return true;
}

std::string mini_cs_command(mini_cs &cs, const std::string &line, int timeout_ms) {
  std::string l = line + "\n";
  if (!write_all(cs.cmd, l.data(), l.size())) return "";
  std::string out;
  int64_t limit = now_us() + static_cast<int64_t>(timeout_ms) * 1000;
  while (out.find('\n') == std::string::npos) {
    int64_t left = (limit - now_us()) / 1000;
    if (left <= 0) return "";
    pollfd pf{cs.res, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    ssize_t r = ::read(cs.res, buf, sizeof buf);
    if (r <= 0) return "";
    out.append(buf, static_cast<size_t>(r));
  }
  return out.substr(0, out.find('\n'));
}

void mini_cs_stop(mini_cs &cs) {
  if (cs.pid > 0) {
    ::kill(cs.pid, SIGTERM);
    int st = 0;
    ::waitpid(cs.pid, &st, 0);
  }
  if (cs.cmd >= 0) ::close(cs.cmd);
  if (cs.res >= 0) ::close(cs.res);
  cs = mini_cs{};
}
