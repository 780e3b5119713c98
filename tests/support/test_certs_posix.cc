/*
 * Builds a small certificate authority in memory, uses it to sign one server and one client
 * certificate, and writes the results as PEM files. MakeTestCertificates drives the work: MakeKey
 * supplies a key for each party, MakeCert fills in and signs a certificate, and WritePem stores
 * each item. The authority must be made first, since its certificate and key sign the other two.
 * Its private key is not written out, so nothing more can be signed once the call returns.
 */
#include "support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace brindle::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

// The condition is evaluated in every build, unlike assert, so calls with side effects may stand
// inside it.
void Check(bool ok, const char* what) {
  if (!ok) Die(what);
}

// The context tells OpenSSL which certificates a value refers to; "hash", for one, is computed
// from the public key of cert, so that key must be set before this is called. X509_add_ext stores
// a copy, which is why ext is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// One extra extension: an OpenSSL identifier and its value in the text syntax of OpenSSL's
// configuration files.
struct Extension {
  int nid;
  std::string value;
};

// A certificate for `key` named `cn`, signed by issuer_key (self-signed when
// issuer is null).
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
              const std::vector<Extension>& extensions = {}) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, which tolerates small clock differences, and ends seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name has to be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
  }
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  for (const Extension& e : extensions) AddExtension(cert.get(), signer, e.nid, e.value.c_str());
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, hence the test for more than zero.
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "X509_sign");
  return cert;
}

Key MakeKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// Writes the certificate if one is given, otherwise the key, unencrypted and with no passphrase.
// The directory must already exist, as fopen does not create it.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "fopen");
  const bool ok = cert != nullptr
                      ? PEM_write_X509(f, cert) == 1
                      : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "PEM_write");
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir, const std::string& server_names) {
  // The values are matched to the struct's fields by position, so their order must follow the
  // declaration.
  TestCertificates out{dir,
                       dir + "/ca.pem",
                       dir + "/cert.pem",
                       dir + "/key.pem",
                       dir + "/server-cert.pem",
                       dir + "/server-key.pem"};
  Key ca_key = MakeKey();
  // The serials 1, 2 and 3 differ because issuer and serial together identify a certificate.
  Cert ca = MakeCert(ca_key.get(), "brindle test authority", nullptr, nullptr, 1);

  Key server_key = MakeKey();
  Cert server = MakeCert(server_key.get(), "brindle test engine", ca.get(), ca_key.get(), 2,
                         {{NID_subject_alt_name, server_names}, {NID_ext_key_usage, "serverAuth"}});
  Key client_key = MakeKey();
  Cert client = MakeCert(client_key.get(), "brindle test runner", ca.get(), ca_key.get(), 3,
                         {{NID_ext_key_usage, "clientAuth"}});

  WritePem(out.ca, ca.get(), nullptr);
  WritePem(out.server_cert, server.get(), nullptr);
  WritePem(out.server_key, nullptr, server_key.get());
  WritePem(out.client_cert, client.get(), nullptr);
  WritePem(out.client_key, nullptr, client_key.get());
  return out;
}

}  // namespace brindle::testing
