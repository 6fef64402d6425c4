/*
 * Implements HKDF-Extract and the TLS 1.3 HKDF-Expand-Label on libcrypto's HKDF, using its
 * extract-only and expand-only modes. Both public functions go through derive, which builds an
 * OSSL_PARAM list for a single call and frees its context before returning, while the fetched
 * algorithm is shared for the whole process. hkdfExpandLabel first serialises the HkdfLabel
 * structure into the info bytes and then expands. A libcrypto failure aborts rather than returning
 * an error, so callers always get a buffer of the size they asked for.
 */
#include "quic/internal/handshake/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "net/error.h"

namespace quic::handshake {

namespace {

// The HKDF implementation is fetched once per process; contexts are made per derivation
// (key derivation happens per key, never per packet).
EVP_KDF* hkdfAlgorithm() {
  // A function-local static is initialised once, even when the first calls run concurrently; the
  // fetched algorithm is never freed.
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!k) BUG_ABORT("quic: HKDF unavailable in libcrypto");
    return k;
  }();
  return kdf;
}

// Any value other than SHA384 maps to SHA-256.
const char* digestName(HashFunction h) { return h == HashFunction::SHA384 ? "SHA384" : "SHA256"; }

// Runs one HKDF step. Extract mode uses `salt` and ignores `info`; expand mode uses `info` and
// ignores `salt`. `key` is the input keying material for extract and the PRK for expand. Fills all
// of `out`, or returns false on any libcrypto failure.
bool derive(HashFunction h, int mode, std::span<const uint8_t> key, std::span<const uint8_t> salt,
            std::span<const uint8_t> info, std::span<uint8_t> out) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdfAlgorithm());
  if (!ctx) return false;
  // OSSL_PARAM wants non-const pointers; the KDF only reads them.
  OSSL_PARAM params[6];
  // At most five of the six slots are filled: digest, mode, key, salt or info, and the end marker.
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                 const_cast<char*>(digestName(h)), 0);
  // The parameter refers to `mode` by address; that local lives until derive returns, which covers
  // the EVP_KDF_derive call.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // An empty key is legal (a zero-length connection ID); give OpenSSL a valid pointer.
  static const uint8_t empty = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.empty() ? &empty : key.data()), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.empty() ? &empty : salt.data()),
        salt.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  // out.size() is the requested output length; in expand mode HKDF cannot give more than 255
  // digests, a bound hkdfExpandLabel checks before calling.
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) > 0;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

// Any value other than SHA384 yields 32.
size_t hashSize(HashFunction h) { return h == HashFunction::SHA384 ? 48 : 32; }

std::vector<uint8_t> hkdfExtract(HashFunction h, std::span<const uint8_t> salt,
                                 std::span<const uint8_t> ikm) {
  // Extract output is always exactly one digest long.
  std::vector<uint8_t> prk(hashSize(h));
  if (!derive(h, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk)) {
    BUG_ABORT("quic: HKDF-Extract invocation failed unexpectedly");
  }
  return prk;
}

std::vector<uint8_t> hkdfExpandLabel(HashFunction h, std::span<const uint8_t> secret,
                                     std::span<const uint8_t> context, std::string_view label,
                                     size_t length) {
  static constexpr std::string_view prefix = "tls13 ";
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255>.
  if (length > 255 * hashSize(h) || label.size() + prefix.size() > 255 || context.size() > 255) {
    // Each bound protects one field: the length must stay within HKDF's 255-digest limit, and the
    // prefixed label and the context must each fit their one-byte length prefix.
    BUG_ABORT("quic: HKDF-Expand-Label invocation failed unexpectedly");
  }
  std::vector<uint8_t> info;
  // 10 covers the two length bytes, the label length byte, the 6-byte prefix and the context
  // length byte; the label "client in" with an empty context gives 2+1+6+9+1 = 19 bytes.
  info.reserve(10 + label.size() + context.size());
  // The output length is big-endian, so a 32-byte request starts the info with 0x00 0x20.
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(prefix.size() + label.size()));
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());

  std::vector<uint8_t> out(length);
  // The empty salt has no effect because expand mode ignores it.
  if (!derive(h, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, info, out)) {
    BUG_ABORT("quic: HKDF-Expand-Label invocation failed unexpectedly");
  }
  return out;
}

}  // namespace quic::handshake
