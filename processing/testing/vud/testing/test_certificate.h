// Self-signed certificates for TLS peers in tests, made with the openssl
// program.
#pragma once

#include <string>
#include <vector>

#include "vud/testing/http_test_server.h"

namespace vud::testing {

// Makes `dir`/`stem`.crt and `dir`/`stem`.key: a self-signed certificate
// (P-256 key, valid two days) whose subject alternative names are `names`
// (IP addresses or DNS names; the first is also the common name). The
// certificate is its own CA file. Throws std::runtime_error when openssl
// fails; its output is in `dir`/`stem`.log.
HttpTestServer::TlsFiles makeSelfSignedCertificate(const std::string& dir,
                                                   const std::vector<std::string>& names,
                                                   const std::string& stem = "server");

}  // namespace vud::testing
