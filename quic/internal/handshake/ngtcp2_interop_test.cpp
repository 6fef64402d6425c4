// Our TLS driver and packet protection against an independent peer: an in-process ngtcp2
// server (with its GnuTLS helper) completes handshakes with us under version 1 and the
// version 2 draft, with and without a Retry whose integrity tag the server's library
// computes (Retry tags alone also for draft-29). Datagrams pass in memory; the test
// assembles and opens the packets itself, as the connection does in production.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <cstring>
#include <map>

#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/retry.h"
#include "quic/internal/handshake/tls_test_peer.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/header.h"

namespace quic::handshake {
namespace {

using namespace protocol;
using Bytes = std::vector<uint8_t>;

// Size of every buffer the server hands to ngtcp2, both for the Retry and for each packet `write`
// produces; each buffer is then shrunk to the length ngtcp2 reports.
constexpr size_t kMaxDatagram = 1452;
// Every Retry carries this token. `accept` only checks whether a later Initial has a token at all,
// never its bytes, and the second test compares the parsed token with it.
const std::string kRetryToken = "retry token";

// ngtcp2 timestamps are nanoseconds taken from the steady clock's epoch. Every ngtcp2 call in this
// file uses this one function, so the intervals ngtcp2 measures between calls stay consistent.
ngtcp2_tstamp nowTS() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Copies the bytes and length of one of our connection IDs into ngtcp2's own struct, so ngtcp2 can
// be handed IDs chosen on our side.
ngtcp2_cid toCID(const ConnectionID& c) {
  ngtcp2_cid r;
  ngtcp2_cid_init(&r, c.Bytes().data(), static_cast<size_t>(c.Len()));
  return r;
}
// The reverse of `toCID`, used to compare IDs that ngtcp2 reports against our own.
ConnectionID fromCID(const ngtcp2_cid& c) { return ConnectionID(std::span<const uint8_t>(c.data, c.datalen)); }

// Any failure of the GnuTLS generator aborts the whole process, so no caller ever goes on with
// unfilled connection IDs or tokens.
void fillRandom(uint8_t* p, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, p, n) != 0) std::abort();
}

// One ngtcp2 server connection, made from the first Initial it accepts. With `retry` the
// first Initial without a token is answered with a Retry instead.
class ngServer {
 public:
  // Both ends sit on the loopback address. The ports match the two addresses the client passes to
  // `NewCryptoSetupClient`, with the server on 443 and the client on 50000.
  explicit ngServer(bool retry) : doRetry_(retry) {
    local_.sin_family = remote_.sin_family = AF_INET;
    local_.sin_port = htons(443);
    remote_.sin_port = htons(50000);
    inet_pton(AF_INET, "127.0.0.1", &local_.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &remote_.sin_addr);
    path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_};
    path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_};
    // ngtcp2's crypto helpers start from the GnuTLS session pointer set in `accept` and use this
    // callback to reach `conn_`. Because `user_data` and `path_` both point into this object, it
    // is made non-copyable.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ngServer*>(r->user_data)->conn_; };
    ref_.user_data = this;
  }
  // The connection is deleted before the session it drives, and the session before the credentials
  // it uses.
  ~ngServer() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }
  ngServer(const ngServer&) = delete;
  ngServer& operator=(const ngServer&) = delete;

  // One datagram from the client; the datagrams the server answers with.
  std::vector<Bytes> receive(std::span<const uint8_t> dgram) {
    // Until a connection exists, each datagram goes to `accept`. When that declines, the only
    // possible answer is a pending Retry, and after a failed parse there is none, so the answer is
    // empty.
    if (!conn_ && !accept(dgram)) return takeRetry();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, dgram.data(), dgram.size(), nowTS());
    // Only the first ngtcp2 error is kept. A datagram that fails to read gets no answer.
    if (rv != 0) {
      if (error == 0) error = rv;
      return {};
    }
    // The version is settled once the ClientHello's transport parameters were read; without
    // them this ngtcp2 aborts in its writer instead of failing the handshake.
    if (ngtcp2_conn_get_negotiated_version(conn_) == 0) {
      missingParams = true;
      return {};
    }
    return write();
  }

  // True only after `accept` has made a connection and ngtcp2 reports the handshake as completed.
  bool complete() const { return conn_ && ngtcp2_conn_get_handshake_completed(conn_); }
  // Null before any connection exists; afterwards, whatever ngtcp2 decoded from the client's
  // ClientHello.
  const ngtcp2_transport_params* clientParams() const {
    return conn_ ? ngtcp2_conn_get_remote_transport_params(conn_) : nullptr;
  }

  // Public so the test can ask ngtcp2 directly for the negotiated version.
  ngtcp2_conn* conn_ = nullptr;
  int error = 0;  // the first failure of ngtcp2
  bool missingParams = false;  // the ClientHello carried no transport parameters it found
  // `scid` is the server's own ID for the real connection. `retryScid` is the source ID of the
  // Retry. `originalDcid` is the client's first destination ID, recorded when the Retry is sent.
  ConnectionID scid, retryScid, originalDcid;
  // Taken from the long header of the latest Initial that `accept` parsed.
  uint32_t version = 0;

 private:
  // False when there is no connection (yet): a Retry may be waiting.
  bool accept(std::span<const uint8_t> dgram) {
    ngtcp2_pkt_hd hd;
    if (int rv = ngtcp2_accept(&hd, dgram.data(), dgram.size()); rv != 0) {
      error = rv;
      return false;
    }
    version = hd.version;
    // A Retry is sent only when one was asked for and the Initial has no token. The client's
    // second Initial carries the token, so it falls through and creates the connection.
    if (doRetry_ && hd.token.len == 0) {
      originalDcid = fromCID(hd.dcid);
      uint8_t id[8];
      fillRandom(id, sizeof id);
      retryScid = ConnectionID(std::span<const uint8_t>(id, sizeof id));
      ngtcp2_cid rscid = toCID(retryScid);
      retryPacket_.emplace(kMaxDatagram);
      auto n = ngtcp2_crypto_write_retry(retryPacket_->data(), retryPacket_->size(), hd.version, &hd.scid, &rscid, &hd.dcid,
                                         reinterpret_cast<const uint8_t*>(kRetryToken.data()), kRetryToken.size());
      // A zero return is turned into -1 so that `error` still becomes nonzero. Shrinking the
      // buffer to zero length makes `takeRetry` send nothing.
      if (n <= 0) error = static_cast<int>(n ? n : -1);
      retryPacket_->resize(n > 0 ? static_cast<size_t>(n) : 0);
      return false;
    }
    // Eight random bytes become the server's source connection ID; the test later compares them
    // with the client's view of the parameters.
    uint8_t id[8];
    fillRandom(id, sizeof id);
    scid = ConnectionID(std::span<const uint8_t>(id, sizeof id));
    ngtcp2_cid ourScid = toCID(scid);

    // The ngtcp2_crypto helpers do the TLS and AEAD work. Randomness for IDs, stateless reset
    // tokens and ngtcp2's own `rand` all comes from GnuTLS.
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fillRandom(dest, len); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
      fillRandom(cid->data, cidlen);
      cid->datalen = cidlen;
      fillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };

    // `initial_ts` sets the starting point for ngtcp2's timers, using the same clock that `nowTS`
    // later reports from.
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowTS();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Flow-control limits for the server, plus `original_dcid`. Without a Retry, `original_dcid`
    // is simply the destination ID of this Initial.
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 16;
    params.initial_max_streams_bidi = 10;
    params.original_dcid = hd.dcid;
    if (hd.token.len > 0) {
      // The second Initial after our Retry: its connection IDs go into the parameters.
      params.original_dcid = toCID(originalDcid);
      params.retry_scid = toCID(retryScid);
      params.retry_scid_present = 1;
    }
    // The client's source ID becomes the server's destination. `this` is passed as user data
    // alongside `ref_`.
    if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &ourScid, &path_, hd.version, &cb, &settings, &params,
                                        nullptr, this);
        rv != 0) {
      error = rv;
      conn_ = nullptr;
      return false;
    }
    // The leaf certificate and key come from the shared test peer as PEM text.
    const auto& c = testpeer::certs();
    gnutls_datum_t cd{reinterpret_cast<unsigned char*>(const_cast<char*>(c.leafPEM.data())),
                      static_cast<unsigned>(c.leafPEM.size())};
    gnutls_datum_t kd{reinterpret_cast<unsigned char*>(const_cast<char*>(c.leafKeyPEM.data())),
                      static_cast<unsigned>(c.leafKeyPEM.size())};
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    // `||` stops at the first failing step. Anything already allocated is still released by the
    // destructor. The priority string allows TLS 1.3 only, without compatibility mode, and ALPN
    // must be "h3", the value the client offers.
    if (gnutls_certificate_allocate_credentials(&cred_) != 0 ||
        gnutls_certificate_set_x509_key_mem(cred_, &cd, &kd, GNUTLS_X509_FMT_PEM) != 0 ||
        gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(session_) != 0 ||
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_) != 0 ||
        gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
      ADD_FAILURE() << "server TLS setup failed";
      return false;
    }
    // Links the session to `ref_`, which is how the ngtcp2 helpers find `conn_`. Setting the
    // native handle makes ngtcp2 drive this session.
    gnutls_session_set_ptr(session_, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return true;
  }

  // Hands out the Retry at most once: the optional is reset, so later calls answer nothing.
  std::vector<Bytes> takeRetry() {
    std::vector<Bytes> out;
    if (retryPacket_ && !retryPacket_->empty()) out.push_back(std::move(*retryPacket_));
    retryPacket_.reset();
    return out;
  }

  // Drains up to 64 packets per incoming datagram. A return of zero means there is nothing more to
  // send; a negative return is recorded once as `error`.
  std::vector<Bytes> write() {
    std::vector<Bytes> out;
    for (int i = 0; i < 64; ++i) {
      Bytes buf(kMaxDatagram);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_pkt(conn_, nullptr, &pi, buf.data(), buf.size(), nowTS());
      if (n <= 0) {
        if (n < 0 && error == 0) error = static_cast<int>(n);
        break;
      }
      buf.resize(static_cast<size_t>(n));
      out.push_back(std::move(buf));
    }
    return out;
  }

  bool doRetry_;
  std::optional<Bytes> retryPacket_;
  sockaddr_in local_{}, remote_{};
  ngtcp2_path path_{};
  ngtcp2_crypto_conn_ref ref_{};
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The client side: our CryptoSetup plus just enough packet handling to carry its crypto
// streams, following the server's connection IDs and a Retry as a connection would.
struct ourClient final : handshakeRunner {
  // The first destination ID is random and also kept as `originalDcid`. The Retry tag check and
  // the parameter assertions compare against it after `dcid` has changed.
  explicit ourClient(VersionNumber v) : version(v) {
    uint8_t id[8];
    fillRandom(id, sizeof id);
    dcid = originalDcid = ConnectionID(std::span<const uint8_t>(id, sizeof id));
    fillRandom(id, sizeof id);
    scid = ConnectionID(std::span<const uint8_t>(id, sizeof id));
    // The test later expects the server to have decoded exactly these values: the max data, the
    // connection ID limit of 4 and our source ID.
    wire::TransportParameters tp;
    tp.InitialMaxData = 1 << 20;
    tp.InitialMaxStreamDataBidiLocal = 1 << 16;
    tp.MaxIdleTimeout = std::chrono::seconds(30);
    tp.ActiveConnectionIDLimit = 4;
    tp.InitialSourceConnectionID = scid;
    TLSConfig conf;
    conf.ServerName = "localhost";
    conf.ALPN = {"h3"};
    // No certificate check, because the server presents the shared test certificate; the server
    // name is still sent.
    conf.Verification = CertCheck::None;
    // Each callback queues TLS output at its own level. `flush` later wraps the queued bytes into
    // packets. The second returned value is not used here.
    auto [c, f] = NewCryptoSetupClient([this](std::span<const uint8_t> b) { queue(EncryptionInitial, b); },
                                       [this](std::span<const uint8_t> b) { queue(EncryptionHandshake, b); },
                                       dcid, "127.0.0.1:50000", "127.0.0.1:443", tp, this, std::move(conf), false,
                                       &rtt, logutils::DefaultLogger(), v);
    cs = std::move(c);
  }

  // handshakeRunner
  void DropKeys(EncryptionLevel) override {}
  // Collected rather than failed on the spot; the test asserts that the list is empty once the
  // rounds are over.
  void OnError(net::Error err) override { errors.push_back(err.message()); }
  void OnHandshakeComplete() override { complete = true; }
  void OnReceivedParams(const wire::TransportParameters& p) override { params = p; }

  void queue(EncryptionLevel l, std::span<const uint8_t> b) {
    auto& s = out[l];
    s.pending.insert(s.pending.end(), b.begin(), b.end());
  }

  // Datagrams carrying the crypto data not sent yet: Initial packets padded to 1200 bytes.
  std::vector<Bytes> flush() {
    std::vector<Bytes> dgrams;
    for (EncryptionLevel l : {EncryptionInitial, EncryptionHandshake}) {
      auto& s = out[l];
      if (s.pending.empty()) continue;
      std::shared_ptr<LongHeaderSealer> sealer;
      if (l == EncryptionInitial) {
        auto r = cs->GetInitialSealer();
        if (!r) continue;
        sealer = *r;
      } else {
        auto r = cs->GetHandshakeSealer();
        if (!r) continue;
        sealer = *r;
      }
      Bytes payload;
      // `Write` returns an error value, so a false result means the frame was encoded.
      wire::CryptoFrame f{static_cast<ByteCount>(s.sent), s.pending};
      EXPECT_FALSE(f.Write(payload, version));
      s.all.insert(s.all.end(), s.pending.begin(), s.pending.end());
      s.sent += s.pending.size();
      s.pending.clear();
      dgrams.push_back(seal(*sealer, l == EncryptionInitial ? PacketTypeInitial : PacketTypeHandshake, payload));
    }
    return dgrams;
  }

  // The packet number is always four bytes, so `Length` counts those four, the payload and the
  // AEAD tag. Example: a 50-byte header, a 300-byte payload and 16 bytes of overhead give 366
  // bytes. The payload is then padded to 1200-50-16=1134 bytes, and the header is written again
  // because `Length` changed.
  Bytes seal(LongHeaderSealer& sealer, PacketType type, Bytes payload) {
    wire::ExtendedHeader h;
    h.IsLongHeader = true;
    h.Type = type;
    h.Version = version;
    h.DestConnectionID = dcid;
    h.SrcConnectionID = scid;
    if (type == PacketTypeInitial) h.Token = token;
    h.PacketNumberLen = PacketNumberLen4;
    h.PacketNumber = nextPN++;
    Bytes hdr;
    h.Length = static_cast<ByteCount>(4 + payload.size() + sealer.Overhead());
    EXPECT_FALSE(h.Write(hdr, version));
    if (type == PacketTypeInitial && hdr.size() + payload.size() + sealer.Overhead() < 1200) {
      payload.resize(1200 - hdr.size() - sealer.Overhead(), 0);  // PADDING
      hdr.clear();
      h.Length = static_cast<ByteCount>(4 + payload.size() + sealer.Overhead());
      EXPECT_FALSE(h.Write(hdr, version));
    }
    Bytes pkt = hdr;
    pkt.resize(hdr.size() + payload.size() + sealer.Overhead());
    // The payload is sealed in place after the header, with the header as associated data.
    sealer.Seal(std::span(pkt).subspan(hdr.size()), payload, h.PacketNumber, std::span(pkt).first(hdr.size()));
    // The packet number is the header's last four bytes. The header-protection sample starts just
    // after them.
    const size_t pnOffset = hdr.size() - 4;
    sealer.EncryptHeader(std::span(pkt).subspan(pnOffset + 4, 16), &pkt[0], std::span(pkt).subspan(pnOffset, 4));
    return pkt;
  }

  // A datagram can hold coalesced packets; `pp.rest` is whatever follows the packet just parsed.
  // Short headers are parsed with our source ID length, because that is the destination ID the
  // server uses.
  void receive(std::span<const uint8_t> dgram) {
    while (!dgram.empty()) {
      wire::ParsedPacket pp;
      if (net::Error err = wire::ParsePacket(dgram, scid.Len(), pp)) {
        ADD_FAILURE() << "unparsable server packet: " << err.message();
        return;
      }
      dgram = pp.rest;
      if (pp.hdr.IsLongHeader && pp.hdr.Type == PacketTypeRetry) {
        handleRetry(pp);
        continue;
      }
      Bytes pkt(pp.data.begin(), pp.data.end());
      open(pp.hdr, pkt);
    }
  }

  void handleRetry(const wire::ParsedPacket& pp) {
    // Only one Retry is accepted. A packet too short to hold its 16-byte tag is ignored. The tag
    // is recomputed over everything before it, with the client's first destination ID.
    if (retried || pp.data.size() < 16) return;
    auto tag = GetRetryIntegrityTag(pp.data.first(pp.data.size() - 16), originalDcid, version);
    if (!std::equal(tag.begin(), tag.end(), pp.data.end() - 16)) {
      droppedRetries++;
      return;
    }
    // From here on, Initials go to the Retry's source ID and carry its token. `retrySrc` is later
    // compared with the server's `retry_source_connection_id`.
    retried = true;
    retrySrc = pp.hdr.SrcConnectionID;
    dcid = pp.hdr.SrcConnectionID;
    token.assign(pp.hdr.Token.begin(), pp.hdr.Token.end());
    cs->ChangeConnectionID(dcid);
    // The ClientHello goes again, from offset 0, under the new Initial keys.
    auto& s = out[EncryptionInitial];
    s.pending = s.all;
    s.all.clear();
    s.sent = 0;
  }

  // Picks the opener by header form. A packet whose keys are not there yet is dropped without
  // failing the test.
  void open(const wire::Header& hdr, Bytes& pkt) {
    EncryptionLevel level = Encryption1RTT;
    std::shared_ptr<LongHeaderOpener> longOpener;
    std::shared_ptr<ShortHeaderOpener> shortOpener;
    if (hdr.IsLongHeader) {
      level = hdr.Type == PacketTypeInitial ? EncryptionInitial : EncryptionHandshake;
      auto r = level == EncryptionInitial ? cs->GetInitialOpener() : cs->GetHandshakeOpener();
      if (!r) return;  // keys not there (yet)
      longOpener = *r;
      // The first long-header packet from the server switches `dcid` to the server's own ID, once.
      // After a Retry that ID differs from the Retry's source.
      if (!switchedDcid) {
        dcid = hdr.SrcConnectionID;
        switchedDcid = true;
      }
    } else {
      auto r = cs->Get1RTTOpener();
      if (!r) return;
      shortOpener = *r;
    }
    const size_t pnOffset = hdr.ParsedLen();
    // Twenty bytes are needed after the unprotected header part: four packet-number bytes plus the
    // 16-byte sample.
    if (pkt.size() < pnOffset + 20) return;
    auto sample = std::span<const uint8_t>(pkt).subspan(pnOffset + 4, 16);
    auto pnBytes = std::span(pkt).subspan(pnOffset, 4);
    // The mask covers four bytes; those past the packet number are payload and restored.
    const Bytes protectedPN(pnBytes.begin(), pnBytes.end());
    if (longOpener) {
      longOpener->DecryptHeader(sample, &pkt[0], pnBytes);
    } else {
      shortOpener->DecryptHeader(sample, &pkt[0], pnBytes);
    }
    // The header is parsed again now that the first byte and packet number are unmasked, which
    // gives the real packet number length.
    quicvarint::Reader r(pkt);
    wire::ExtendedHeader eh;
    if (net::Error err = hdr.ParseExtended(r, version, eh)) {
      ADD_FAILURE() << "extended header: " << err.message();
      return;
    }
    // Example: with a two-byte packet number, bytes 2 and 3 of the copy are written back, because
    // they belong to the payload.
    std::copy(protectedPN.begin() + eh.PacketNumberLen, protectedPN.end(), pnBytes.begin() + eh.PacketNumberLen);
    const size_t hdrLen = eh.ParsedLen();
    auto ad = std::span<const uint8_t>(pkt).first(hdrLen);
    auto body = std::span<const uint8_t>(pkt).subspan(hdrLen);
    // The buffer is sized to the whole body; `Open` returns only the plaintext part of it.
    Bytes plain(body.size());
    net::Result<std::span<uint8_t>> opened;
    if (longOpener) {
      opened = longOpener->Open(plain, body, longOpener->DecodePacketNumber(eh.PacketNumber, eh.PacketNumberLen), ad);
    } else {
      opened = shortOpener->Open(plain, body, std::chrono::steady_clock::now(),
                                 shortOpener->DecodePacketNumber(eh.PacketNumber, eh.PacketNumberLen), eh.KeyPhase,
                                 ad);
    }
    if (!opened) {
      ADD_FAILURE() << protocol::String(level) << " packet does not open: " << opened.error().message();
      return;
    }
    // `ParseNext` yields an empty optional at the end of the payload. CRYPTO frames are delivered
    // and HANDSHAKE_DONE is noted; every other frame is skipped.
    wire::FrameParser parser(false, version);
    quicvarint::Reader fr(*opened);
    for (;;) {
      auto f = parser.ParseNext(fr, level);
      if (!f) {
        ADD_FAILURE() << "server frame: " << f.error().message();
        return;
      }
      if (!f->has_value()) break;
      if (auto* c = std::get_if<wire::CryptoFrame>(&**f)) deliver(level, *c);
      if (std::holds_alternative<wire::HandshakeDoneFrame>(**f)) handshakeDone = true;
    }
  }

  // Crypto data in order, handed over one whole handshake message at a time.
  void deliver(EncryptionLevel level, const wire::CryptoFrame& f) {
    auto& in = received[level];
    in.parts[f.Offset] = f.Data;
    for (auto it = in.parts.begin(); it != in.parts.end() && it->first <= in.offset;) {
      if (it->first + it->second.size() > in.offset) {
        in.stream.insert(in.stream.end(), it->second.begin() + static_cast<ptrdiff_t>(in.offset - it->first),
                         it->second.end());
        in.offset = it->first + it->second.size();
      }
      it = in.parts.erase(it);
    }
    // A handshake message is a 1-byte type and a 3-byte length. Example: 02 00 00 5a is a 4+90
    // byte message, held back until all 94 bytes are there.
    while (in.stream.size() >= 4) {
      size_t len = (size_t{in.stream[1]} << 16) | (size_t{in.stream[2]} << 8) | in.stream[3];
      if (in.stream.size() < 4 + len) break;
      Bytes msg(in.stream.begin(), in.stream.begin() + static_cast<ptrdiff_t>(4 + len));
      in.stream.erase(in.stream.begin(), in.stream.begin() + static_cast<ptrdiff_t>(4 + len));
      cs->HandleMessage(msg, level);
    }
  }

  // `pending` is not sent yet. `all` is everything sent at this level since the start or the last
  // Retry. `sent` is the offset of the next byte.
  struct outStream {
    Bytes pending, all;
    uint64_t sent = 0;
  };
  struct inStream {
    std::map<uint64_t, Bytes> parts;
    uint64_t offset = 0;
    Bytes stream;
  };

  VersionNumber version;
  ConnectionID dcid, originalDcid, scid, retrySrc;
  Bytes token;
  PacketNumber nextPN = 0;
  bool switchedDcid = false, retried = false, complete = false, handshakeDone = false;
  int droppedRetries = 0;
  std::map<EncryptionLevel, outStream> out;
  std::map<EncryptionLevel, inStream> received;
  std::vector<std::string> errors;
  std::optional<wire::TransportParameters> params;
  // `rtt` is declared before `cs`, so it is destroyed after the crypto setup that holds a pointer
  // to it.
  congestion::RTTStats rtt;
  std::unique_ptr<CryptoSetup> cs;
};

TEST(Ngtcp2Interop, HandshakeCompletesWithAnIndependentServer) {
  struct Case {
    VersionNumber version;
    bool retry;
  } cases[] = {
      // Not draft-29: this ngtcp2 server aborts on it before any version is negotiated.
      {Version1, false},
      {Version2, false},
      {Version1, true},
      {Version2, true},
  };
  // Each case uses a fresh server and client. A round sends everything the client has queued, and
  // feeds every answer straight back before the next `flush`. Rounds end when both sides are done,
  // nothing is left to send, or after 20 rounds.
  for (const auto& tc : cases) {
    SCOPED_TRACE(String(tc.version) + (tc.retry ? " with Retry" : ""));
    ngServer server(tc.retry);
    ourClient client(tc.version);
    client.cs->RunHandshake();
    for (int round = 0; round < 20 && !(client.handshakeDone && server.complete()); ++round) {
      auto dgrams = client.flush();
      if (dgrams.empty()) break;
      for (auto& d : dgrams) {
        for (auto& answer : server.receive(d)) client.receive(answer);
      }
    }
    // Checked first, because without parameters the server stopped early and every later check
    // would fail for that reason.
    ASSERT_FALSE(server.missingParams) << "the server found no transport parameters in our ClientHello";
    // The message after `<<` is evaluated only when the assertion fails, so `errors[0]` is read
    // only when an error exists.
    ASSERT_TRUE(client.errors.empty()) << client.errors[0];
    EXPECT_EQ(server.error, 0) << ngtcp2_strerror(server.error);
    EXPECT_EQ(server.version, tc.version);
    EXPECT_EQ(client.retried, tc.retry);
    EXPECT_EQ(client.droppedRetries, 0);
    ASSERT_TRUE(server.complete());
    EXPECT_EQ(ngtcp2_conn_get_negotiated_version(server.conn_), tc.version);
    ASSERT_TRUE(client.complete);
    // The server's HANDSHAKE_DONE came in a 1-RTT packet that our keys opened.
    EXPECT_TRUE(client.handshakeDone);

    // Each side got the other's transport parameters.
    const ngtcp2_transport_params* theirs = server.clientParams();
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(theirs->initial_max_data, 1u << 20);
    EXPECT_EQ(theirs->active_connection_id_limit, 4u);
    EXPECT_EQ(fromCID(theirs->initial_scid), client.scid);
    ASSERT_TRUE(client.params.has_value());
    EXPECT_EQ(client.params->InitialMaxData, 1 << 20);
    EXPECT_EQ(client.params->OriginalDestinationConnectionID, client.originalDcid);
    EXPECT_EQ(client.params->InitialSourceConnectionID, server.scid);
    if (tc.retry) {
      ASSERT_TRUE(client.params->RetrySourceConnectionID.has_value());
      EXPECT_EQ(*client.params->RetrySourceConnectionID, client.retrySrc);
      EXPECT_EQ(client.retrySrc, server.retryScid);
    } else {
      EXPECT_FALSE(client.params->RetrySourceConnectionID.has_value());
    }
  }
}

// The Retry goes to `dcid`, comes from `scid` and is tagged for `odcid`. It is parsed with a
// destination ID length of 4, matching `dcid`.
TEST(Ngtcp2Interop, RetryTagsOfTheServersLibraryCheckOut) {
  const ConnectionID odcid{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  const ConnectionID dcid{1, 2, 3, 4}, scid{5, 6, 7, 8, 9};
  for (VersionNumber v : {Version1, Version2, VersionDraft29}) {
    SCOPED_TRACE(String(v));
    ngtcp2_cid d = toCID(dcid), s = toCID(scid), o = toCID(odcid);
    Bytes pkt(256);
    auto n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), v, &d, &s, &o,
                                       reinterpret_cast<const uint8_t*>(kRetryToken.data()), kRetryToken.size());
    ASSERT_GT(n, 16);
    pkt.resize(static_cast<size_t>(n));
    wire::ParsedPacket pp;
    ASSERT_FALSE(wire::ParsePacket(pkt, 4, pp));
    EXPECT_EQ(pp.hdr.Type, PacketTypeRetry);
    EXPECT_EQ(std::string(pp.hdr.Token.begin(), pp.hdr.Token.end()), kRetryToken);
    auto tag = GetRetryIntegrityTag(std::span(pkt).first(pkt.size() - 16), odcid, v);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), pkt.end() - 16));
    // Another original connection ID gives another tag.
    auto other = GetRetryIntegrityTag(std::span(pkt).first(pkt.size() - 16), dcid, v);
    EXPECT_FALSE(std::equal(other.begin(), other.end(), pkt.end() - 16));
  }
}

}  // namespace
}  // namespace quic::handshake
