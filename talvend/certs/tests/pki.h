// A small PKI for the certificate tests, made once per test program with the
// openssl command-line tool (and python3-cryptography for certificates with
// chosen dates): a root CA "/C=ES/O=Some CA/CN=Root 1" (serial 0x01A2), an
// intermediate, a client leaf signed with SHA-384 by the intermediate, a
// foreign root with its own leaf, a certificate that is not yet valid and
// an expired one.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pki {

// The directory that holds ca.pem/ca.key, inter.pem, leaf.pem, foreign.pem,
// foreign_leaf.pem, future.pem, expired.pem and openssl.cnf; made on the
// first call.
const std::string &dir();
inline std::string file(const std::string &name) { return dir() + "/" + name; }
// Runs a program from an argument vector; its exit code (-1 when it did not
// exit), standard output into out when given.
int run(const std::vector<std::string> &argv, std::string *out = nullptr);
// openssl with the arguments.
int openssl(const std::vector<std::string> &args, std::string *out = nullptr);

}  // namespace pki
