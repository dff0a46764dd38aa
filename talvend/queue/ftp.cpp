#include "ftp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "chargingpoint.h"
#include "download.h"
#include "log.h"
#include "util.h"
#include "loop.h"
#include "queue.h"
#include "root.h"
#include "uci_talvend.h"

namespace {

CURLM *multi = nullptr;
loop::Timeout engine_timeout;
update_firmware_fn update_firmware = nullptr;

// One socket libcurl asked to watch.
struct curl_context {
  loop::Fd watch;
};

struct transfer {
  transfer_done done;
};
std::map<CURL *, std::unique_ptr<transfer>> transfers;

void check_multi_info() {
  int pending = 0;
  while (CURLMsg *m = curl_multi_info_read(multi, &pending)) {
    if (m->msg != CURLMSG_DONE) {
      LOGDEBUG("CURLMSG default\n");
      continue;
    }
    CURL *easy = m->easy_handle;
    CURLcode result = m->data.result;
    curl_multi_remove_handle(multi, easy);
    auto it = transfers.find(easy);
    if (it == transfers.end()) continue;
    std::unique_ptr<transfer> t = std::move(it->second);
    transfers.erase(it);
    if (t->done) t->done(easy, result);
  }
}

void curl_perform_cb(loop::Fd &fd, unsigned events) {
  LOGVERBOSE("%s", __func__);
  // libcurl's timer stays armed: libcurl announces a timeout only when it
  // changes, so a timer stopped here could be lost for good.
  int flags = 0;
  if (events & loop::READ) flags |= CURL_CSELECT_IN;
  if (events & loop::WRITE) flags |= CURL_CSELECT_OUT;
  if (fd.error) flags |= CURL_CSELECT_ERR;
  int running = 0;
  curl_multi_socket_action(multi, fd.fd, flags, &running);
  check_multi_info();
}

void on_timeout_cb(loop::Timeout &) {
  LOGVERBOSE("%s", __func__);
  int running = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  check_multi_info();
}

int handle_socket(CURL *, curl_socket_t s, int action, void *, void *socketp) {
  LOGVERBOSE("%s", __func__);
  auto *ctx = static_cast<curl_context *>(socketp);
  switch (action) {
    case CURL_POLL_IN:
    case CURL_POLL_OUT:
    case CURL_POLL_INOUT: {
      if (!ctx) {
        LOGVERBOSE("create curl context & add uloop\n");
        ctx = new curl_context;
        ctx->watch.fd = s;
        ctx->watch.cb = curl_perform_cb;
        curl_multi_assign(multi, s, ctx);
      }
      unsigned flags = 0;
      if (action != CURL_POLL_OUT) {
        flags |= loop::READ;
        LOGVERBOSE("read...");
      }
      if (action != CURL_POLL_IN) {
        flags |= loop::WRITE;
        LOGVERBOSE("write...");
      }
      ctx->watch.add(flags);
      break;
    }
    case CURL_POLL_REMOVE:
      LOGVERBOSE("curl_poll_remove, socketp?");
      if (ctx) {
        LOGVERBOSE("destroy curl context & remove uloop\n");
        ctx->watch.remove();
        ctx->watch.fd = -1;  // libcurl closes the socket
        delete ctx;
        curl_multi_assign(multi, s, nullptr);
      }
      break;
    default:
      LOGERR("abort();??\n");
  }
  return 0;
}

int debug_cb(CURL *, curl_infotype type, char *data, size_t size, void *) {
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  std::string text(data, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Neither an FTP password nor an HTTP authorization reaches the log.
  if (text.rfind("PASS ", 0) == 0) text = "PASS ***";
  if (text.rfind("Authorization:", 0) == 0 || text.rfind("Proxy-Authorization:", 0) == 0)
    text = text.substr(0, text.find(':') + 1) + " ***";
  LOGVERBOSE("curl: %s", text.c_str());
  return 0;
}


void queue_firmware_status(int cp, int status) {
  const std::string &sn = cp_serial(cp);
  if (sn.empty()) return;
#if TALVEND_OCPP == 15
  // No firmware status with security profile 3 (OCPP 1.5 has no signed one).
  if (status != ocpp::kNone && uci_talvend_internal_security_profile_get() != 3)
    queue_add_firmware_status_notification(sn.c_str(), status);
#else
  if (uci_talvend_internal_security_profile_get() == 3)
    queue_add_signed_firmware_status_notification(sn.c_str(), status);
  else
    queue_add_firmware_status_notification(sn.c_str(), status);
#endif
}

}  // namespace

bool valid_file_name(const std::string &name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-'))
      return false;
  return true;
}

// The last path component of a URL (without query), "" when none.
std::string last_component(const char *url) {
  std::string path;
  CURLU *u = curl_url();
  char *p = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_PATH, &p, 0) == CURLUE_OK && p) {
    path = p;
    curl_free(p);
  }
  curl_url_cleanup(u);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int ftp_init() {
  if (multi) return 0;
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    LOGERR("Could not init curl\n");
    return 1;
  }
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, handle_socket);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, start_timeout);
  engine_timeout.cb = on_timeout_cb;
  return 0;
}

void ftp_cleanup() {
  if (!multi) return;
  for (auto &[easy, t] : transfers) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  transfers.clear();
  engine_timeout.cancel();
  curl_multi_cleanup(multi);
  multi = nullptr;
}

int start_timeout(CURLM *, long timeout_ms, void *) {
  LOGVERBOSE("%s", __func__);
  if (timeout_ms < 0) {
    engine_timeout.cancel();
    return 0;
  }
  // libcurl's own deadlines are real time.
  engine_timeout.set_real(timeout_ms == 0 ? 1 : timeout_ms);
  return 0;
}

int64_t ftp_engine_timeout_remaining() { return engine_timeout.pending() ? engine_timeout.remaining() : -1; }

int curl_engine_add(CURL *easy, transfer_done done) {
  if (!multi && ftp_init() != 0) return -1;
  auto t = std::make_unique<transfer>();
  t->done = std::move(done);
  transfers[easy] = std::move(t);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    transfers.erase(easy);
    return -1;
  }
  return 0;
}

void curl_engine_remove(CURL *easy) {
  if (!multi || !transfers.count(easy)) return;
  curl_multi_remove_handle(multi, easy);
  transfers.erase(easy);
}

int curl_engine_active() { return static_cast<int>(transfers.size()); }

void ftp_set_update_firmware(update_firmware_fn fn) { update_firmware = fn; }

// Transfers are rare and each gets its own connection: a connection kept for
// reuse may not be announced to the loop again (seen with FTP).
void curl_fresh_connection(CURL *easy) {
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
}

void curl_log_verbose(CURL *easy) {
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, debug_cb);
}

std::string redact_url(const std::string &url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string::npos) return url;
  size_t colon = authority.find(':');
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, start) + authority.substr(0, colon) + ":***" + authority.substr(at) +
         (end == std::string::npos ? "" : url.substr(end));
}

namespace {

size_t bounded_write_cb(char *data, size_t size, size_t n, void *userp) {
  auto *sink = static_cast<download_sink *>(userp);
  const size_t len = size * n;
  if (len > sink->max - sink->written) {
    LOGERR("download stopped: more than %llu bytes", static_cast<unsigned long long>(sink->max));
    return 0;  // libcurl ends the transfer with a write error
  }
  if (std::fwrite(data, 1, len, sink->out) != len) return 0;
  sink->written += len;
  return len;
}

}  // namespace

void curl_bound_download(CURL *easy, download_sink *sink) {
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink->max));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bounded_write_cb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, download::kLowSpeedBytes);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, download::stall_seconds());
}

int ftp_add_download(const char *url, int cp) {
  std::string name = last_component(url ? url : "");
  std::string path = station::path("/tmp/");
  // The name is cut so that "/tmp/<name>" fits a 50-byte path.
  name = name.substr(0, 44);
  std::string shown = redact_url(url ? url : "");
  if (!valid_file_name(name)) {
    LOGERR("Error opening %s\n", name.c_str());
    return -1;
  }
  path += name;
  auto sink = std::make_shared<download_sink>();
  sink->max = download::bound(station::path("/tmp"));
  if (sink->max == 0) {
    LOGERR("no room in /tmp for %s", name.c_str());
    return -1;
  }
  // The download lands in a temporary of the one writer and appears whole;
  // a link planted under the name refuses it, as before.
  struct stat st {};
  auto file = std::make_shared<AtomicFile>();
  if ((::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) || atomic_open(path, 0600, *file) != 0) {
    LOGERR("Error opening %s\n", path.c_str());
    return -1;
  }
  FILE *out = fdopen(file->fd, "wb");
  if (!out) {
    atomic_abort(*file);
    LOGERR("Error opening %s\n", path.c_str());
    return -1;
  }
  sink->out = out;
  CURL *easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_bound_download(easy, sink.get());
  curl_easy_setopt(easy, CURLOPT_FTP_RESPONSE_TIMEOUT, 10L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_fresh_connection(easy);
  curl_log_verbose(easy);
  int rc = curl_engine_add(easy, [out, sink, file, path, cp](CURL *e, CURLcode result) {
    char *eff = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    std::string effective = redact_url(eff ? eff : "");
    bool ok = std::fflush(out) == 0 && ::fsync(fileno(out)) == 0;
    ok = std::fclose(out) == 0 && ok && result == CURLE_OK && ((code >= 200 && code < 300) || code == 226);
    file->fd = -1;
    ok = ok && atomic_commit(*file) == 0;
    curl_easy_cleanup(e);
    if (ok) {
      LOGINFO("%s DONE\n", effective.c_str());
      LOGINFO("update firmware downloaded!!");
      if (update_firmware) update_firmware(cp);
      queue_firmware_status(cp, ocpp::kDownloaded);
    } else {
      LOGERR("%s failed: %s (%ld)", effective.c_str(), curl_easy_strerror(result), code);
      atomic_abort(*file);
      ::unlink(path.c_str());
      queue_firmware_status(cp, ocpp::kDownloadFailed);
    }
  });
  if (rc != 0) {
    std::fclose(out);
    file->fd = -1;
    atomic_abort(*file);
    ::unlink(path.c_str());
    curl_easy_cleanup(easy);
    return -1;
  }
  LOGINFO("Added download %s -> %s\n", shown.c_str(), path.c_str());
  return 0;
}

int ftp_add_upload(const char *url) {
  const char *file = ".upload";
  FILE *in = std::fopen(file, "rb");
  if (!in) {
    LOGERR("Error opening %s\n", file);
    return -1;
  }
  struct stat st {};
  if (fstat(fileno(in), &st) != 0) {
    LOGERR("Couldnt open '%s': %s", file, std::strerror(errno));
    std::fclose(in);
    return -1;
  }
  CURL *easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READDATA, in);
  curl_easy_setopt(easy, CURLOPT_FTP_USE_EPSV, 0L);
  curl_easy_setopt(easy, CURLOPT_FTP_RESPONSE_TIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  curl_fresh_connection(easy);
  curl_log_verbose(easy);
  std::string shown = redact_url(url ? url : "");
  if (curl_engine_add(easy, [in, shown](CURL *e, CURLcode result) {
        std::fclose(in);
        LOGINFO("%s %s\n", shown.c_str(), result == CURLE_OK ? "DONE" : curl_easy_strerror(result));
        curl_easy_cleanup(e);
      }) != 0) {
    std::fclose(in);
    curl_easy_cleanup(easy);
    return -1;
  }
  LOGINFO("Added upload %s -> %s\n", file, shown.c_str());
  return 0;
}

std::string transfer_progress_meter(const char *name, uint64_t done, uint64_t total, uint64_t elapsed_s,
                                    uint64_t idle_s, const char *columns_env) {
  char buf[512];
  std::string out = "\r";
  std::snprintf(buf, sizeof buf, "%-20.20s", name ? name : "");
  out += buf;
  int columns = 80;
  if (columns_env) {
    char *end = nullptr;
    long c = std::strtol(columns_env, &end, 10);
    if (end != columns_env && *end == '\0' && c >= 2 && c <= 29999) columns = static_cast<int>(c);
  }
  int bar = columns - 49;
  if (total > 0) {
    unsigned pct = static_cast<unsigned>(done >= total ? 100 : done * 100 / total);
    std::snprintf(buf, sizeof buf, "%4u%%", pct);
    out += buf;
    if (bar > 0) {
      int stars = static_cast<int>(static_cast<uint64_t>(bar) * std::min(done, total) / total);
      out += " |" + std::string(static_cast<size_t>(stars), '*') +
             std::string(static_cast<size_t>(bar - stars), ' ') + "|";
    }
  }
  static const char units[] = " kMGTPEZY";
  uint64_t amount = done;
  int unit = 0;
  while (amount >= 100000 && unit < 8) {
    amount /= 1024;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%6u%c", static_cast<unsigned>(amount), units[unit]);
  out += buf;
  if (idle_s >= 5) {
    out += "  - stalled -";
  } else if (total > 0 && done > 0 && done < total && elapsed_s > 0) {
    uint64_t left = (total - done) * elapsed_s / done;
    std::snprintf(buf, sizeof buf, "%3u:%02u:%02u ETA", static_cast<unsigned>(left / 3600),
                  static_cast<unsigned>(left / 60 % 60), static_cast<unsigned>(left % 60));
    out += buf;
  } else {
    out += " --:--:-- ETA";
  }
  return out;
}
