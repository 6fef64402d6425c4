// The HTTP/3 client's round tripper behind the relay client's CONNECT requests.
#include <boost/url/pct_string_view.hpp>

#include <atomic>
#include <vector>

#include "quic/http3/client.h"
#include "quic/connection.h"
#include "quic/http3/request_writer.h"
#include "quic/http3/roundtrip.h"
#include "relayclient/h3_client.h"

namespace relayclient {

namespace asio = boost::asio;

namespace {

// Payload bytes handed to the destination in one gathering write by copy_to.
constexpr size_t kCopyOutMax = 256 * 1024;

// A tunnel's request stream as a byte stream. Close finishes the upload and stops reading:
// the front end closes a tunnel only once either direction has ended, and a pending Read
// must not outlive that.
class h3TunnelStream final : public h3TunnelByteStream {
 public:
  h3TunnelStream(std::shared_ptr<quic::http3::Stream> s, std::unique_ptr<quic::http3::ReadCloser> body,
                 std::optional<asio::any_io_executor> ex)
      : s_(std::move(s)), body_(std::move(body)), ex_(std::move(ex)) {}

  std::optional<asio::any_io_executor> executor() const override { return ex_; }

  asio::awaitable<net::Result<size_t>> read_some(std::span<char> buf) override {
    if (pending_) co_return net::fail(pending_);
    std::span<uint8_t> p(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    for (;;) {
      quic::http3::IOResult r = co_await s_->Read(p);
      if (r.n > 0) {
        pending_ = r.err;  // e.g. EOF with the last bytes: reported by the next call
        co_return r.n;
      }
      if (r.err) co_return net::fail(r.err);
    }
  }

  // The received DATA payload goes from the datagrams it arrived in straight to dst, in one
  // gathering write per batch.
  asio::awaitable<net::Result<size_t>> copy_to(net::ByteStream& dst, std::span<char>) override {
    if (pending_) co_return net::fail(pending_);
    if (net::Error err = co_await s_->PeekData(views_, kCopyOutMax)) co_return net::fail(err);
    pieces_.clear();
    size_t n = 0;
    for (auto v : views_) {
      pieces_.emplace_back(reinterpret_cast<const char*>(v.data()), v.size());
      n += v.size();
    }
    auto w = co_await dst.write_gather(pieces_);
    if (!w) co_return net::fail(w.error());
    s_->ConsumeData(n);
    co_return n;
  }

  asio::awaitable<net::Result<size_t>> write_some(std::span<const char> data) override {
    quic::http3::IOResult r =
        co_await s_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (r.err) co_return net::fail(r.err);
    co_return data.size();
  }

  net::Error close() override {
    if (closed_.exchange(true)) return {};
    net::Error err = s_->Close();
    s_->CancelRead(quic::http3::errorRequestCanceled);
    return err;
  }

 private:
  std::shared_ptr<quic::http3::Stream> s_;
  std::unique_ptr<quic::http3::ReadCloser> body_;  // owns what the stream was taken from
  const std::optional<asio::any_io_executor> ex_;
  net::Error pending_;
  std::atomic<bool> closed_{false};
  // copy_to's: what the stream lent and the same as pieces for the write.
  std::vector<std::span<const uint8_t>> views_;
  std::vector<std::span<const char>> pieces_;
};

class realRoundTripper final : public h3RoundTripper {
 public:
  explicit realRoundTripper(const h3RoundTripperSettings& s)
      : authority_(quic::http3::authorityAddr("https", hostPort(s.ProxyURI))) {
    rt_.TLSClientConfig = s.TLS;
    rt_.QuicConfig = s.Quic;
    rt_.EnableDatagrams = true;
    rt_.DontCloseConnectStreams = true;
    rt_.Proxy = [uri = s.ProxyURI](const quic::http3::Request&) { return std::optional<boost::urls::url>(uri); };
    if (s.Dial) rt_.Dial = s.Dial;
  }

  asio::awaitable<net::Result<h3ConnectAnswer>> RoundTrip(quic::http3::Request req) override {
    auto resp = co_await rt_.RoundTrip(std::move(req));
    if (!resp) co_return net::fail(resp.error());
    h3ConnectAnswer a;
    a.StatusCode = resp->StatusCode;
    auto* streamer = dynamic_cast<quic::http3::HTTPStreamer*>(resp->Body.get());
    if (a.StatusCode >= 200 && a.StatusCode <= 299) {
      if (streamer) {
        a.stream = std::make_shared<h3TunnelStream>(streamer->HTTPStream(), std::move(resp->Body), connExecutor());
      }
      co_return a;
    }
    // A refused tunnel: its upload side was left open for the tunnel, so end it too.
    if (streamer) {
      if (auto s = streamer->HTTPStream()) s->CancelWrite(quic::http3::errorRequestCanceled);
    }
    if (resp->Body) resp->Body->Close();
    co_return a;
  }

  asio::awaitable<net::Error> Close() override { co_return co_await rt_.Close(); }

  std::vector<std::shared_ptr<quic::EarlyConnection>> Connections() override {
    auto cl = std::dynamic_pointer_cast<quic::http3::client>(rt_.cachedClient(authority_));
    if (!cl || !cl->connection()) return {};
    return {cl->connection()};
  }

 private:
  // The strand of the relay connection the requests go over, when it is one of ours.
  std::optional<asio::any_io_executor> connExecutor() {
    auto cl = std::dynamic_pointer_cast<quic::http3::client>(rt_.cachedClient(authority_));
    if (!cl) return std::nullopt;
    auto conn = cl->connection();
    auto* qc = dynamic_cast<quic::quicConn*>(conn.get());
    if (!qc) return std::nullopt;
    return qc->get_executor();
  }

  static std::string hostPort(const boost::urls::url& u) {
    std::string h = boost::urls::pct_string_view(u.encoded_host()).decode();
    if (u.has_port()) h += ":" + std::string(u.port());
    return h;
  }

  quic::http3::RoundTripper rt_;
  const std::string authority_;  // the relay's, under which the round tripper caches its client
};

}  // namespace

h3RoundTripperFactory defaultH3RoundTripperFactory() {
  return [](const h3RoundTripperSettings& s) { return std::make_shared<realRoundTripper>(s); };
}

}  // namespace relayclient
