// The relay client against a real devrelay and origin over TLS on loopback.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/sha.h>
#include <poll.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/h2_client_conn.h"
#include "relayclient/client.h"
#include "relayclient/connect.h"
#include "relayclient/h3_client.h"
#include "tests/support/io_threads.h"
#include "tests/support/process.h"

namespace {

namespace asio = boost::asio;
using relayclient::ConnProxyClient;
using relayclient::ConnProxyClientOptions;
using testsupport::RelayRig;

RelayRig& rig() { return testsupport::trustedRelayRig(); }

std::string hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

class RelayClientTest : public testsupport::IoThreadsTest {
 protected:

  void SetUp() override {
    rig();
    IoThreadsTest::SetUp();
  }
  void TearDown() override {
    IoThreadsTest::TearDown();
  }


  net::Result<std::shared_ptr<ConnProxyClient>> connect(int port, ConnProxyClientOptions opt = {},
                                                        const std::string& host = "127.0.0.1") {
    return run(ConnProxyClient::NewConnProxyClient(io.get_executor(), host + ":" + std::to_string(port), opt));
  }

  // Sends an HTTP request through a fresh tunnel and returns everything the origin sent.
  asio::awaitable<net::Result<std::string>> fetch(std::shared_ptr<ConnProxyClient> c, std::string request,
                                                  std::string upload = {}) {
    auto s = co_await c->CreateTCPStream("127.0.0.1:" + std::to_string(rig().originPort));
    if (!s) co_return net::fail(s.error());
    auto stream = *s;
    // Upload and download run side by side: a synchronous pipe write waits for the relay to
    // take the bytes.
    auto send = [](std::shared_ptr<relayclient::ConnProxyStream> st, std::string head,
                   std::string body) -> asio::awaitable<net::Error> {
      auto w = co_await st->write_some(head);
      if (!w) co_return w.error();
      for (size_t off = 0; off < body.size(); off += 32768) {
        auto n = co_await st->write_some(std::span<const char>(body).subspan(off, std::min<size_t>(32768, body.size() - off)));
        if (!n) co_return n.error();
      }
      co_return net::Error{};
    };
    auto receive = [](std::shared_ptr<relayclient::ConnProxyStream> st) -> asio::awaitable<std::string> {
      std::string got;
      std::vector<char> buf(65536);
      for (;;) {
        auto n = co_await st->read_some(buf);
        if (!n) break;
        got.append(buf.data(), *n);
      }
      co_return got;
    };
    using namespace asio::experimental::awaitable_operators;
    auto [werr, got] = co_await (send(stream, request, upload) && receive(stream));
    stream->close();
    if (werr) co_return net::fail(werr);
    co_return got;
  }
};

std::string bodyOf(const std::string& resp) {
  size_t p = resp.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : resp.substr(p + 4);
}

TEST_F(RelayClientTest, TunnelCarriesLargeTransfersBothWays) {
  int port;
  auto relay = rig().relay({"--token", "tok"}, &port);
  ConnProxyClientOptions opt;
  opt.AuthToken = "tok";
  auto c = connect(port, opt);
  ASSERT_TRUE(c) << c.error().message();

  const size_t down = 30'000'000;
  auto resp = run(fetch(*c, "GET /bytes/" + std::to_string(down) + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::string body = bodyOf(*resp);
  ASSERT_EQ(body.size(), down);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  std::string want = testsupport::shell(testsupport::binDir() + "/testorigin --print-sha256 " + std::to_string(down));
  EXPECT_EQ(hex(md, sizeof md), want.substr(0, 64));

  std::string up(6'000'000, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto echo = run(fetch(*c,
                        "POST /echo HTTP/1.1\r\nHost: o\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(up.size()) + "\r\n\r\n",
                        up));
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_TRUE(bodyOf(*echo) == up);
}

// Reads a stream to its end, alternating small reads (bytes wait in the stream's buffer)
// with large ones (bytes may be placed straight into the reader's buffer).
asio::awaitable<std::string> readAll(std::shared_ptr<net::ByteStream> st) {
  std::string got;
  std::vector<char> buf(131072);
  for (size_t i = 0;; ++i) {
    auto n = co_await st->read_some(std::span<char>(buf).first(i % 2 ? buf.size() : 1000));
    if (!n) break;
    got.append(buf.data(), *n);
  }
  co_return got;
}

// A destination that keeps what it is given.
class StringSink final : public net::ByteStream {
 public:
  std::string got;
  asio::awaitable<net::Result<size_t>> read_some(std::span<char>) override { co_return net::fail("sink"); }
  asio::awaitable<net::Result<size_t>> write_some(std::span<const char> data) override {
    got.append(data.data(), data.size());
    co_return data.size();
  }
  net::Error close() override { return {}; }
};

// Reads a stream to its end through copy_to: the stream hands its own buffers to the sink.
asio::awaitable<std::string> copyAll(std::shared_ptr<net::ByteStream> st) {
  StringSink sink;
  std::vector<char> scratch(65536);
  while (co_await st->copy_to(sink, scratch)) {
  }
  co_return std::move(sink.got);
}

std::string sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hex(md, sizeof md);
}

std::string originSha256(size_t n) {
  return testsupport::shell(testsupport::binDir() + "/testorigin --print-sha256 " + std::to_string(n)).substr(0, 64);
}

std::string getBytes(size_t n) {
  return "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
}

// A tunnel whose reader stops holds back only its own stream: another tunnel on the same
// relay connection carries a full download meanwhile, and the stopped one later gets all of
// its bytes in order. Both with reads into the caller's buffer and with copy_to, where the
// stopped stream keeps a window's worth of the connection's input blocks.
TEST_F(RelayClientTest, StoppedReaderDoesNotHoldBackAnotherTunnelOnTheSameConnection) {
  for (bool viaCopy : {false, true}) {
  SCOPED_TRACE(viaCopy ? "copy_to" : "read_some");
  int port;
  auto relay = rig().relay({"--token", "tok"}, &port);
  ConnProxyClientOptions opt;
  opt.AuthToken = "tok";
  auto c = connect(port, opt);
  ASSERT_TRUE(c) << c.error().message();
  std::string target = "127.0.0.1:" + std::to_string(rig().originPort);
  auto drain = [&](std::shared_ptr<net::ByteStream> st) { return viaCopy ? copyAll(st) : readAll(st); };

  const size_t slowSize = 20'000'000;  // far beyond the stream window and the relay's buffers
  auto slow = run((*c)->CreateTCPStream(target));
  ASSERT_TRUE(slow) << slow.error().message();
  auto w = run((*slow)->write_some(getBytes(slowSize)));
  ASSERT_TRUE(w) << w.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its window fills meanwhile

  const size_t fastSize = 10'000'000;
  auto fastStream = run((*c)->CreateTCPStream(target));
  ASSERT_TRUE(fastStream) << fastStream.error().message();
  ASSERT_TRUE(run((*fastStream)->write_some(getBytes(fastSize))));
  auto fast = asio::co_spawn(io, drain(*fastStream), asio::use_future);
  ASSERT_EQ(fast.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the second tunnel stalled";
  EXPECT_EQ(sha256Hex(bodyOf(fast.get())), originSha256(fastSize));
  (*fastStream)->close();
  EXPECT_EQ(run((*c)->h2().poolSize()), 1u);

  auto rest = asio::co_spawn(io, drain(*slow), asio::use_future);
  ASSERT_EQ(rest.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stopped tunnel never resumed";
  EXPECT_EQ(sha256Hex(bodyOf(rest.get())), originSha256(slowSize));
  (*slow)->close();
  }
}

// With windows far smaller than the client's read batching, window credit still comes back
// in time: a download several times the windows completes on one stream.
TEST_F(RelayClientTest, SmallFlowControlWindowsDoNotStallADownload) {
  int port;
  auto relay = rig().relay({"--token", "tok"}, &port);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto dialer = relayclient::makeTLSDialer(nullptr, false, "", addr);
  ASSERT_TRUE(dialer);
  auto tls = run(dialer->dial(io.get_executor(), addr, relayclient::Clock::now() + std::chrono::seconds(5)));
  ASSERT_TRUE(tls) << tls.error().message();
  net::H2Settings settings;
  settings.initialWindowSize = 65535;
  settings.connectionWindowIncrement = 0;  // the connection window stays at 65535 too
  auto conn = run(net::H2ClientConn::make(std::move(*tls), settings));
  ASSERT_TRUE(conn) << conn.error().message();

  auto [bodyReader, bodyWriter] = net::Pipe::make();
  net::H2Request req;
  req.method = "CONNECT";
  req.authority = "127.0.0.1:" + std::to_string(rig().originPort);
  req.headers.emplace_back("proxy-authorization", "PrivacyToken token=tok");
  req.body = bodyReader;
  ASSERT_TRUE((*conn)->reserveNewRequest());
  auto resp = run((*conn)->roundTrip(req));
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200);

  const size_t size = 3'000'000;
  const std::string request = getBytes(size);  // outlives the write
  auto sent = asio::co_spawn(io, bodyWriter->write_some(request), asio::use_future);
  auto got = asio::co_spawn(io, readAll(resp->body), asio::use_future);
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the download stalled";
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(sha256Hex(bodyOf(got.get())), originSha256(size));
  resp->body->close();
  (*conn)->close();
}

TEST_F(RelayClientTest, ManyTunnelsShareThePoolAndOneSpareConnectionIsMadeAhead) {
  int port;
  auto relay = rig().relay({"--max-streams", "100"}, &port);
  auto c = connect(port);
  ASSERT_TRUE(c) << c.error().message();
  std::string target = "127.0.0.1:" + std::to_string(rig().originPort);

  // 85 tunnels held open one after another: the 81st leaves fewer than 20 free slots, so
  // exactly one more connection is dialled in the background.
  std::vector<std::shared_ptr<relayclient::ConnProxyStream>> held;
  for (int i = 0; i < 85; ++i) {
    auto s = run((*c)->CreateTCPStream(target));
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    held.push_back(*s);
  }
  size_t pool = 0;
  for (int i = 0; i < 200 && pool < 2; ++i) {
    pool = run((*c)->h2().poolSize());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pool, 2u);
  EXPECT_EQ((*c)->h2().openTunnels(), 85u);

  // 120 more in parallel, each doing a real request and staying open: 205 open tunnels need
  // a third connection.
  auto open = [](std::shared_ptr<ConnProxyClient> client,
                 std::string to) -> asio::awaitable<net::Result<std::shared_ptr<relayclient::ConnProxyStream>>> {
    auto st = co_await client->CreateTCPStream(to);
    if (!st) co_return st;
    if (auto w = co_await (*st)->write_some(std::string_view("GET /hello HTTP/1.1\r\nHost: o\r\n\r\n")); !w)
      co_return net::fail(w.error());
    std::string got;
    char buf[4096];
    while (got.find("hello from testorigin") == std::string::npos) {
      auto n = co_await (*st)->read_some(buf);
      if (!n) co_return net::fail(n.error());
      got.append(buf, *n);
    }
    co_return st;
  };
  std::vector<std::future<net::Result<std::shared_ptr<relayclient::ConnProxyStream>>>> futs;
  for (int i = 0; i < 120; ++i) futs.push_back(asio::co_spawn(io, open(*c, target), asio::use_future));
  for (auto& f : futs) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    held.push_back(*r);
  }
  EXPECT_GE(run((*c)->h2().poolSize()), 3u);
  EXPECT_EQ((*c)->h2().openTunnels(), 205u);
  for (auto& s : held) s->close();
  EXPECT_EQ((*c)->h2().openTunnels(), 0u);
}

size_t ownDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(RelayClientTest, ConnectionThatCanTakeNoFurtherTunnelClosesWithItsLastOne) {
  int port;
  auto relay = rig().relay({"--max-streams", "1"}, &port);
  auto c = connect(port);
  ASSERT_TRUE(c) << c.error().message();
  size_t before = ownDescriptors();
  // One stream per connection: every tunnel gets a connection of its own, which the pool can
  // never choose again.
  for (int i = 0; i < 10; ++i) {
    auto resp = run(fetch(*c, "GET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(bodyOf(*resp), "hello from testorigin\n");
  }
  size_t after = ownDescriptors();
  for (int i = 0; i < 100 && after > before + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = ownDescriptors();
  }
  EXPECT_LE(after, before + 1) << before << " -> " << after;
}

TEST_F(RelayClientTest, UnansweredTunnelRequestEndsAtTheDeadlineOrOnStop) {
  int port;
  auto relay = rig().relay({"--no-answer"}, &port);
  auto saved = relayclient::ConnectResponseTimeout;
  relayclient::ConnectResponseTimeout = std::chrono::milliseconds(300);
  auto c = connect(port);
  relayclient::ConnectResponseTimeout = std::chrono::hours(1);
  ASSERT_TRUE(c) << c.error().message();
  std::string target = "127.0.0.1:" + std::to_string(rig().originPort);
  // The deadline is read when the request starts. A request with a far deadline is already
  // waiting on the connection when one with a near deadline starts: the near one still ends
  // on time, the far one goes on waiting.
  relayclient::ConnectResponseTimeout = std::chrono::hours(1);
  std::stop_source stop;
  auto strand = asio::make_strand(io);
  auto stopped = asio::co_spawn(strand, (*c)->CreateTCPStream(target, stop.get_token()), asio::use_future);
  // The request has read its deadline once the strand ran its first part.
  asio::post(strand, asio::use_future).get();
  relayclient::ConnectResponseTimeout = std::chrono::milliseconds(300);
  auto timed = asio::co_spawn(io, (*c)->CreateTCPStream(target), asio::use_future);
  ASSERT_EQ(timed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = timed.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timeout awaiting response headers");

  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  r = stopped.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tunnel request canceled");
  relayclient::ConnectResponseTimeout = saved;
  // Both streams were reset: the relay saw them end.
  auto ended = [&] {
    std::string err = relay->err();
    size_t n = 0;
    for (size_t pos = 0; (pos = err.find("ended unanswered: stream reset", pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  for (int i = 0; i < 150 && ended() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ended(), 2u) << relay->err();
}

TEST_F(RelayClientTest, ClosedTunnelRefusesReadsAndWritesAndClosesOnce) {
  int port;
  auto relay = rig().relay({}, &port);
  auto c = connect(port);
  ASSERT_TRUE(c);
  auto s = run((*c)->CreateTCPStream("127.0.0.1:" + std::to_string(rig().originPort)));
  ASSERT_TRUE(s);
  uint64_t sid = relayclient::tcpStreamID.load() - 1;
  EXPECT_FALSE((*s)->close());
  EXPECT_FALSE((*s)->close());
  char b[16];
  auto r = run((*s)->read_some(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HTTP req " + std::to_string(sid) + " was closed");
  auto w = run((*s)->write_some(std::string_view("x")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), r.error().message());
}

TEST_F(RelayClientTest, RelayRefusalFailsTheTunnelInsteadOfCarryingTheErrorPage) {
  struct Case {
    std::vector<std::string> relayArgs;
    std::string token, target, err;
  } cases[] = {
      {{"--status", "502"}, "", "127.0.0.1:1", "CONNECT failed: error code 502"},
      {{"--token", "right"}, "wrong", "127.0.0.1:1", "CONNECT failed: error code 407"},
      {{}, "", "192.0.2.1:443", "CONNECT failed: error code 403"},
      {{}, "", "my_host:443", "an invalid destination addr: not a IPPort or URL"},
  };
  for (auto& cs : cases) {
    int port;
    auto relay = rig().relay(cs.relayArgs, &port);
    ConnProxyClientOptions opt;
    opt.AuthToken = cs.token;
    auto c = connect(port, opt);
    ASSERT_TRUE(c);
    auto s = run((*c)->CreateTCPStream(cs.target));
    ASSERT_FALSE(s) << cs.err;
    EXPECT_EQ(s.error().message(), cs.err);
  }
}

// A relay in the test's own thread that answers each CONNECT with a chosen status only after
// a pause, and notes the tunnel bytes that reached it before and after its answer.
class PausingRelay {
 public:
  PausingRelay(int status, std::chrono::milliseconds pause) : status_(status), pause_(pause) {
    // Its blocking writes may meet a connection the client already closed.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, rig().cert("cert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, rig().cert("key.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
          static const unsigned char kH2[] = {2, 'h', '2'};
          unsigned char* sel = nullptr;
          if (SSL_select_next_proto(&sel, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 8);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PausingRelay() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Tunnel bytes received before and after the answer, once `want` bytes arrived after it
  // or the wait ran out.
  std::pair<std::string, std::string> received(size_t want) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lk(mu_);
        if (after_.size() >= want) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lk(mu_);
    return {before_, after_};
  }

 private:
  // Connections one after another: the client's reachability check, then its pool's.
  void serve() {
    while (!stop_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) session(ssl, fd);
      SSL_free(ssl);
      close(fd);
    }
  }

  void session(SSL* ssl, int fd) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* self = static_cast<PausingRelay*>(u);
      if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self->streams_.emplace_back(f->hd.stream_id, std::chrono::steady_clock::now() + self->pause_);
        std::lock_guard lk(self->mu_);
        self->requests_++;
      }
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* u) {
          auto* self = static_cast<PausingRelay*>(u);
          std::lock_guard lk(self->mu_);
          (self->answered_ ? self->after_ : self->before_).append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session* s;
    nghttp2_session_server_new(&s, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
    char buf[16384];
    while (!stop_) {
      for (auto& [id, due] : streams_) {
        if (id > 0 && status_ != 0 && std::chrono::steady_clock::now() >= due) {
          std::string code = std::to_string(status_);
          nghttp2_nv nv{(uint8_t*)":status", (uint8_t*)code.data(), 7, code.size(), NGHTTP2_NV_FLAG_NONE};
          nghttp2_data_provider never{};
          never.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*,
                                   void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
          nghttp2_submit_response(s, id, &nv, 1, status_ == 200 ? &never : nullptr);
          std::lock_guard lk(mu_);
          answered_ = true;
          id = -1;
        }
      }
      if (status_ == 0) {
        std::lock_guard lk(mu_);
        if (!before_.empty()) break;  // hangs up once tunnel bytes came, without answering
      }
      const uint8_t* out;
      for (ssize_t n; (n = nghttp2_session_mem_send(s, &out)) > 0;) SSL_write(ssl, out, static_cast<int>(n));
      if (SSL_pending(ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5) == 0) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0 || nghttp2_session_mem_recv(s, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) break;
    }
    nghttp2_session_del(s);
    streams_.clear();
  }

  int status_;
  std::chrono::milliseconds pause_;
  SSL_CTX* ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::pair<int32_t, std::chrono::steady_clock::time_point>> streams_;  // relay thread only
  std::mutex mu_;
  bool answered_ = false;
  int requests_ = 0;
  std::string before_, after_;
};

// A tunnel's first bytes go right behind its request, before the relay answers, and what
// is written later follows them. A relay that hangs up after taking them may have passed
// them on: the request is not repeated on another connection.
TEST_F(RelayClientTest, FirstBytesGoWithTheRequestAndAreNeverSentTwice) {
  struct Case {
    int status;  // 0: the relay hangs up without answering
    std::string err, after;
  } cases[] = {
      {200, "", "later"},
      {502, "CONNECT failed: error code 502", ""},
      {0, "http2: request data was sent, not retried", ""},
  };
  for (auto& cs : cases) {
    PausingRelay relay(cs.status, std::chrono::milliseconds(150));
    auto c = connect(relay.port());
    ASSERT_TRUE(c) << c.error().message();
    auto s = run((*c)->CreateTCPStream("127.0.0.1:9", {}, "first bytes|"));
    if (cs.err.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      auto w = run((*s)->write_some(std::string_view("later")));
      EXPECT_TRUE(w) << w.error().message();
    } else {
      ASSERT_FALSE(s);
      const std::string m = s.error().message();
      EXPECT_TRUE(m.ends_with(cs.err)) << m;
    }
    auto [before, after] = relay.received(cs.after.size());
    EXPECT_EQ(before, "first bytes|") << cs.status;
    EXPECT_EQ(after, cs.after) << cs.status;
    EXPECT_EQ(relay.requests(), 1) << cs.status;
    if (s) (*s)->close();
  }
}

TEST_F(RelayClientTest, CertificatePolicies) {
  struct Case {
    const char* name;
    std::string relayCert, relayKey;
    std::string pin;  // file name, or literal text when it starts with '!'
    bool insecure;
    bool ok;
  } cases[] = {
      {"test CA trusted", "cert.pem", "key.pem", "", false, true},
      {"wrong host name", "other.pem", "other-key.pem", "", false, false},
      {"insecure accepts wrong name", "other.pem", "other-key.pem", "", true, true},
      {"insecure ignores the pin", "other.pem", "other-key.pem", "selfsigned.pem", true, true},
      {"pinned leaf, any name", "other.pem", "other-key.pem", "other.pem", false, true},
      {"pinned CA", "cert.pem", "key.pem", "ca.pem", false, true},
      {"pinned self-signed leaf", "selfsigned.pem", "selfsigned-key.pem", "selfsigned.pem", false, true},
      {"pin only an unlinked extra", "cert-extra.pem", "key.pem", "selfsigned.pem", false, false},
      {"untrusted self-signed", "selfsigned.pem", "selfsigned-key.pem", "", false, false},
      {"text without PEM", "cert.pem", "key.pem", "!not a certificate", false, false},
  };
  for (auto& cs : cases) {
    int port;
    auto relay = rig().relay({}, &port, cs.relayCert, cs.relayKey);
    ConnProxyClientOptions opt;
    opt.Insecure = cs.insecure;
    if (!cs.pin.empty()) opt.CertData = cs.pin[0] == '!' ? cs.pin.substr(1) : testsupport::readFile(rig().cert(cs.pin));
    auto start = std::chrono::steady_clock::now();
    auto c = connect(port, opt);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(bool(c), cs.ok) << cs.name << ": " << (c ? "" : c.error().message());
    if (!c) {
      EXPECT_EQ(c.error().message(), "failed to do TLS to proxy 127.0.0.1:" + std::to_string(port)) << cs.name;
      EXPECT_LT(took, std::chrono::seconds(4)) << cs.name;
    } else {
      auto s = run((*c)->CreateTCPStream("127.0.0.1:" + std::to_string(rig().originPort)));
      EXPECT_TRUE(s) << cs.name;
    }
  }
}

TEST_F(RelayClientTest, PinnedMismatchIsReportedByTheDial) {
  int port;
  auto relay = rig().relay({}, &port, "cert-extra.pem", "key.pem");
  auto h2 = relayclient::HttpClient::NewHttpClient(io.get_executor(), "127.0.0.1:" + std::to_string(port), "", nullptr,
                                                   testsupport::readFile(rig().cert("selfsigned.pem")), {});
  auto conn = run(h2->dialProxyViaTLSOnce(relayclient::Clock::now() + std::chrono::seconds(2), false));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dialing proxy 127.0.0.1:" + std::to_string(port) + " failed: no cert matches pinned cert");
}

TEST_F(RelayClientTest, StalledRelayConnectionIsClosedAfterTheWriteTimeLimit) {
  int port;
  auto relay = rig().relay({}, &port);
  auto c = connect(port);
  ASSERT_TRUE(c);
  // Several tunnels on one connection, so that their stream windows together exceed what the
  // socket buffers hold: the TLS connection itself stalls, not just one stream's window.
  std::vector<std::shared_ptr<relayclient::ConnProxyStream>> streams;
  for (int i = 0; i < 6; ++i) {
    auto s = run((*c)->CreateTCPStream("127.0.0.1:" + std::to_string(rig().originPort)));
    ASSERT_TRUE(s);
    streams.push_back(*s);
  }
  relay->kill(SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<net::Error>> writers;
  for (auto& st : streams) {
    writers.push_back(asio::co_spawn(
        io,
        [](std::shared_ptr<relayclient::ConnProxyStream> st) -> asio::awaitable<net::Error> {
          std::string chunk(32768, 'x');
          for (;;) {
            auto w = co_await st->write_some(chunk);
            if (!w) co_return w.error();
          }
        }(st),
        asio::use_future));
  }
  // The first writer to fail shows the connection was closed.
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    for (auto& w : writers) failed = failed || w.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  }
  auto took = std::chrono::steady_clock::now() - start;
  relay->kill(SIGCONT);
  for (auto& st : streams) st->close();
  for (auto& w : writers) w.wait();
  EXPECT_TRUE(failed) << "the stalled connection was never closed";
  EXPECT_GE(took, std::chrono::milliseconds(2900));
}

// A third-party relay: Debian's Apache as an HTTP/2 CONNECT proxy over TLS.
TEST_F(RelayClientTest, TunnelThroughApacheRelay) {
  if (testsupport::shell("command -v apache2 || ls /usr/sbin/apache2 2>/dev/null").empty()) GTEST_SKIP();
  std::string started = testsupport::shell("tests/fixtures/apache-relay.sh start " + rig().certs + " apache-tok 2>&1");
  int port = std::atoi(started.c_str());
  ASSERT_GT(port, 0) << started;
  std::string dir = started.substr(started.find(' ') + 1);
  dir.erase(dir.find_last_not_of("\n") + 1);
  struct Stop {
    std::string dir;
    ~Stop() { testsupport::shell("tests/fixtures/apache-relay.sh stop " + dir + " >/dev/null 2>&1"); }
  } stop{dir};

  ConnProxyClientOptions opt;
  opt.AuthToken = "apache-tok";
  auto c = connect(port, opt);
  ASSERT_TRUE(c) << c.error().message();
  auto s = run((*c)->CreateTCPStream("127.0.0.1:" + std::to_string(rig().originPort)));
  ASSERT_TRUE(s) << s.error().message();
  // This relay does not end the stream when the target closes, so read what is expected.
  std::string got = run([](std::shared_ptr<relayclient::ConnProxyStream> st) -> asio::awaitable<std::string> {
    co_await st->write_some(std::string_view("GET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n"));
    std::string all;
    char buf[4096];
    while (all.find("hello from testorigin") == std::string::npos) {
      auto n = co_await st->read_some(buf);
      if (!n) break;
      all.append(buf, *n);
    }
    co_return all;
  }(*s));
  (*s)->close();
  EXPECT_NE(got.find("hello from testorigin"), std::string::npos) << got;

  opt.AuthToken = "wrong";
  auto bad = connect(port, opt);
  ASSERT_TRUE(bad);
  auto refused = run((*bad)->CreateTCPStream("127.0.0.1:" + std::to_string(rig().originPort)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "CONNECT failed: error code 403");
}

TEST_F(RelayClientTest, UnreachableRelayGivesUpWithinTheDeadline) {
  int port = testsupport::freePort();
  int protectorCalls = 0;
  ConnProxyClientOptions opt;
  opt.SocketProtector = [&](int64_t fd) {
    EXPECT_GT(fd, 0);
    ++protectorCalls;
    return net::Error::msg("ignored");
  };
  auto start = std::chrono::steady_clock::now();
  auto c = connect(port, opt);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "failed to do TLS to proxy 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(protectorCalls, 10);  // ten attempts, each with a fresh socket
  EXPECT_LT(took, std::chrono::seconds(3));
}

// --- HTTP/3 ----------------------------------------------------------------------------

std::string originAddr() { return "127.0.0.1:" + std::to_string(rig().originPort); }

TEST_F(RelayClientTest, H3CertificateRules) {
  struct Case {
    const char* name;
    std::string relayCert, relayKey;
    bool sideload, insecure;
    std::string pin;  // file name; empty: nothing loaded
    std::string err;  // empty: the tunnel opens; else a part of the error text
  } cases[] = {
      {"test CA trusted", "cert.pem", "key.pem", false, false, "", ""},
      {"wrong host name", "other.pem", "other-key.pem", false, false, "", "tls:"},
      {"insecure accepts wrong name", "other.pem", "other-key.pem", false, true, "", ""},
      {"pinned leaf, any name", "other.pem", "other-key.pem", true, true, "other.pem", ""},
      {"pinned CA", "cert.pem", "key.pem", true, true, "ca.pem", ""},
      {"another certificate pinned", "cert.pem", "key.pem", true, true, "selfsigned.pem",
       "no certs matched any pinned cert"},
      {"pin only an unlinked extra", "cert-extra.pem", "key.pem", true, true, "selfsigned.pem",
       "no certs matched any pinned cert"},
      {"nothing pinned", "cert.pem", "key.pem", true, true, "", "no configured cert data"},
  };
  // A client lives as long as the process in marvane; here each one is kept to the end.
  std::vector<std::shared_ptr<relayclient::ProxyClient>> clients;
  std::vector<std::unique_ptr<testsupport::Process>> relays;
  for (auto& cs : cases) {
    int port;
    relays.push_back(rig().relay({"--token", "tok"}, &port, cs.relayCert, cs.relayKey));
    relayclient::ProxyOptions o;
    o.AuthToken = "tok";
    o.UseCertSideloader = cs.sideload;
    o.Insecure = cs.insecure;
    auto pc = relayclient::ProxyClient::NewProxyClient("127.0.0.1:" + std::to_string(port), o);
    ASSERT_TRUE(pc);
    if (!cs.pin.empty()) {
      ASSERT_FALSE((*pc)->LoadNewCertData(testsupport::readFile(rig().cert(cs.pin))));
    }
    auto s = run((*pc)->CreateTCPStream(originAddr()));
    if (cs.err.empty()) {
      EXPECT_TRUE(s) << cs.name << ": " << s.error().message();
      if (s) (*s)->close();
    } else {
      ASSERT_FALSE(s) << cs.name;
      EXPECT_NE(s.error().message().find(cs.err), std::string::npos) << cs.name << ": " << s.error().message();
    }
    clients.push_back(*pc);
  }
}

// The relay refuses with a complete answer (HEADERS and FIN) and then stops reading the
// request side: the caller gets the relay's status, never the stream reset that follows.
// Several tunnels per connection, so that the stop arrives at every point of the read.
TEST_F(RelayClientTest, H3RelayRefusalReportsTheStatus) {
  struct Case {
    std::vector<std::string> relayArgs;
    std::string token, target;
    int status;
  } cases[] = {
      {{"--status", "502"}, "", originAddr(), 502},
      {{"--token", "right"}, "wrong", originAddr(), 407},
      {{}, "", "192.0.2.1:443", 403},
  };
  for (auto& cs : cases) {
    int port;
    auto relay = rig().relay(cs.relayArgs, &port);
    const std::string want = "CONNECT failed: error code " + std::to_string(cs.status);
    relayclient::ProxyOptions o;
    o.AuthToken = cs.token;
    auto pc = *relayclient::ProxyClient::NewProxyClient("127.0.0.1:" + std::to_string(port), o);
    for (int i = 0; i < 20; ++i) {
      auto s = run(pc->CreateTCPStream(cs.target));
      ASSERT_FALSE(s) << want;
      EXPECT_EQ(s.error().message(), want) << "tunnel " << i;
    }
    // The facade with HTTP/3 only reports the same text.
    ConnProxyClientOptions opt;
    opt.AuthToken = cs.token;
    opt.H3Enabled = true;
    opt.H3PreferredTCP = true;
    opt.H2DisableTCP = true;
    auto c = connect(port, opt);
    ASSERT_TRUE(c) << c.error().message();
    testing::internal::CaptureStderr();
    auto s = run((*c)->CreateTCPStream(cs.target));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), want);
    run(pc->refreshRoundTripper());
  }
}

// Through the facade: the pinned certificate of the options is used by both transports.
TEST_F(RelayClientTest, H3PinnedThroughTheFacade) {
  int port;
  auto relay = rig().relay({"--token", "tok"}, &port, "other.pem", "other-key.pem");
  ConnProxyClientOptions opt;
  opt.AuthToken = "tok";
  opt.H3Enabled = true;
  opt.H3PreferredTCP = true;
  opt.CertData = testsupport::readFile(rig().cert("other.pem"));
  auto c = connect(port, opt);
  ASSERT_TRUE(c) << c.error().message();
  testing::internal::CaptureStderr();
  auto resp = run(fetch(*c, "GET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n"));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(bodyOf(*resp), "hello from testorigin\n");
  EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
}

// HTTP/2 first: the relay's HTTP/2 side goes away after start-up, its HTTP/3 side (another
// devrelay on the same port number, UDP) stays, and the tunnel falls back to HTTP/3.
TEST_F(RelayClientTest, H2FirstFallsBackToH3) {
  int port, other;
  auto h2only = rig().relay({"--token", "tok", "--no-h3"}, &port);
  auto h3 = rig().relay({"--token", "tok", "--h3-listen", "127.0.0.1:" + std::to_string(port)}, &other);
  ConnProxyClientOptions opt;
  opt.AuthToken = "tok";
  opt.H3Enabled = true;
  auto c = connect(port, opt);
  ASSERT_TRUE(c) << c.error().message();
  h2only->stop();
  testing::internal::CaptureStderr();
  auto resp = run(fetch(*c, "GET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n"));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp) << resp.error().message() << "\n" << log;
  EXPECT_EQ(bodyOf(*resp), "hello from testorigin\n");
  EXPECT_NE(log.find("Failed to create HTTP2 TCP stream, falling back to HTTP3: "), std::string::npos) << log;
  EXPECT_NE(h3->err().find("h3 tunnel"), std::string::npos);
}

// The relay connection dies of idle timeout between two tunnels: the second one opens on a
// fresh connection without an error reaching the caller.
TEST_F(RelayClientTest, H3RecoversFromAnIdleTimedOutConnection) {
  int port;
  auto relay = rig().relay({"--token", "tok"}, &port);
  relayclient::ProxyOptions o;
  o.AuthToken = "tok";
  o.MaxIdleTimeout = std::chrono::seconds(1);
  auto pc = *relayclient::ProxyClient::NewProxyClient("127.0.0.1:" + std::to_string(port), o);
  auto first = run(pc->CreateTCPStream(originAddr()));
  ASSERT_TRUE(first) << first.error().message();
  (*first)->close();
  first->reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto second = run(pc->CreateTCPStream(originAddr()));
  ASSERT_TRUE(second) << second.error().message();
  std::string req = "GET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(run((*second)->write_some(req)));
  std::string got;
  std::vector<char> buf(4096);
  while (auto n = run((*second)->read_some(buf))) got.append(buf.data(), *n);
  EXPECT_EQ(bodyOf(got), "hello from testorigin\n");
  (*second)->close();
  run(pc->refreshRoundTripper());
  // Two relay connections: the one that timed out and the fresh one.
  std::istringstream lines(relay->err());
  int conns = 0;
  for (std::string l; std::getline(lines, l);) conns += l.find("h3 conn") != std::string::npos && l.find(" from ") != std::string::npos;
  EXPECT_EQ(conns, 2) << relay->err();
}

}  // namespace
