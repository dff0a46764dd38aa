// The backend link's transfer engine: one libcurl multi handle whose sockets
// and timer run on the daemon's event loop, so downloads, uploads and the
// reachability probe never block the thread. A finished download is a
// downloaded firmware image of its charging point.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// 0, or 1 after "Could not init curl".
int ftp_init();
void ftp_cleanup();

// Adds an easy handle; done runs once with the result when it ends (the
// engine removes the handle from the multi handle, the caller frees it).
using transfer_done = std::function<void(CURL *easy, CURLcode result)>;
int curl_engine_add(CURL *easy, transfer_done done);
// Removes a transfer before its end (done is not called).
void curl_engine_remove(CURL *easy);
// The number of transfers under way.
int curl_engine_active();

// Downloads url into /tmp/<last path component> for charging point cp,
// bounded as curl_bound_download (the free room of /tmp). The
// name must be [A-Za-z0-9._-]+ (not "." or ".."); the file is created 0600
// without following links. Success (HTTP 2xx, FTP 226) posts the firmware
// update to the point's first connector and queues status Downloaded
// (signed with security_profile 3); anything else queues DownloadFailed and
// removes the partial file. 0, or -1 after "Error opening %s".
int ftp_add_download(const char *url, int cp);
// A file a download writes into, at most max bytes.
struct download_sink {
  FILE *out = nullptr;
  uint64_t written = 0;
  uint64_t max = 0;
};
// Bounds a download into sink (which must outlive the transfer): a size
// announced past sink->max is refused before the body, a body that grows
// past it (its server may lie about the length or give none) ends the
// transfer with CURLE_WRITE_ERROR, and a transfer below the low-speed limit
// for the stall time ends with CURLE_OPERATION_TIMEDOUT.
void curl_bound_download(CURL *easy, download_sink *sink);

// Uploads the file ".upload" (in the working directory) to url. 0 or -1.
int ftp_add_upload(const char *url);

// Where a downloaded firmware image is announced (the charge-point machine
// of the point's first logical connector). Without one nothing is posted.
using update_firmware_fn = void (*)(int cp);
void ftp_set_update_firmware(update_firmware_fn fn);

// libcurl's timer request: arms the engine's timeout (1 ms for 0 or less).
int start_timeout(CURLM *multi, long timeout_ms, void *userp);
// Milliseconds left on the engine's timeout, -1 when not armed.
int64_t ftp_engine_timeout_remaining();

// A file name the station accepts from outside: [A-Za-z0-9._-]+, not "."
// or "..".
bool valid_file_name(const std::string &name);
// The last path component of a URL (without query), "" when none.
std::string last_component(const char *url);

// The URL with the password of its user part replaced by "***".
std::string redact_url(const std::string &url);
// A connection of its own for the transfer, closed at its end.
void curl_fresh_connection(CURL *easy);
// Routes libcurl's verbose output to the log at level 8 (FTP PASS hidden).
void curl_log_verbose(CURL *easy);

// One progress line: "\r" name (20 wide), percentage when the total is
// known, a bar sized from COLUMNS (columns_env nullptr: unset), the amount
// and the time left (or "--:--:--" / "- stalled -").
std::string transfer_progress_meter(const char *name, uint64_t done, uint64_t total,
                                    uint64_t elapsed_s, uint64_t idle_s, const char *columns_env);
