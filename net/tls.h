// TLS client helpers over OpenSSL: PEM certificates, and the three ways a client judges a
// server's certificate (system roots with host name, none at all, or a pinned certificate).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"

namespace net {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Decodes the first PEM block of pem and parses it as an X.509 certificate. Errors:
// "failed to parse certificate PEM" when there is no PEM block, "failed to parse
// certificate: <reason>" when the block is not a certificate.
Result<std::shared_ptr<X509>> parsePemCertificate(std::string_view pem);

// True when chain (the server's list, leaf first, as DER) is accepted with pinned as the
// only trust anchor: the leaf equals pinned byte for byte, or the chain validates by
// standard X.509 path validation ending at pinned. No host-name check.
bool chainMatchesPinned(const std::vector<std::string>& derChain, X509* pinned);

// True when chain validates against the system's trusted roots (which honour
// SSL_CERT_FILE / SSL_CERT_DIR) and the leaf is valid for host (a name or an IP literal).
bool chainValidForHost(const std::vector<std::string>& derChain, const std::string& host, std::string* why = nullptr);

enum class CertPolicy { System, Insecure, Pinned };

struct TlsClientConfig {
  CertPolicy policy = CertPolicy::System;
  std::string host;               // server name: host-name check and SNI (SNI only for names)
  std::shared_ptr<X509> pinned;   // for CertPolicy::Pinned
  std::vector<std::string> alpn;  // empty: no ALPN offered
};

#ifdef _WIN32
// Adds the certificates of the Windows ROOT system store to store. OpenSSL has no trust
// store of its own on Windows; this is what "the system's trusted roots" means there.
// Returns how many certificates were read.
int addWindowsRootStore(X509_STORE* store);
#endif

// Shared client context with default versions and ciphers and the system roots loaded.
boost::asio::ssl::context& clientContext();

// Prepares ssl for a handshake under cfg. A rejected certificate fails the handshake; for a
// pinned certificate the failure text is "no cert matches pinned cert".
Error configureClient(SSL* ssl, const TlsClientConfig& cfg);

// The reason recorded when a pinned check rejected a peer, if any, for error texts.
std::string verifyFailure(SSL* ssl);

}  // namespace net
