#include "probe.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>

#include "ftp.h"
#include "log.h"
#include "loop.h"
#include "onliner.h"
#include "uci_talvend.h"
#include "uci_talvend_rt.h"

namespace {

constexpr const char *kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr long kMaxRedirects = 10;

loop::Timeout probe_timer;
int next_index = 0;
int probe_rejected = 0;
CURL *probe_easy = nullptr;

struct probe_state {
  long status = 0;  // status of the final response, once its head is complete
  uint64_t header_bytes = 0;
  char error[CURL_ERROR_SIZE] = {};
  struct curl_slist *headers = nullptr;
  std::string ca_blob;
  std::string location;  // of the last redirection
};
probe_state *probe_cur = nullptr;

void arm_next() {
  int s = http_get_wsdl_next_interval_get();
  probe_timer.set(static_cast<int64_t>(s) * 1000);
}

std::string slurp(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ends the head of each response; the final one (not a redirection) is
// answered by its status and the transfer stops there.
size_t header_cb(char *data, size_t size, size_t n, void *userp) {
  auto *st = static_cast<probe_state *>(userp);
  size_t len = size * n;
  st->header_bytes += len;
  std::string line(data, len);
  if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
    st->location = line.substr(9);
    while (!st->location.empty() && (st->location.back() == '\r' || st->location.back() == '\n'))
      st->location.pop_back();
    while (!st->location.empty() && st->location.front() == ' ') st->location.erase(0, 1);
  }
  if (line != "\r\n" && line != "\n") return len;
  long code = 0;
  curl_easy_getinfo(probe_easy, CURLINFO_RESPONSE_CODE, &code);
  if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !st->location.empty()) {
    // libcurl follows it (at most kMaxRedirects, to http or https only).
    LOGINFO("Redirected to %s on %s\n", redact_url(st->location).c_str(),
            redact_url(http_get_wsdl_url()).c_str());
    st->location.clear();
    return len;
  }
  if (code >= 200) {
    st->status = code;
    return 0;  // the head says all the probe needs
  }
  return len;
}

size_t body_cb(char *, size_t size, size_t n, void *) { return size * n; }

const char *error_text(CURLcode rc, const probe_state &st) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Connection failed";
    case CURLE_OPERATION_TIMEDOUT: return "Connection timed out";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: {
      long verify = 0;
      curl_easy_getinfo(probe_easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH || std::strstr(st.error, "subject name") ||
          std::strstr(st.error, "does not match"))
        return "Server hostname does not match SSL certificate";
      return "Invalid SSL certificate";
    }
    default: return "Unknown error";
  }
}

void reachable() {
  if (!probe_rejected) next_index = 0;
  probe_timer.cancel();
  uci_talvend_rt_internal_backend_online_set(true);
  wake_up_all_offline_charging_points();
}

void probe_done(CURL *easy, CURLcode rc) {
  probe_state *st = probe_cur;
  probe_cur = nullptr;
  probe_easy = nullptr;
  long status = st->status;
  std::string err = st->error;
  const char *text = error_text(rc, *st);
  uint64_t head = st->header_bytes;
  curl_slist_free_all(st->headers);
  delete st;
  curl_easy_cleanup(easy);

  if (status != 0) {
    switch (status) {
      case 200:
      case 204:
      case 403:
      case 500:
        LOGINFO("http response status code %ld", status);
        LOGINFO("Download header completed (%llu bytes)", static_cast<unsigned long long>(head));
        reachable();
        return;
      case 416: LOGINFO("File download already fully retrieved; nothing to do.\n"); return;
      case 206: LOGINFO("Error: Partial content received, full content requested\n"); return;
      default: LOGINFO("HTTP error %ld\n", status); return;
    }
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    LOGINFO("Failed to redirect to %s on %s\n", err.c_str(), redact_url(http_get_wsdl_url()).c_str());
  } else if (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) {
    LOGINFO("Connection reset prematurely");
  } else {
    LOGINFO("Connection error: %s%s\n", text, err.empty() ? "" : (" (" + err + ")").c_str());
  }
  arm_next();
}

void probe_timer_cb(loop::Timeout &) {
  std::string url = http_get_wsdl_url();
  LOGINFO("Downloading %s\n", redact_url(url).c_str());
  CURLU *u = curl_url();
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  bool parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  bool http = parsed && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
  std::string s = scheme ? scheme : "", h = host ? host : "";
  int p = port ? std::atoi(port) : 0;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (!http) {
    // An OCPP-J URL (or none): no HTTP client for it; keep backing off.
    LOGINFO("Failed to allocate uclient context\n");
    arm_next();
    return;
  }
  auto *st = new probe_state;
  CURL *easy = curl_easy_init();
  probe_easy = easy;
  probe_cur = st;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "uclient-fetch");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, st);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, body_cb);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, st->error);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(uci_talvend_internal_timeout_connect_get()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT,
                   static_cast<long>(uci_talvend_internal_timeout_connect_get()) +
                       static_cast<long>(uci_talvend_internal_timeout_recv_get()));
  // The proxy comes from "<scheme>_proxy" alone; libcurl's own look at the
  // environment is turned off by an explicit (possibly empty) proxy.
  std::string var = s.substr(0, 5) + "_proxy";
  const char *proxy = std::getenv(var.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy : "");
  // Trust: the system's CAs and the configured CA file.
  st->ca_blob = slurp(kSystemCaBundle);
  const char *ca = uci_talvend_internal_ssl_ca_filepath_get();
  if (ca && *ca && std::strcmp(ca, "none") != 0) st->ca_blob.append("\n").append(slurp(ca));
  struct curl_blob blob {st->ca_blob.data(), st->ca_blob.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_fresh_connection(easy);
  curl_log_verbose(easy);
  LOGINFO("Connecting to %s:%d\n", h.c_str(), p);
  if (curl_engine_add(easy, probe_done) != 0) {
    LOGINFO("Failed to establish connection\n");
    probe_cur = nullptr;
    probe_easy = nullptr;
    delete st;
    curl_easy_cleanup(easy);
    arm_next();
  }
}

}  // namespace

std::string http_get_wsdl_url() {
  std::string url = uci_talvend_internal_backend_url_get();
  if (url.find("?wsdl") == std::string::npos) url += "?wsdl";
  return url;
}

int http_get_wsdl_next_interval_get() {
  int attempts = uci_talvend_internal_transaction_message_attemps_get();
  if (attempts != 0 && next_index > attempts) {
    LOGINFO("skip transaction message");
    next_index = attempts;
  }
  // An interval of 0 still waits a second between probes.
  const int every = uci_talvend_internal_transaction_message_retry_interval_get();
  int interval = next_index == 0 ? 1 : next_index * (every < 1 ? 1 : every);
  LOGINFO("http get wsdl interval %d", interval);
  ++next_index;
  return interval;
}

void http_get_wsdl_next_interval_reset() { next_index = 0; }
int http_get_wsdl_next_interval_index() { return next_index; }

bool http_get_wsdl_armed() { return probe_timer.pending() || probe_easy != nullptr; }

void http_get_wsdl(int rejected) {
  LOGINFO("%s rejected %d", __func__, rejected);
  probe_rejected = rejected;
  if (http_get_wsdl_armed()) {
    LOGINFO("http_get_wsdl timer already enabled: remaining %d",
            static_cast<int>(probe_timer.pending() ? probe_timer.remaining() : 0));
    return;
  }
  LOGINFO("%s http_get_wsdl_next_interval_index %d", __func__, next_index);
  probe_timer.cb = probe_timer_cb;
  arm_next();
}

void http_get_wsdl_stop() {
  probe_timer.cancel();
  if (probe_easy) {
    CURL *e = probe_easy;
    curl_engine_remove(e);
    curl_slist_free_all(probe_cur->headers);
    delete probe_cur;
    probe_cur = nullptr;
    probe_easy = nullptr;
    curl_easy_cleanup(e);
  }
}
