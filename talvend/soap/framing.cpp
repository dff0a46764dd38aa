// Where an HTTP reply of the central system ends. Only what the transport
// needs to know when to hand the bytes to the SOAP library, which reads
// them again itself.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "soap.h"

namespace {

constexpr size_t kHeaderMax = 64 * 1024;

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A decimal or hexadecimal number of at most 9 digits; -1 when none.
long number(std::string_view s, int base) {
  s = trim(s);
  if (s.empty() || s.size() > 9) return -1;
  long v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * base + d;
  }
  return v;
}

// The end of the chunked body starting at pos (just after the last trailer
// line), 0 when incomplete, -1 when malformed.
long chunked_end(std::string_view buf, size_t pos) {
  for (;;) {
    size_t eol = buf.find("\r\n", pos);
    if (eol == std::string_view::npos) return buf.size() - pos > 1024 ? -1 : 0;
    std::string_view line = buf.substr(pos, eol - pos);
    size_t semi = line.find(';');  // chunk extensions are passed over
    long n = number(line.substr(0, semi), 16);
    if (n < 0) return -1;
    pos = eol + 2;
    if (n == 0) {
      // Trailer lines up to an empty one.
      for (;;) {
        size_t e = buf.find("\r\n", pos);
        if (e == std::string_view::npos) return buf.size() - pos > kHeaderMax ? -1 : 0;
        if (e == pos) return static_cast<long>(e + 2);
        pos = e + 2;
      }
    }
    if (buf.size() < pos + static_cast<size_t>(n) + 2) return 0;
    pos += static_cast<size_t>(n);
    if (buf.compare(pos, 2, "\r\n") != 0) return -1;
    pos += 2;
  }
}

}  // namespace

// A whole message: a reply (status line first) or a request (request line).
static int message_framing(std::string_view buf, bool eof, size_t limit, bool request) {
  if (buf.size() > limit) return SOAP_FRAME_ERROR;
  size_t start = 0;
  for (;;) {
    std::string_view rest = buf.substr(start, std::min(buf.size() - start, kHeaderMax + 4));
    size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (rest.size() > kHeaderMax) return SOAP_FRAME_ERROR;
      return eof ? SOAP_FRAME_ERROR : SOAP_FRAME_MORE;
    }
    std::string_view header = rest.substr(0, end + 2);
    size_t body = start + end + 4;
    long status = 200;
    if (request) {
      std::string_view line = header.substr(0, header.find("\r\n"));
      if (line.size() < 9 || !iequals_prefix(line.substr(line.size() - 8), "HTTP/1.")) return SOAP_FRAME_ERROR;
    } else {
      if (!iequals_prefix(header, "HTTP/1.")) return SOAP_FRAME_ERROR;
      size_t sp = header.find(' ');
      status = sp == std::string_view::npos ? -1 : number(header.substr(sp + 1, 3), 10);
      if (status < 100 || status > 999) return SOAP_FRAME_ERROR;
    }
    if (status < 200) {  // 100 Continue and the like: the reply follows
      start = body;
      continue;
    }
    long length = -1;
    bool chunked = false;
    for (size_t p = header.find("\r\n") + 2; p < header.size();) {
      size_t e = header.find("\r\n", p);
      std::string_view line = header.substr(p, e - p);
      if (iequals_prefix(line, "content-length:")) {
        length = number(line.substr(15), 10);
        if (length < 0) return SOAP_FRAME_ERROR;
      } else if (iequals_prefix(line, "transfer-encoding:")) {
        std::string_view v = trim(line.substr(18));
        chunked = v.size() >= 7 && iequals_prefix(v.substr(v.size() - 7), "chunked");
      }
      p = e + 2;
    }
    if (status == 204 || status == 304) return SOAP_FRAME_COMPLETE;
    if (chunked) {
      long e = chunked_end(buf, body);
      if (e < 0) return SOAP_FRAME_ERROR;
      if (e > 0) return SOAP_FRAME_COMPLETE;
      return eof ? SOAP_FRAME_ERROR : SOAP_FRAME_MORE;
    }
    if (length >= 0) {
      if (body + static_cast<size_t>(length) > limit) return SOAP_FRAME_ERROR;
      if (buf.size() - body >= static_cast<size_t>(length)) return SOAP_FRAME_COMPLETE;
      return eof ? SOAP_FRAME_ERROR : SOAP_FRAME_MORE;
    }
    return eof ? SOAP_FRAME_COMPLETE : SOAP_FRAME_MORE;
  }
}

int soap_reply_framing(std::string_view buf, bool eof, size_t limit) { return message_framing(buf, eof, limit, false); }

int soap_request_framing(std::string_view buf, bool eof, size_t limit) {
  return message_framing(buf, eof, limit, true);
}
