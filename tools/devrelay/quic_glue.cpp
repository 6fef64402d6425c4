/*
 * Ties together ngtcp2 for QUIC, nghttp3 for HTTP/3 and GnuTLS for TLS, and adds UDP socket
 * helpers for both server and client use. drain builds outgoing packets by calling a PacketMaker
 * until the connection has nothing left to send or a packet limit is reached. H3Output supplies
 * that maker for HTTP/3 connections: it takes over the control stream so it can add a datagram
 * setting to the first SETTINGS frame, and it keeps those bytes itself. BatchSender groups packets
 * bound for one destination into segmented sends, and recvBatch reads datagrams several per system
 * call. SettingsTap reads the peer's SETTINGS, and runClientLoop drives one client connection
 * until it ends or times out.
 */
#include "tools/devrelay/quic_glue.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/socket_calls.h"

namespace quicglue {

// Nanoseconds on the steady clock, the same unit as NGTCP2_SECONDS, so ngtcp2 expiry times can be
// subtracted from it directly, as pollUntil does.
ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void randomBytes(uint8_t* dst, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, dst, n); }

namespace {

void randCallback(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

// A client's new connection IDs and their stateless reset tokens are simply random. The server
// instead derives its tokens from a key in newServerConnectionId.
int clientNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// 4 MiB socket buffers are requested; the kernel may grant less.
constexpr int kSocketBuffer = 4 << 20;
// Caps every packet that drain builds, even when the peer would accept larger UDP payloads.
constexpr size_t kMaxPacketSize = 1500;  // largest packet built

}  // namespace

// A server needs only recv_client_initial. A client needs client_initial, retry handling and its
// own generator of connection IDs. Both roles share the crypto and rand callbacks.
ngtcp2_callbacks baseCallbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.get_new_connection_id = clientNewConnectionId;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCallback;
  return cb;
}

// The raw ID bytes become a string key. The length is part of the key, so IDs of different lengths
// never compare equal.
std::string cidKey(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cidKey(const ngtcp2_cid& cid) { return cidKey(cid.data, cid.datalen); }

// The reset token is computed from the key and the CID, so the same key produces the same token
// for that CID again. Returns ngtcp2's result, 0 on success.
int newServerConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen, const uint8_t* key, size_t keylen) {
  randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  return ngtcp2_crypto_generate_stateless_reset_token(token, key, keylen, cid);
}

// Both connection IDs are random: the destination ID is 18 bytes and the source ID 17, each within
// QUIC's 20-byte limit.
int newClientConn(ngtcp2_conn** qc, const ngtcp2_path& path, uint32_t version, const ngtcp2_callbacks& cb,
                  const ngtcp2_transport_params& params, void* user) {
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings = clientSettings();
  return ngtcp2_conn_client_new(qc, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, user);
}

// The path only points at the caller's socket addresses, so those must stay alive for as long as
// the path is used.
ngtcp2_path makePath(void* local, socklen_t localLen, void* remote, socklen_t remoteLen) {
  ngtcp2_path p{};
  p.local.addr = static_cast<ngtcp2_sockaddr*>(local);
  p.local.addrlen = localLen;
  p.remote.addr = static_cast<ngtcp2_sockaddr*>(remote);
  p.remote.addrlen = remoteLen;
  return p;
}

// When bind fails, errno is saved across close so the caller sees bind's error. On success, bound
// receives the address actually bound, including the port chosen when port 0 was asked for.
int bindUdp(const sockaddr* addr, socklen_t len, sockaddr_storage* bound, socklen_t* boundLen) {
  int fd = ::socket(addr->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  if (::bind(fd, addr, len) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  *boundLen = sizeof *bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(bound), boundLen);
  return fd;
}

int connectUdpLoopback(uint16_t port, sockaddr_in* local, sockaddr_in* remote) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  *remote = sockaddr_in{};
  remote->sin_family = AF_INET;
  remote->sin_port = htons(port);
  remote->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(remote), sizeof *remote) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  socklen_t len = sizeof *local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(local), &len);
  return fd;
}

// The handshake must finish within 10 seconds. The congestion controller comes from the caller,
// normally through parseCcAlgo.
ngtcp2_settings serverSettings(ngtcp2_cc_algo cc) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowTs();
  settings.cc_algo = cc;
  settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  return settings;
}

std::optional<ngtcp2_cc_algo> parseCcAlgo(std::string_view name) {
  if (name == "cubic") return NGTCP2_CC_ALGO_CUBIC;
  if (name == "reno") return NGTCP2_CC_ALGO_RENO;
  if (name == "bbr") return NGTCP2_CC_ALGO_BBR;
  if (name == "bbr2") return NGTCP2_CC_ALGO_BBR2;
  return std::nullopt;
}

// Lets the client's flow-control windows grow to 24 MiB for the connection and 16 MiB for each
// stream.
ngtcp2_settings clientSettings() {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowTs();
  settings.max_window = 24u << 20;
  settings.max_stream_window = 16u << 20;
  return settings;
}

// odcid is the destination CID from the client's first packet, which the server has to echo back.
// The reset token is derived from scid with the same key that newServerConnectionId uses.
void setServerParams(ngtcp2_transport_params& params, const ngtcp2_cid& odcid, const ngtcp2_cid& scid,
                     const uint8_t* key, size_t keylen) {
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 8;
  params.original_dcid = odcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, key, keylen, &scid);
}

// If gnutls_init fails, *tls is set to null. If a later step fails, the session already exists and
// the caller still owns it. The session pointer ref is how the ngtcp2 crypto callbacks and the
// draft-parameter callbacks find the connection. GNUTLS_ALPN_MANDATORY makes the handshake fail
// when the client offers none of alpns.
int setupServerSession(gnutls_session_t* tls, unsigned flags, const char* priority,
                       gnutls_certificate_credentials_t cred, const std::vector<std::string>& alpns,
                       ngtcp2_crypto_conn_ref* ref, ngtcp2_conn* qc) {
  if (int rv = gnutls_init(tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | flags); rv != 0) {
    *tls = nullptr;
    return rv;
  }
  if (int rv = gnutls_priority_set_direct(*tls, priority, nullptr); rv != 0) return rv;
  if (int rv = ngtcp2_crypto_gnutls_configure_server_session(*tls); rv != 0) return rv;
  if (int rv = addDraftTransportParams(*tls); rv != 0) return rv;
  gnutls_session_set_ptr(*tls, ref);
  gnutls_credentials_set(*tls, GNUTLS_CRD_CERTIFICATE, cred);
  std::vector<gnutls_datum_t> alpn;
  for (const auto& a : alpns)
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  gnutls_alpn_set_protocols(*tls, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY);
  ngtcp2_conn_set_tls_native_handle(qc, *tls);
  return 0;
}

// Returns an empty string on success, or a message when the CA file yields no certificate. With no
// caFile, the server certificate is not verified. With one, it must verify for the name
// "localhost".
std::string setupClientSession(gnutls_session_t* tls, gnutls_certificate_credentials_t* cred,
                               const std::string& caFile, const std::string& alpn, ngtcp2_crypto_conn_ref* ref,
                               ngtcp2_conn* qc) {
  gnutls_certificate_allocate_credentials(cred);
  if (!caFile.empty() && gnutls_certificate_set_x509_trust_file(*cred, caFile.c_str(), GNUTLS_X509_FMT_PEM) <= 0)
    return "cannot load " + caFile;
  gnutls_init(tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  gnutls_priority_set_direct(*tls, kTls13Priority, nullptr);
  ngtcp2_crypto_gnutls_configure_client_session(*tls);
  gnutls_session_set_ptr(*tls, ref);
  gnutls_credentials_set(*tls, GNUTLS_CRD_CERTIFICATE, *cred);
  gnutls_server_name_set(*tls, GNUTLS_NAME_DNS, "localhost", 9);
  if (!caFile.empty()) gnutls_session_set_verify_cert(*tls, "localhost", 0);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  gnutls_alpn_set_protocols(*tls, &proto, 1, 0);
  ngtcp2_conn_set_tls_native_handle(qc, *tls);
  return "";
}

// A crypto failure closes with the TLS alert as the transport error. Otherwise an application code
// is sent when one is given, and the library error is mapped last. runClientLoop passes liberr 0
// with its closeCode.
ngtcp2_connection_close_error closeErrorFor(ngtcp2_conn* qc, int liberr, std::optional<uint64_t> appError) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(qc), nullptr, 0);
  else if (appError)
    ngtcp2_connection_close_error_set_application_error(&ccerr, *appError, nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  return ccerr;
}

// Returns false when no close packet could be written. The packet is kept in packet, and deadline
// is set to three probe timeouts from now.
bool Closing::start(ngtcp2_conn* qc, const ngtcp2_path& path, const ngtcp2_connection_close_error& ccerr) {
  packet.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE + 300);
  ngtcp2_path p = path;
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(qc, &p, &pi, packet.data(), packet.size(), &ccerr, nowTs());
  if (n <= 0) return false;
  packet.resize(static_cast<size_t>(n));
  deadline = nowTs() + 3 * ngtcp2_conn_get_pto(qc);
  return true;
}

// The number of full-size packets that fit in one send quantum, and never less than 1. A quantum
// of 15000 with 1200-byte payloads gives 12.
size_t burstLimit(ngtcp2_conn* qc) {
  return std::max<size_t>(1, ngtcp2_conn_get_send_quantum(qc) / ngtcp2_conn_get_max_tx_udp_payload_size(qc));
}

// Each packet is built in a stack buffer and handed to send before the next one is made, so send
// must use or copy the bytes at once.
int drain(ngtcp2_conn* qc, const ngtcp2_path& path, size_t maxPackets, const PacketMaker& make,
          const PacketSink& send) {
  // One packet at a time through a buffer of our own.
  struct Out final : PacketOut {
    explicit Out(const PacketSink& s) : send(s) {}
    uint8_t* room(size_t) override { return buf; }
    void commit(size_t len) override { send(buf, len); }
    uint8_t buf[kMaxPacketSize];
    const PacketSink& send;
  } out(send);
  return drain(qc, path, maxPackets, make, out);
}

// One timestamp covers the whole burst, and update_pkt_tx_time records it for ngtcp2's pacing.
// maxUdp is the smaller of the peer's limit and kMaxPacketSize: with the peer at 1452, it is 1452.
// An error is returned at once, without recording the send time.
int drain(ngtcp2_conn* qc, const ngtcp2_path& path, size_t maxPackets, const PacketMaker& make, PacketOut& out) {
  ngtcp2_tstamp ts = nowTs();
  size_t maxUdp = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(qc), kMaxPacketSize);
  ngtcp2_path p = path;
  // Only sent packets count: after WRITE_MORE the packet under construction must be
  // finished (in the same space) before the connection may read again.
  for (size_t packets = 0; packets < maxPackets;) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = make(&p, &pi, out.room(maxUdp), maxUdp, ts);
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    out.commit(static_cast<size_t>(n));
    ++packets;
  }
  ngtcp2_conn_update_pkt_tx_time(qc, ts);
  return 0;
}

// UINT64_MAX means no timer, so the wait lasts until a descriptor is ready. A deadline already
// past gives a zero wait. A deadline 1.5 s away becomes tv_sec 1 and tv_nsec 500000000.
int pollUntil(pollfd* fds, size_t n, ngtcp2_tstamp exp) {
  timespec timeout{};
  timespec* tp = nullptr;
  if (exp != UINT64_MAX) {
    ngtcp2_tstamp now = nowTs();
    uint64_t wait = exp > now ? exp - now : 0;
    timeout.tv_sec = static_cast<time_t>(wait / NGTCP2_SECONDS);
    timeout.tv_nsec = static_cast<long>(wait % NGTCP2_SECONDS);
    tp = &timeout;
  }
  return ::ppoll(fds, n, tp, nullptr);
}

// Sends bytes built elsewhere. Callers can instead build a packet in place using prepare and
// commit.
void BatchSender::add(const uint8_t* data, size_t len, const sockaddr_storage& to, socklen_t toLen) {
  std::memcpy(prepare(len, to, toLen), data, len);
  commit(len);
}

// A packet joins the current run only when all of these hold: the destination has the same length
// and bytes, the run has not been closed by a short packet, there are fewer than kMaxSegments
// packets, and maxLen still fits in kMaxBytes. Otherwise the run is flushed and the packet starts
// a new run. The pointer returned stays valid until commit.
uint8_t* BatchSender::prepare(size_t maxLen, const sockaddr_storage& to, socklen_t toLen) {
  bool joins = count_ > 0 && !closedRun_ && count_ < kMaxSegments && used_ + maxLen <= kMaxBytes &&
               toLen == toLen_ && std::memcmp(&to, &to_, toLen) == 0;
  if (count_ > 0 && !joins) flush();
  if (count_ == 0) {
    to_ = to;
    toLen_ = toLen;
  }
  return buf_.get() + used_;
}

// The first packet's length sets the segment size for the run. Example: after two 1200-byte
// packets, a 1250-byte one flushes the run and is moved to the start of the buffer. It is moved
// with memmove because the regions may overlap, and p is saved first because flush resets used_.
void BatchSender::commit(size_t len) {
  if (count_ > 0 && len > segment_) {
    // Longer than the run's segments: the run goes first, this packet starts the next.
    uint8_t* p = buf_.get() + used_;
    flush();
    std::memmove(buf_.get(), p, len);
  }
  if (count_ == 0) segment_ = len;
  used_ += len;
  ++count_;
  // Only the last packet of a segmented send may be shorter than the others.
  if (len < segment_) closedRun_ = true;
}

// Queued packets are flushed first so that this one cannot overtake them.
void BatchSender::sendNow(const uint8_t* data, size_t len, const sockaddr_storage& to, socklen_t toLen) {
  flush();
  [[maybe_unused]] auto r = ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&to), toLen);
}

// Segmentation is tried only for a run of more than one packet. The listed errors turn gso_ off
// for good, and the run is then resent packet by packet. Other send errors are not retried. Split
// by segment_, a run of 3000 bytes with 1200-byte segments goes out as 1200, 1200 and 600.
void BatchSender::flush() {
  if (count_ == 0) return;
  bool alone = count_ == 1 || !gso_;
  if (!alone) {
    if (net::sendSegmented(fd_, &to_, toLen_, std::span<const uint8_t>(buf_.get(), used_),
                           static_cast<uint16_t>(segment_)) < 0 &&
        (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      // No segmentation offload here: from now on every packet goes alone.
      gso_ = false;
      alone = true;
    }
  }
  if (alone) {
    for (size_t at = 0; at < used_; at += segment_) sendAlone(buf_.get() + at, std::min(segment_, used_ - at));
  }
  used_ = 0;
  count_ = 0;
  closedRun_ = false;
}

void BatchSender::sendAlone(const uint8_t* data, size_t len) {
  [[maybe_unused]] auto r = ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&to_), toLen_);
}

void recvBatch(int fd, std::vector<uint8_t>& buf,
               const std::function<void(const uint8_t*, size_t, const sockaddr_storage&, socklen_t)>& f) {
  // Several datagrams per system call, each in a slot large enough for any datagram; a
  // call that fills fewer slots than it offered found the queue empty, so no further call
  // is made just to learn that.
  constexpr size_t kSlots = 16;
  constexpr size_t kSlotSize = 65536;
  // The call returns after 256 datagrams even when more are waiting.
  constexpr size_t kMaxDatagrams = 256;
  // The buffer grows once to 16 slots of 64 KiB and is kept by the caller for later calls. Each
  // pointer passed to f is valid only until the next recvmmsg reuses its slot.
  if (buf.size() < kSlots * kSlotSize) buf.resize(kSlots * kSlotSize);
  mmsghdr msgs[kSlots];
  iovec iov[kSlots];
  sockaddr_storage from[kSlots];
  for (size_t taken = 0; taken < kMaxDatagrams;) {
    for (size_t i = 0; i < kSlots; ++i) {
      iov[i] = {buf.data() + i * kSlotSize, kSlotSize};
      // The headers are rebuilt on every round because recvmmsg overwrites msg_namelen and
      // msg_len.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd, msgs, kSlots, 0, nullptr);
    // An error, including EAGAIN on the nonblocking socket, ends the batch without being reported.
    if (n <= 0) break;
    for (int i = 0; i < n; ++i)
      f(buf.data() + static_cast<size_t>(i) * kSlotSize, msgs[i].msg_len, from[i], msgs[i].msg_hdr.msg_namelen);
    taken += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < kSlots) break;
  }
}

// The reply's destination CID is the client's source CID and its source CID is the client's
// destination CID. The unused bits of the first byte are filled at random.
ngtcp2_ssize writeVersionNegotiation(uint8_t* buf, size_t len, const ngtcp2_version_cid& vc, const uint32_t* versions,
                                     size_t n) {
  uint8_t unused = 0;
  randomBytes(&unused, 1);
  return ngtcp2_pkt_write_version_negotiation(buf, len, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, n);
}

// The loop writes first, then repeats: ask round(), check the deadline, wait, read, handle timers,
// write. A round() that returns true ends the loop with Done. The overall timeout counts from
// entry, not from each wait.
LoopEnd runClientLoop(int fd, ngtcp2_conn* qc, const ngtcp2_path& path, std::chrono::milliseconds timeout,
                      const ClientLoop& loop) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buf(65536);
  loop.write();
  while (!loop.ended()) {
    if (loop.round()) {
      // Done: say goodbye so the server does not wait for the idle timeout.
      auto ccerr = closeErrorFor(qc, 0, loop.closeCode);
      Closing closing;
      // One close packet is sent once, with no resend.
      if (closing.start(qc, path, ccerr)) [[maybe_unused]] auto r = ::send(fd, closing.packet.data(), closing.packet.size(), 0);
      return LoopEnd::Done;
    }
    if (std::chrono::steady_clock::now() > deadline) return LoopEnd::TimedOut;
    ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(qc), now = nowTs();
    // The wait is capped by the connection's next timer and by maxWait, which defaults to 100 ms.
    uint64_t waitNs = std::min<uint64_t>(exp > now ? exp - now : 0,
                                         loop.maxWait ? loop.maxWait() : 100 * NGTCP2_MILLISECONDS);
    pollfd pfd{fd, POLLIN, 0};
    pollUntil(&pfd, 1, nowTs() + waitNs);
    if (pfd.revents & POLLIN) {
      for (int i = 0; i < 256 && !loop.ended(); ++i) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // A failed recv, which is EAGAIN once the socket is drained, ends the reading for this
        // wakeup.
        if (n < 0) break;
        ngtcp2_path p = path;
        ngtcp2_pkt_info pi{};
        if (int rv = ngtcp2_conn_read_pkt(qc, &p, &pi, buf.data(), static_cast<size_t>(n), nowTs()); rv != 0)
          loop.fail("read", rv);
      }
      if (loop.ended()) return LoopEnd::Ended;
    }
    // Expired timers, such as retransmission or idle timeouts, are handled before the next write.
    if (ngtcp2_conn_get_expiry(qc) <= nowTs()) {
      if (int rv = ngtcp2_conn_handle_expiry(qc, nowTs()); rv != 0) {
        loop.fail("expiry", rv);
        return LoopEnd::Ended;
      }
    }
    loop.write();
  }
  return LoopEnd::Ended;
}

namespace {

// The codepoint under which addDraftTransportParams registers its extension.
constexpr unsigned kDraftTransportParamsExt = 0xffa5;

// Finds the connection through the ngtcp2_crypto_conn_ref set as the session pointer; returns null
// when none is set.
ngtcp2_conn* connOfSession(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref ? ref->get_conn(ref) : nullptr;
}

// The peer's parameters from this extension are decoded into the connection. A failure aborts the
// handshake with an illegal-parameter error.
int recvDraftParams(gnutls_session_t session, const unsigned char* data, size_t len) {
  ngtcp2_conn* qc = connOfSession(session);
  if (!qc || ngtcp2_conn_decode_remote_transport_params(qc, data, len) != 0)
    return GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
  return 0;
}

// Data is added only in EncryptedExtensions; in any other message, returning 0 adds nothing. The
// parameters must encode within 512 bytes, and the number of bytes appended is returned.
int sendDraftParams(gnutls_session_t session, gnutls_buffer_t buf) {
  if (!(gnutls_ext_get_current_msg(session) & GNUTLS_EXT_FLAG_EE)) return 0;
  ngtcp2_conn* qc = connOfSession(session);
  if (!qc) return GNUTLS_E_INTERNAL_ERROR;
  uint8_t params[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(qc, params, sizeof params);
  if (n < 0) return GNUTLS_E_INTERNAL_ERROR;
  if (int rv = gnutls_buffer_append_data(buf, params, static_cast<size_t>(n)); rv < 0) return rv;
  return static_cast<int>(n);
}

}  // namespace

// Registers the extension on this session alone, allowed in ClientHello and EncryptedExtensions.
// setupServerSession calls it before the handshake starts.
int addDraftTransportParams(gnutls_session_t session) {
  return gnutls_session_ext_register(session, "quic_transport_parameters_draft", kDraftTransportParamsExt,
                                     GNUTLS_EXT_TLS, recvDraftParams, sendDraftParams, nullptr, nullptr, nullptr,
                                     GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
}

// QUIC variable-length integer: the top two bits of the first byte give a length of 1, 2, 4 or 8
// bytes. 300 becomes 0x41 0x2c.
void putVarint(std::string& out, uint64_t v) {
  if (v < 0x40) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x4000) {
    out.push_back(static_cast<char>(0x40 | (v >> 8)));
    out.push_back(static_cast<char>(v));
  } else if (v < 0x40000000) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

// pos advances only on success. Bytes 0x41 0x2c give n = 2 and then (0x01 << 8) | 0x2c = 300.
bool getVarint(const uint8_t* p, size_t len, size_t* pos, uint64_t* v) {
  if (*pos >= len) return false;
  size_t n = size_t{1} << (p[*pos] >> 6);
  if (len - *pos < n) return false;
  uint64_t x = p[*pos] & 0x3f;
  for (size_t i = 1; i < n; ++i) x = (x << 8) | p[*pos + i];
  *pos += n;
  *v = x;
  return true;
}

namespace {

// HTTP/3 control stream type and SETTINGS frame type.
constexpr uint64_t kControlStreamType = 0x00;
constexpr uint64_t kSettingsFrame = 0x04;
// At most 64 KiB of a stream's prefix is buffered before that stream is given up.
constexpr size_t kMaxPrefix = 64 << 10;

// Parses "stream type, frame type, length, payload" of a control stream prefix. Returns
// false while incomplete; on success *payloadAt and *payloadLen locate the first frame's body.
bool firstFrame(const std::string& b, uint64_t* streamType, uint64_t* frameType, size_t* payloadAt, size_t* payloadLen) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  size_t pos = 0;
  uint64_t len = 0;
  if (!getVarint(p, b.size(), &pos, streamType)) return false;
  // For any other stream type the result is true with only streamType set, so callers must check
  // streamType before using the other outputs.
  if (*streamType != kControlStreamType) return true;
  if (!getVarint(p, b.size(), &pos, frameType) || !getVarint(p, b.size(), &pos, &len)) return false;
  // The whole first frame has to be buffered before it is located.
  if (b.size() - pos < len) return false;
  *payloadAt = pos;
  *payloadLen = static_cast<size_t>(len);
  return true;
}

}  // namespace

// Buffers one unidirectional stream's bytes until its first frame is complete, then marks the
// stream done and frees the buffer. Entries stay in streams_, so later data on that stream is
// ignored. Only a control stream that opens with SETTINGS records values. A trailing incomplete
// pair stops the parsing.
void SettingsTap::feed(int64_t sid, const uint8_t* data, size_t len) {
  Uni& u = streams_[sid];
  if (u.done) return;
  u.buf.append(reinterpret_cast<const char*>(data), len);
  uint64_t st = 0, ft = 0;
  size_t at = 0, n = 0;
  if (!firstFrame(u.buf, &st, &ft, &at, &n)) {
    if (u.buf.size() > kMaxPrefix) u.done = true;
    return;
  }
  u.done = true;
  if (st == kControlStreamType && ft == kSettingsFrame) {
    const auto* p = reinterpret_cast<const uint8_t*>(u.buf.data()) + at;
    size_t pos = 0;
    uint64_t id = 0, v = 0;
    while (getVarint(p, n, &pos, &id) && getVarint(p, n, &pos, &v)) settings_[id] = v;
    seen_ = true;
  }
  u.buf.clear();
  u.buf.shrink_to_fit();
}

// Returns nullopt until SETTINGS has arrived, or when the peer did not send that id.
std::optional<uint64_t> SettingsTap::value(uint64_t id) const {
  auto it = settings_.find(id);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

// Opens three unidirectional streams and gives them to nghttp3 as the control stream, the QPACK
// encoder and the QPACK decoder. If any open or bind fails, ngtcp2's or nghttp3's error is
// returned, for example when the peer's limit on unidirectional streams is reached. The control id
// is remembered so that maker, acked and unblocked can treat that stream specially.
int H3Output::bindStreams(ngtcp2_conn* qc, nghttp3_conn* h3) {
  int64_t ctrl = -1, enc = -1, dec = -1;
  if (int rv = ngtcp2_conn_open_uni_stream(qc, &ctrl, nullptr); rv != 0) return rv;
  if (int rv = ngtcp2_conn_open_uni_stream(qc, &enc, nullptr); rv != 0) return rv;
  if (int rv = ngtcp2_conn_open_uni_stream(qc, &dec, nullptr); rv != 0) return rv;
  if (int rv = nghttp3_conn_bind_control_stream(h3, ctrl); rv != 0) return rv;
  if (int rv = nghttp3_conn_bind_qpack_streams(h3, enc, dec); rv != 0) return rv;
  ctrlSid_ = ctrl;
  return 0;
}

// Takes nghttp3's control stream output; the first SETTINGS frame gets the datagram setting.
void H3Output::divert(const nghttp3_vec* v, size_t n) {
  std::string in;
  for (size_t i = 0; i < n; ++i) in.append(reinterpret_cast<const char*>(v[i].base), v[i].len);
  if (in.empty()) return;
  std::string out;
  // Once the first SETTINGS frame has been rewritten, later bytes pass through unchanged.
  if (settingsDone_) {
    out = std::move(in);
  } else {
    ctrlPending_ += in;
    uint64_t st = 0, ft = 0;
    size_t at = 0, len = 0;
    // While the first frame is still incomplete, its bytes stay pending and nothing is queued to
    // send.
    if (!firstFrame(ctrlPending_, &st, &ft, &at, &len)) return;
    settingsDone_ = true;
    // The extra pair, kSettingsH3Datagram set to 1, makes the payload longer, so the frame length
    // is encoded again. Any bytes after the first frame are appended unchanged.
    if (st == kControlStreamType && ft == kSettingsFrame) {
      std::string payload = ctrlPending_.substr(at, len);
      putVarint(payload, kSettingsH3Datagram);
      putVarint(payload, 1);
      putVarint(out, st);
      putVarint(out, ft);
      putVarint(out, payload.size());
      out += payload;
      out += ctrlPending_.substr(at + len);
    } else {
      out = std::move(ctrlPending_);
    }
    ctrlPending_.clear();
  }
  // The queued copies are never freed. ctrlQueued_ and ctrlSent_ count bytes across all of
  // ctrlOut_.
  ctrlQueued_ += out.size();
  ctrlOut_.push_back(std::move(out));
}

// nghttp3 was already told at diversion time that the control bytes were acknowledged, so QUIC
// acks on that stream are not passed on.
int H3Output::acked(nghttp3_conn* h3, int64_t sid, uint64_t datalen) {
  // The control stream's few bytes are ours and kept for the connection's life.
  if (sid == ctrlSid_) return 0;
  return nghttp3_conn_add_ack_offset(h3, sid, datalen);
}

void H3Output::unblocked(nghttp3_conn* h3, int64_t sid) {
  if (sid == ctrlSid_) {
    ctrlBlocked_ = false;
    return;
  }
  nghttp3_conn_unblock_stream(h3, sid);
}

// Moves past n written bytes and may stop partway into a vector. With lengths {100, 50},
// consume(120) leaves at = 1, with vec[1] advanced by 20 and 30 bytes left.
void H3Output::Unsent::consume(uint64_t n) {
  while (n > 0 && at < cnt) {
    if (n < vec[at].len) {
      vec[at].base += n;
      vec[at].len -= static_cast<size_t>(n);
      return;
    }
    n -= vec[at].len;
    ++at;
  }
  // Empty vectors are no data to wait for: once the bytes before them went out (with the
  // FIN, when there is one), so did they.
  while (at < cnt && vec[at].len == 0) ++at;
}

// nghttp3's vectors are kept in unsent_ across calls because ngtcp2 may take only part of them,
// and the rest must be offered again before new data is asked for. The order is: our control copy
// first, then stream data while the connection has flow-control credit, else sid -1 so that only
// non-stream frames are written. The MORE flag lets ngtcp2 pack several streams into one packet,
// and drain loops on the WRITE_MORE that results.
PacketMaker H3Output::maker(ngtcp2_conn* qc, nghttp3_conn* h3) {
  unsent_.clear();
  return [this, qc, h3](ngtcp2_path* p, ngtcp2_pkt_info* pi, uint8_t* buf, size_t maxUdp,
                        ngtcp2_tstamp ts) -> ngtcp2_ssize {
    int64_t sid = -1;
    int fin = 0;
    const nghttp3_vec* vec = nullptr;
    nghttp3_ssize sn = 0;
    bool ctrl = false;
    nghttp3_vec ctrlVec;
    if (h3 && !ctrlBlocked_ && ctrlSent_ < ctrlQueued_) {
      // Our copy of the control stream goes first.
      uint64_t off = ctrlSent_;
      size_t i = 0;
      while (off >= ctrlOut_[i].size()) off -= ctrlOut_[i++].size();
      ctrlVec.base = reinterpret_cast<uint8_t*>(ctrlOut_[i].data()) + off;
      ctrlVec.len = ctrlOut_[i].size() - off;
      vec = &ctrlVec;
      sn = 1;
      sid = ctrlSid_;
      ctrl = true;
    } else if (h3 && ngtcp2_conn_get_max_data_left(qc) > 0) {
      if (unsent_.empty()) {
        nghttp3_vec* v = unsent_.vec;
        unsent_.clear();
        sn = nghttp3_conn_writev_stream(h3, &unsent_.sid, &unsent_.fin, v, std::size(unsent_.vec));
        if (sn < 0) return sn;
        // Control bytes are copied into our own queue, and nghttp3 is told they were written and
        // acknowledged so it lets go of them. WRITE_MORE then makes drain call the maker again,
        // which sends the copy.
        if (unsent_.sid >= 0 && unsent_.sid == ctrlSid_) {
          divert(v, static_cast<size_t>(sn));
          uint64_t n = nghttp3_vec_len(v, static_cast<size_t>(sn));
          if (int rv = nghttp3_conn_add_write_offset(h3, unsent_.sid, n); rv != 0) return rv;
          if (int rv = nghttp3_conn_add_ack_offset(h3, unsent_.sid, n); rv != 0) return rv;
          return NGTCP2_ERR_WRITE_MORE;
        }
        unsent_.cnt = static_cast<size_t>(sn);
        if (sn == 0) {
          // No bytes (a FIN alone, or nothing): passed on as nghttp3 gave it, nothing kept.
          sid = unsent_.sid;
          fin = unsent_.fin;
        }
      }
      if (!unsent_.empty()) {
        sid = unsent_.sid;
        fin = unsent_.fin;
        vec = unsent_.vec + unsent_.at;
        sn = static_cast<nghttp3_ssize>(unsent_.cnt - unsent_.at);
      }
    }
    ngtcp2_ssize written = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(qc, p, pi, buf, maxUdp, &written, flags, sid,
                                               reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(sn), ts);
    // Stream flow control blocks the write. The kept vectors are dropped, and nghttp3's write
    // offset advanced only by the bytes actually written, so once the stream is unblocked nghttp3
    // offers the rest again.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      if (ctrl) {
        ctrlBlocked_ = true;
      } else {
        unsent_.clear();
        nghttp3_conn_block_stream(h3, sid);
      }
      return NGTCP2_ERR_WRITE_MORE;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The stream was reset or is gone: nothing more goes out on it.
      if (ctrl) {
        ctrlBlocked_ = true;
      } else {
        unsent_.clear();
        nghttp3_conn_shutdown_stream_write(h3, sid);
      }
      return NGTCP2_ERR_WRITE_MORE;
    }
    // written counts this stream's bytes taken into the packet, even when n is WRITE_MORE and the
    // packet is not yet finished.
    if ((n >= 0 || n == NGTCP2_ERR_WRITE_MORE) && written >= 0 && sid >= 0) {
      if (ctrl) {
        ctrlSent_ += static_cast<uint64_t>(written);
      } else {
        if (int rv = nghttp3_conn_add_write_offset(h3, sid, static_cast<uint64_t>(written)); rv != 0) return rv;
        unsent_.consume(static_cast<uint64_t>(written));
      }
    }
    return n;
  };
}

// A fresh maker clears unsent_, so vectors left over from the last call are forgotten. nghttp3
// offers those bytes again because only written bytes advanced its write offset.
int H3Output::write(ngtcp2_conn* qc, nghttp3_conn* h3, const ngtcp2_path& path, size_t maxPackets,
                    const std::function<void(const uint8_t*, size_t)>& send) {
  return drain(qc, path, maxPackets, maker(qc, h3), send);
}

int H3Output::write(ngtcp2_conn* qc, nghttp3_conn* h3, const ngtcp2_path& path, size_t maxPackets, PacketOut& out) {
  return drain(qc, path, maxPackets, maker(qc, h3), out);
}

}  // namespace quicglue
