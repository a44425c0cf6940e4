/*
 * Turns a list of names into an openssl command line, runs it through runProgram and returns the
 * paths of the certificate and key.
 */
#include "vud/testing/test_certificate.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "vud/testing/child_process.h"

namespace vud::testing {

HttpTestServer::TlsFiles makeSelfSignedCertificate(const std::string& dir,
                                                   const std::vector<std::string>& names,
                                                   const std::string& stem) {
  // The common name below is names.front(), which needs at least one entry.
  if (names.empty()) throw std::runtime_error("makeSelfSignedCertificate: no names");
  std::string altNames = "subjectAltName=";
  for (const std::string& name : names) {
    in6_addr ignored{};
    const bool ip = ::inet_pton(AF_INET, name.c_str(), &ignored) == 1 ||
                    ::inet_pton(AF_INET6, name.c_str(), &ignored) == 1;
    // While the text still ends in '=', no name has been added, so the first one gets no comma.
    if (altNames.back() != '=') altNames += ",";
    altNames += (ip ? "IP:" : "DNS:") + name;
  }
  HttpTestServer::TlsFiles files{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
  const std::string log = dir + "/" + stem + ".log";
  const int status = runProgram(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=" + names.front(), "-addext", altNames, "-keyout",
       files.keyFile, "-out", files.certFile},
      log);
  if (status != 0) {
    throw std::runtime_error("makeSelfSignedCertificate: openssl ended with " +
                             std::to_string(status) + ", see " + log);
  }
  return files;
}

}  // namespace vud::testing
