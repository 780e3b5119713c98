// Certificates made at run time for TLS tests, with the OpenSSL API: an
// authority, a server certificate for the given names and a client certificate,
// both signed by the authority, written as PEM files. The client's files are
// named as DOCKER_CERT_PATH expects them (ca.pem, cert.pem, key.pem).
#pragma once

#include <string>

namespace brindle::testing {

struct TestCertificates {
  std::string dir;
  std::string ca;           // dir/ca.pem
  std::string client_cert;  // dir/cert.pem
  std::string client_key;   // dir/key.pem
  std::string server_cert;  // dir/server-cert.pem
  std::string server_key;   // dir/server-key.pem
};

// `server_names` in subjectAltName syntax, e.g. "IP:127.0.0.1,DNS:engine.test".
// Aborts the test program when OpenSSL fails (nothing a test could recover from).
TestCertificates MakeTestCertificates(const std::string& dir, const std::string& server_names);

}  // namespace brindle::testing
