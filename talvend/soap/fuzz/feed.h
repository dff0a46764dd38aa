// The fuzz input as the SOAP library's receive hook: each harness sets
// fuzz_input and fuzz_offset, the context reads through fuzz_feed.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "soapH.h"

inline std::string fuzz_input;
inline size_t fuzz_offset = 0;

inline size_t fuzz_feed(struct soap *, char *buf, size_t n) {
  size_t k = std::min(n, fuzz_input.size() - fuzz_offset);
  std::memcpy(buf, fuzz_input.data() + fuzz_offset, k);
  fuzz_offset += k;
  return k;
}
inline int fuzz_no_close(struct soap *) { return SOAP_OK; }
