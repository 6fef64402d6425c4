/*
 * Verifies TLS server certificates for clients using OpenSSL. clientContext builds one
 * process-wide client context and swaps OpenSSL's whole-chain check for verifyCallback.
 * configureClient attaches a VerifyData, holding a copy of the config and a failure text, to each
 * SSL through ex data, and also sets SNI and ALPN. It must run before the handshake: during the
 * handshake, verifyCallback reads that data and applies the chosen policy. Insecure accepts any
 * chain, Pinned goes through chainMatchesPinned, and System goes through chainValidForHost against
 * the context's store. Afterwards, verifyFailure returns the text recorded on rejection, and the
 * index's free callback deletes the VerifyData when the SSL is freed.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace net {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees every certificate the stack holds, not just the stack itself.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

std::string opensslError() {
  // Takes the oldest queued error and then clears the rest, so a later call does not report stale
  // errors.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Returns null when the bytes do not parse as a certificate.
X509Ptr fromDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string toDer(X509* x) {
  // Two passes: the first call only measures the encoding, and the second writes it into the
  // string; a failure yields an empty string.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

// Verifies chain against store; returns the OpenSSL verdict.
bool verifyChain(X509_STORE* store, const std::vector<std::string>& derChain, const std::string* host,
                 unsigned long flags, std::string* why) {
  if (derChain.empty()) {
    if (why) *why = "no certificate presented";
    return false;
  }
  X509Ptr leaf = fromDer(derChain[0]);
  if (!leaf) {
    if (why) *why = "unparsable certificate";
    return false;
  }
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  // The rest of the chain is given as untrusted intermediates; any entry that fails to parse is
  // dropped.
  for (size_t i = 1; i < derChain.size(); ++i) {
    if (X509Ptr c = fromDer(derChain[i])) sk_X509_push(untrusted.get(), c.release());
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  // Returns false without setting why.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf.get(), untrusted.get()) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Callers choose the flags, for example X509_V_FLAG_PARTIAL_CHAIN to let a non-root pin act as
  // the anchor.
  X509_VERIFY_PARAM_set_flags(param, flags);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host) {
    boost::system::error_code ec;
    // A host that parses as an IP address is matched against the certificate's IP entries; any
    // other host is matched as a DNS name.
    boost::asio::ip::make_address(*host, ec);
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host->c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host->c_str(), host->size());
    }
  }
  bool ok = X509_verify_cert(ctx.get()) == 1;
  // why gets OpenSSL's text for the error the chain check stopped at.
  if (!ok && why) *why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  return ok;
}

// Per-connection data of the verification callback.
struct VerifyData {
  TlsClientConfig cfg;
  std::string failure;
};

int exDataIndex() {
  // The index is allocated once, on first use; its free callback deletes the VerifyData when
  // OpenSSL frees the SSL.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long,
                                                                         void*) { delete static_cast<VerifyData*>(ptr); });
  return idx;
}

std::vector<std::string> peerChain(X509_STORE_CTX* ctx) {
  std::vector<std::string> out;
  // Leaf first, then the peer's untrusted certificates, skipping any copy of the leaf found among
  // them.
  if (X509* leaf = X509_STORE_CTX_get0_cert(ctx)) out.push_back(toDer(leaf));
  STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; rest && i < sk_X509_num(rest); ++i) {
    X509* c = sk_X509_value(rest, i);
    std::string der = toDer(c);
    if (!out.empty() && der == out[0]) continue;
    out.push_back(std::move(der));
  }
  return out;
}

// Whole-chain verification hook: replaces OpenSSL's built-in check for the pinned and
// insecure policies, and runs the standard check for the system policy.
int verifyCallback(X509_STORE_CTX* ctx, void*) {
  // OpenSSL stores the SSL under this index, which is how the callback reaches the connection's
  // VerifyData.
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* vd = ssl ? static_cast<VerifyData*>(SSL_get_ex_data(ssl, exDataIndex())) : nullptr;
  // A connection that configureClient never set up is rejected.
  if (!vd) return 0;
  switch (vd->cfg.policy) {
    case CertPolicy::Insecure:
      return 1;
    case CertPolicy::Pinned:
      if (chainMatchesPinned(peerChain(ctx), vd->cfg.pinned.get())) return 1;
      vd->failure = "no cert matches pinned cert";
      // Failing with this code aborts the handshake, while vd->failure keeps the readable reason
      // for verifyFailure.
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    case CertPolicy::System: {
      std::string why;
      if (chainValidForHost(peerChain(ctx), vd->cfg.host, &why)) return 1;
      vd->failure = "tls: failed to verify certificate: x509: " + why;
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 0;
}

}  // namespace

Result<std::shared_ptr<X509>> parsePemCertificate(std::string_view pem) {
  // A read-only memory BIO over the caller's text, freed on every return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Reads the first PEM block, whatever its type; only the DER parse below checks that it is a
  // certificate.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return fail("failed to parse certificate PEM");
  }
  // The DER is copied out before the OpenSSL buffers are freed.
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  X509Ptr x = fromDer(der);
  if (!x) return fail("failed to parse certificate: " + opensslError());
  return std::shared_ptr<X509>(x.release(), X509_free);
}

bool chainMatchesPinned(const std::vector<std::string>& derChain, X509* pinned) {
  if (!pinned || derChain.empty()) return false;
  // A leaf that is byte-for-byte the pinned certificate is accepted without building a chain.
  if (derChain[0] == toDer(pinned)) return true;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), pinned);
  // The pinned certificate is the only anchor even when it is not self-signed.
  return verifyChain(store.get(), derChain, nullptr, X509_V_FLAG_PARTIAL_CHAIN, nullptr);
}

bool chainValidForHost(const std::vector<std::string>& derChain, const std::string& host, std::string* why) {
  // Uses the shared context's store, which holds the default verify paths and, on Windows, the
  // system roots.
  X509_STORE* store = SSL_CTX_get_cert_store(clientContext().native_handle());
  return verifyChain(store, derChain, &host, 0, why);
}

boost::asio::ssl::context& clientContext() {
  // Allocated once and never deleted, so the context outlives every connection, including during
  // static destruction.
  static boost::asio::ssl::context* ctx = [] {
    auto* holder = new boost::asio::ssl::context(boost::asio::ssl::context::tls_client);
    SSL_CTX* c = holder->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
#ifdef _WIN32
    addWindowsRootStore(SSL_CTX_get_cert_store(c));
#endif
    // Replaces OpenSSL's chain verification for every SSL made from this context with
    // verifyCallback.
    SSL_CTX_set_cert_verify_callback(c, verifyCallback, nullptr);
    // SSL_VERIFY_PEER makes a rejecting callback end the handshake.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return holder;
  }();
  return *ctx;
}

Error configureClient(SSL* ssl, const TlsClientConfig& cfg) {
  // Fails before anything is attached to ssl.
  if (cfg.policy == CertPolicy::Pinned && !cfg.pinned) return Error::msg("pinned policy without a certificate");
  // Owned by ssl from here on and freed through the ex data free callback.
  auto* vd = new VerifyData{cfg, {}};
  SSL_set_ex_data(ssl, exDataIndex(), vd);
  boost::system::error_code ec;
  boost::asio::ip::make_address(cfg.host, ec);
  // SNI is sent only for a non-empty host name, never for an IP literal.
  if (ec && !cfg.host.empty()) SSL_set_tlsext_host_name(ssl, cfg.host.c_str());
  if (!cfg.alpn.empty()) {
    std::string wire;
    for (auto& p : cfg.alpn) {
      // ALPN wire form is a length byte before each name: {"h2", "http/1.1"} becomes a 2, then
      // "h2", then an 8, then "http/1.1".
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  return {};
}

std::string verifyFailure(SSL* ssl) {
  auto* vd = static_cast<VerifyData*>(SSL_get_ex_data(ssl, exDataIndex()));
  // Empty when the connection was never configured or no rejection was recorded.
  return vd ? vd->failure : std::string();
}

}  // namespace net
