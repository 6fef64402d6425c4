#include "relayclient/h3_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include "net/hostport.h"
#include "net/tls.h"
#include "quic/internal/qerr/errors.h"
#include "quic/sys_conn.h"
#include "quic/quicvarint/varint.h"

namespace relayclient {

namespace asio = boost::asio;

namespace {

constexpr int64_t defaultMaxIncomingStreams = 100;
constexpr std::chrono::nanoseconds defaultMaxIdleTimeout = std::chrono::seconds(600);

// The error is the connection's idle timeout, bare or wrapped once by the round trip.
bool isIdleTimeout(const net::Error& err) {
  if (dynamic_cast<const quic::qerr::IdleTimeoutError*>(err.detail())) return true;
  net::Error cause = err.cause();
  return cause && dynamic_cast<const quic::qerr::IdleTimeoutError*>(cause.detail());
}

net::Result<net::X509Ptr> parseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return net::fail("failed to parse rawCert");
  }
  return net::X509Ptr(x);
}

}  // namespace

net::Result<std::shared_ptr<ProxyClient>> ProxyClient::NewProxyClient(const std::string& proxyAddr,
                                                                     ProxyOptions options,
                                                                     h3RoundTripperFactory newRT) {
  auto c = std::make_shared<ProxyClient>();
  c->ProxyURL = "https://" + proxyAddr + "/";
  auto uri = boost::urls::parse_uri(c->ProxyURL);
  if (!uri) return net::fail("parse " + c->ProxyURL + ": " + uri.error().message());
  c->ProxyURI = *uri;
  c->authToken = options.AuthToken;

  if (options.SocketProtector) {
    quic::SetSocketProtector([p = options.SocketProtector](quic::socketHandle h) { p(static_cast<uintptr_t>(h)); });
  }
  if (options.MaxIncomingStreams == 0) options.MaxIncomingStreams = defaultMaxIncomingStreams;
  if (options.MaxIdleTimeout.count() == 0) options.MaxIdleTimeout = defaultMaxIdleTimeout;

  h3RoundTripperSettings& s = c->settings_;
  s.Quic.EnableDatagrams = true;
  s.Quic.MaxIncomingStreams = options.MaxIncomingStreams;
  s.Quic.MaxIdleTimeout = options.MaxIdleTimeout;
  s.Quic.CongestionControl = options.CongestionControl;
  s.ProxyURI = c->ProxyURI;
  // The host without the brackets of an IPv6 literal: the certificate is checked against
  // the address, and no server name is sent for one.
  s.ServerName = std::string(c->ProxyURI.encoded_host());
  if (s.ServerName.size() > 2 && s.ServerName.front() == '[' && s.ServerName.back() == ']') {
    s.ServerName = s.ServerName.substr(1, s.ServerName.size() - 2);
  }
  s.TLS.ServerName = s.ServerName;
  if (options.UseCertSideloader) {
    // Verification by the engine is off; the pinned list alone judges the relay.
    s.TLS.Verification = quic::handshake::CertCheck::Callback;
    std::weak_ptr<ProxyClient> weak = c;
    s.TLS.VerifyChain = [weak](const std::vector<std::string>& chain) {
      auto self = weak.lock();
      if (!self) return net::Error::msg("no configured cert data");
      return self->getVerifyCertFunction()(chain);
    };
  } else if (options.Insecure) {
    s.TLS.Verification = quic::handshake::CertCheck::None;
  } else {
    s.TLS.Verification = quic::handshake::CertCheck::SystemRoots;
  }
  c->roundTripper = (newRT ? newRT : defaultH3RoundTripperFactory())(s);
  return c;
}

net::Error ProxyClient::LoadNewCertData(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return net::Error::msg("invalid cert data provided");
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return net::Error::msg("x509: malformed certificate");
  std::lock_guard lock(mutex);
  pemData.emplace_back(x, X509_free);
  return {};
}

quic::handshake::ChainVerifier ProxyClient::getVerifyCertFunction() {
  std::vector<std::shared_ptr<X509>> pinned;
  {
    std::lock_guard lock(mutex);
    pinned = pemData;
  }
  return [pinned = std::move(pinned)](const std::vector<std::string>& rawCerts) -> net::Error {
    if (rawCerts.empty()) return net::Error::msg("didn't get any rawCerts");
    if (pinned.empty()) return net::Error::msg("no configured cert data");
    for (const std::string& der : rawCerts) {
      if (!parseDER(der)) return net::Error::msg("failed to parse rawCert");
    }
    for (const auto& cert : pinned) {
      if (net::chainMatchesPinned(rawCerts, cert.get())) return {};
    }
    return net::Error::msg("no certs matched any pinned cert");
  };
}

asio::awaitable<net::Error> ProxyClient::refreshRoundTripper() {
  // Closing is awaited, so the lock cannot be held across it; the round tripper serialises
  // its own cache.
  std::shared_ptr<h3RoundTripper> rt;
  {
    std::lock_guard lock(mutex);
    rt = roundTripper;
  }
  co_return co_await rt->Close();
}

asio::awaitable<net::Result<std::shared_ptr<net::ByteStream>>> ProxyClient::CreateTCPStream(std::string addr,
                                                                                       std::string firstBytes) {
  quic::http3::Request req;
  req.Method = "CONNECT";
  const std::string target = "https://" + addr + "/";
  auto url = boost::urls::parse_uri(target);
  if (!url) co_return net::fail("parse \"" + target + "\": " + url.error().message());
  req.URL = *url;
  req.Host = addr;
  req.Proto = "HTTP/1.1";
  if (!authToken.empty()) req.Header.Add("Proxy-Authorization", "PrivacyToken token=" + authToken);
  req.EarlyData = std::move(firstBytes);

  std::shared_ptr<h3RoundTripper> rt;
  uint64_t seen;
  {
    std::lock_guard lock(mutex);
    rt = roundTripper;
    seen = refreshes;
  }
  auto resp = co_await rt->RoundTrip(req);
  if (!resp && isIdleTimeout(resp.error())) {
    // The cached relay connection died idle: dial a fresh one and try once more. When
    // another tunnel refreshed since this one started, its fresh connection is used.
    {
      co_await refreshMu.lock();
      net::AsyncLockGuard guard(refreshMu);
      bool stale;
      {
        std::lock_guard lock(mutex);
        stale = refreshes == seen;
      }
      if (stale) {
        if (net::Error e = co_await refreshRoundTripper()) co_return net::fail(e);
        std::lock_guard lock(mutex);
        ++refreshes;
      }
    }
    resp = co_await rt->RoundTrip(req);
  }
  if (!resp) co_return net::fail(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    if (resp->stream) resp->stream->close();
    co_return net::fail(net::sprintf("CONNECT failed: error code %d", resp->StatusCode));
  }
  if (!resp->stream) co_return net::fail("failed to convert HTTPStreamer object");
  co_return resp->stream;
}

// --- datagram tunnels -----------------------------------------------------------------

const net::Error& UDP_STREAM_CLOSED_ERR() {
  static const net::Error e = net::Error::msg("stream has been closed");
  return e;
}

DatagramStream::DatagramStream(asio::any_io_executor ex, uint64_t id, std::shared_ptr<net::ByteStream> stream,
                               SendFunc send, size_t queueCapacity)
    : recvQueue(ex, queueCapacity), stream(std::move(stream)), send(std::move(send)), id(id) {
  varIntID.resize(static_cast<size_t>(quic::quicvarint::Len(id)));
  quic::quicvarint::Put(varIntID.data(), id);
}

asio::awaitable<net::Result<size_t>> DatagramStream::read_some(std::span<char> buf) {
  if (cancelled.load()) co_return net::fail(UDP_STREAM_CLOSED_ERR());
  auto [ec, payload] = co_await recvQueue.async_receive(asio::as_tuple(asio::use_awaitable));
  if (cancelled.load()) co_return net::fail(UDP_STREAM_CLOSED_ERR());
  if (ec) co_return net::fail("stream channel closed");
  size_t n = std::min(buf.size(), payload.size());
  std::memcpy(buf.data(), payload.data(), n);
  co_return n;
}

asio::awaitable<net::Result<size_t>> DatagramStream::write_some(std::span<const char> data) {
  if (cancelled.load()) co_return net::fail(UDP_STREAM_CLOSED_ERR());
  std::vector<uint8_t> dgram(varIntID);
  dgram.insert(dgram.end(), data.begin(), data.end());
  net::Error e = send ? send(dgram) : net::Error::msg("no connection for datagrams");
  if (e) co_return net::fail(e);
  co_return data.size();
}

net::Error DatagramStream::close() {
  if (isClosed.exchange(1) != 0) return {};
  if (closeTrigger) {
    if (net::Error e = closeTrigger()) return e;
  }
  cancelled.store(true);
  recvQueue.cancel();
  return stream ? stream->close() : net::Error{};
}

}  // namespace relayclient
