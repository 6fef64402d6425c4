/*
 * Generates a throwaway test PKI with OpenSSL: makeTestCerts creates the directory and four fresh
 * P-256 keys, then uses makeCert to build a self-signed CA, two CA-signed leaves and one
 * self-signed leaf, and writes each piece as a PEM file through writeFile. makeCert attaches its
 * v3 extensions through addExt. Keys and certificates are held by unique_ptr with OpenSSL
 * deleters, so every early return frees them, while the Out table and writeFile only borrow raw
 * pointers. Failures come back as net::Error values, not exceptions.
 */
#include "tools/devrelay/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace devrelay {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Only the failing step is named; the OpenSSL error queue is not read.
net::Error sslError(const char* what) { return net::Error::msg(net::sprintf("%s failed", what)); }

Key newKey() { return Key(EVP_EC_gen("P-256")); }

// Returns false when the text value cannot be turned into an extension or the extension cannot be
// added. The context names the issuer and subject, so that "hash" and "keyid:always" can be
// computed from their keys.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy of the extension, so the local one is freed here in both outcomes.
  X509_EXTENSION_free(ext);
  return ok;
}

// Makes a certificate for subject key `key` with common name `cn`, signed by issuer/issuerKey
// (or self-signed when issuer is null).
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
              const char* san) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Version numbers are zero-based, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Random serial so that two generated sets never collide in a client's cache.
  unsigned char serialBytes[16];
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (!f || std::fread(serialBytes, 1, sizeof serialBytes, f) != sizeof serialBytes) {
    if (f) std::fclose(f);
    return nullptr;
  }
  std::fclose(f);
  // Clearing the top bit keeps the serial positive without an extra leading zero byte in DER, so
  // it stays at 16 bytes.
  serialBytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // notBefore is set one hour in the past to absorb clock skew; notAfter is 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("devrelay test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  bool ok = addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (issuer) ok = ok && addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  // The CA may sign certificates and CRLs; leaves get digitalSignature and serverAuth, which is
  // what TLS servers with ECDSA keys use.
  if (isCA) {
    ok = ok && addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    ok = ok && addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  if (san) ok = ok && addExt(cert.get(), iss, NID_subject_alt_name, san);
  // Any failed extension returns null, and the unique_ptr frees the partly built certificate.
  if (!ok) return nullptr;
  // X509_sign returns the signature length, so 0 means failure.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

net::Error writeFile(const std::filesystem::path& path, const std::vector<X509*>& certs,
                     EVP_PKEY* key) {
  // fopen creates files with mode 0666 minus the umask, so key files get 0600 and certificate-only
  // files 0644. The old umask is restored right away. The mask only takes effect when the file is
  // newly created.
  mode_t old = umask(key ? 077 : 022);
  FILE* f = std::fopen(path.c_str(), "wb");
  umask(old);
  if (!f) return net::Error::msg(net::sprintf("cannot write %s", path.c_str()));
  bool ok = true;
  // Because && short-circuits, nothing more is written after the first failure. Certificates come
  // first, then the key.
  for (X509* c : certs) ok = ok && PEM_write_X509(f, c) == 1;
  if (key) ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Buffered PEM data is flushed at fclose, so its result counts as a write failure too.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) return net::Error::msg(net::sprintf("cannot write %s", path.c_str()));
  return {};
}

}  // namespace

net::Error makeTestCerts(const std::string& dirName) {
  std::filesystem::path dir(dirName);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return net::Error::wrap(net::sprintf("cannot create %s: ", dirName.c_str()), net::Error::sys(ec));

  // All four keys are generated before any check; whichever succeeded are freed on the early
  // return.
  Key caKey = newKey(), serverKey = newKey(), otherKey = newKey(), selfKey = newKey();
  if (!caKey || !serverKey || !otherKey || !selfKey) return sslError("key generation");
  Cert ca = makeCert(caKey.get(), "devrelay test CA", nullptr, nullptr, true, nullptr);
  if (!ca) return sslError("CA certificate");
  const char* serverNames =
      "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4,IP:127.0.0.5,"
      "IP:127.0.0.6,IP:127.0.0.7,IP:127.0.0.8,IP:::1";
  Cert server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), false, serverNames);
  // Chains to the same CA but names only wrong.example, so its chain verifies while a check for
  // localhost fails.
  Cert other = makeCert(otherKey.get(), "wrong.example", ca.get(), caKey.get(), false,
                        "DNS:wrong.example");
  // Names localhost but does not chain to the CA.
  Cert self = makeCert(selfKey.get(), "localhost", nullptr, nullptr, false,
                       "DNS:localhost,IP:127.0.0.1,IP:::1");
  if (!server || !other || !self) return sslError("certificate");

  struct Out {
    const char* name;
    std::vector<X509*> certs;
    EVP_PKEY* key;
  };
  // Entries borrow pointers from the unique_ptrs above, which outlive the loop. cert-extra.pem
  // holds the server certificate followed by the self-signed one.
  const Out outs[] = {
      {"ca.pem", {ca.get()}, nullptr},
      {"cert.pem", {server.get()}, nullptr},
      {"key.pem", {}, serverKey.get()},
      {"other.pem", {other.get()}, nullptr},
      {"other-key.pem", {}, otherKey.get()},
      {"selfsigned.pem", {self.get()}, nullptr},
      {"selfsigned-key.pem", {}, selfKey.get()},
      {"cert-extra.pem", {server.get(), self.get()}, nullptr},
  };
  for (const Out& o : outs) {
    // The first write error is returned at once; files written before it are left in place.
    if (auto err = writeFile(dir / o.name, o.certs, o.key)) return err;
  }
  return {};
}

}  // namespace devrelay
