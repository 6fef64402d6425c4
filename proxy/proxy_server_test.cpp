// The front end in-process: a ProxyServer on an io_context that the test drives itself, a
// browser on a real loopback socket, and a relay client whose tunnels open (or fail) only
// when the test says so. The races of a tunnel's opening are played in a chosen order by
// waiting for what the kernel and the server report, never for a fixed time.
#include "proxy/proxy_server.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "relayclient/client.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string k401 = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";

// A tunnel whose far end is the test: it keeps what the front end writes into it and
// gives back what the test feeds it.
class TestTunnel final : public net::ByteStream {
 public:
  explicit TestTunnel(asio::any_io_executor ex) : wake_(ex) {}

  asio::awaitable<net::Result<size_t>> read_some(std::span<char> buf) override {
    for (;;) {
      if (closed) co_return net::fail(net::ErrClosed());
      if (!incoming_.empty()) {
        size_t n = std::min(buf.size(), incoming_.size());
        std::copy_n(incoming_.data(), n, buf.data());
        incoming_.erase(0, n);
        co_return n;
      }
      if (ended_) co_return net::fail(net::ErrEOF());
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<net::Result<size_t>> write_some(std::span<const char> data) override {
    if (closed) co_return net::fail(net::ErrClosed());
    written.append(data.data(), data.size());
    co_return data.size();
  }
  net::Error close() override {
    closed = true;
    wake_.cancel();
    return {};
  }

  void feed(std::string_view bytes) {
    incoming_ += bytes;
    wake_.cancel();
  }
  void end() {
    ended_ = true;
    wake_.cancel();
  }

  std::string written;
  bool closed = false;

 private:
  asio::steady_timer wake_;
  std::string incoming_;
  bool ended_ = false;
};

// The relay side of the relay client: each tunnel request waits until the test opens or
// refuses it.
class GatedRelay final : public relayclient::H3ProxyClient {
 public:
  struct Request {
    explicit Request(asio::any_io_executor ex) : gate(ex) {}
    std::string addr, first;
    asio::steady_timer gate;
    bool answered = false;
    std::shared_ptr<TestTunnel> tunnel;  // set when opened
    net::Error refusal;

    void open() {
      tunnel = std::make_shared<TestTunnel>(gate.get_executor());
      answered = true;
      gate.cancel();
    }
    void refuse() {
      refusal = net::Error::msg("CONNECT failed: error code 502");
      answered = true;
      gate.cancel();
    }
  };

  explicit GatedRelay(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  asio::awaitable<net::Result<std::shared_ptr<net::ByteStream>>> CreateTCPStream(
      std::string addr, std::stop_token, std::shared_ptr<relayclient::TunnelFirstBytes> first) override {
    auto r = std::make_shared<Request>(ex_);
    r->addr = std::move(addr);
    if (first) r->first = first->bytes();
    requests.push_back(r);
    while (!r->answered) {
      r->gate.expires_at(asio::steady_timer::time_point::max());
      co_await r->gate.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (r->refusal) co_return net::fail(r->refusal);
    co_return std::shared_ptr<net::ByteStream>(r->tunnel);
  }

  std::vector<std::shared_ptr<Request>> requests;

 private:
  asio::any_io_executor ex_;
};

// The browser: a plain non-blocking socket, so the test thread never waits on it while the
// server needs to run.
class Browser {
 public:
  explicit Browser(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int one = 1;
    ::ioctl(fd_, FIONBIO, &one);
  }
  ~Browser() { ::close(fd_); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends what the socket takes now; returns the count.
  size_t trySend(std::string_view bytes) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Takes what has arrived into received; notes the end of the stream.
  void take() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) ended = true;
      return;
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Every byte sent, and the end of the stream if sent, has been acknowledged by the server's
  // kernel, so the server can read it at once.
  bool allDelivered() const {
    int unacked = 0;
    ::ioctl(fd_, SIOCOUTQ, &unacked);
    tcp_info ti{};
    socklen_t len = sizeof ti;
    ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &ti, &len);
    return unacked == 0 && ti.tcpi_state != TCP_FIN_WAIT1 && ti.tcpi_state != TCP_CLOSING;
  }

  std::string received;
  bool ended = false;

 private:
  int fd_ = -1;
};

class ProxyServerTest : public ::testing::Test {
 protected:
  ProxyServerTest() {
    // Tunnels only through the gated relay.
    relayclient::ConnProxyClientOptions o;
    o.H3Enabled = true;
    o.H2DisableTCP = true;
    auto client = std::make_shared<relayclient::ConnProxyClient>("relay.invalid:443", o, nullptr, relay);
    server = std::make_shared<proxy::ProxyServer>(proxy::Options{}, client);
  }

  // A browser connected to the server, which serves it; serverFd: the server's side.
  std::unique_ptr<Browser> connect(int* serverFd = nullptr) {
    auto b = std::make_unique<Browser>(acceptor.local_endpoint().port());
    tcp::socket s = acceptor.accept();
    if (serverFd) *serverFd = s.native_handle();
    server->serve(std::move(s));
    settle();
    return b;
  }

  // Runs everything that is ready, until the server waits for the test or the network.
  void settle() {
    for (int idle = 0; idle < 2;) idle = io.poll() ? 0 : idle + 1;
  }

  // Runs the server until done() holds; false after a generous bound.
  bool runUntil(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      settle();
      if (done()) return true;
      io.run_one_for(5ms);  // returns as soon as anything happens
    }
    return false;
  }

  // Sends all of bytes, running the server while the socket is full.
  void send(Browser& b, std::string_view bytes) {
    size_t off = 0;
    ASSERT_TRUE(runUntil([&] {
      off += b.trySend(bytes.substr(off));
      return off == bytes.size();
    }));
  }

  // Sends bytes and runs the server until it has read what it will read of them.
  void sendAndSettle(Browser& b, std::string_view bytes) {
    send(b, bytes);
    ASSERT_TRUE(runUntil([&] { return b.allDelivered(); }));
    settle();
  }

  // The next tunnel request the relay receives.
  GatedRelay::Request& tunnelRequest() {
    EXPECT_TRUE(runUntil([&] { return relay->requests.size() > seen; }));
    return *relay->requests.at(seen++);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<GatedRelay> relay = std::make_shared<GatedRelay>(io.get_executor());
  std::shared_ptr<proxy::ProxyServer> server;
  size_t seen = 0;  // tunnel requests handed to the test
};

TEST_F(ProxyServerTest, BrowserConnectionsSendWithoutDelay) {
  // Without TCP_NODELAY a response written in two pieces waits with its second piece for
  // the browser's acknowledgement of the first, which the browser may delay by 40 ms.
  int fd = -1;
  auto b = connect(&fd);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

// The browser's bytes, whether they come with the request, while the tunnel is being opened
// (up to and beyond what is held for it) or once it stands, reach the tunnel once each and
// in order; the tunnel's answer reaches the browser behind the 200.
TEST_F(ProxyServerTest, BrowserBytesReachTheTunnelInOrder) {
  for (size_t heldSize : {size_t{5}, size_t{200000}}) {
    SCOPED_TRACE(heldSize);
    std::string held(heldSize, '\0');
    for (size_t i = 0; i < held.size(); ++i) held[i] = static_cast<char>('a' + i % 23);
    auto b = connect();
    sendAndSettle(*b, "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: x\r\n\r\nfirst");
    auto& req = tunnelRequest();
    EXPECT_EQ(req.addr, "127.0.0.1:443");
    EXPECT_EQ(req.first, "first");
    // What the socket takes while the tunnel is opened: all of a small piece, and for the
    // large one what is held plus what the kernel buffers.
    size_t sent = 0;
    for (size_t n; sent < held.size() && (n = b->trySend(std::string_view(held).substr(sent))) > 0; settle()) sent += n;
    if (heldSize < 100) {
      ASSERT_TRUE(runUntil([&] { return b->allDelivered(); }));
    }
    settle();
    req.open();
    send(*b, std::string_view(held).substr(sent));
    send(*b, "after");
    EXPECT_TRUE(runUntil([&] { return req.tunnel->written.size() >= held.size() + 5; }));
    EXPECT_TRUE(req.tunnel->written == held + "after") << req.tunnel->written.size();
    req.tunnel->feed("pong");
    EXPECT_TRUE(runUntil([&] {
      b->take();
      return b->received.size() >= kOK.size() + 4;
    }));
    EXPECT_EQ(b->received, kOK + "pong");
    EXPECT_FALSE(req.tunnel->closed);
  }
}

// The browser goes away while its tunnel is being opened, or the tunnel cannot be made: the
// tunnel, if it came, is closed at once, and nothing of the browser's reaches it.
TEST_F(ProxyServerTest, TunnelOpeningEndsCleanly) {
  struct Case {
    const char* what;
    bool browserLeaves, tunnelOpens;
    std::string browserGets;
  } cases[] = {
      {"browser leaves, then the tunnel stands", true, true, kOK},
      {"browser leaves, then the tunnel fails", true, false, kOK},
      {"the tunnel fails", false, false, kOK + k401},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = connect();
    sendAndSettle(*b, "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: x\r\n\r\n");
    auto& req = tunnelRequest();
    sendAndSettle(*b, "held");
    if (c.browserLeaves) {
      b->shutdownWrite();
      ASSERT_TRUE(runUntil([&] { return b->allDelivered(); }));
      settle();
    }
    c.tunnelOpens ? req.open() : req.refuse();
    EXPECT_TRUE(runUntil([&] {
      b->take();
      return b->ended;
    }));
    EXPECT_EQ(b->received, c.browserGets);
    if (req.tunnel) {
      EXPECT_TRUE(req.tunnel->closed);
      EXPECT_EQ(req.tunnel->written, "");
    }
  }
}

// A plain request's connection ends with the origin's answer even when the origin keeps its
// own side open: the browser reads the answer, marked as the last, and then the end.
TEST_F(ProxyServerTest, PlainAnswerEndsTheBrowserConnection) {
  struct Case {
    const char* what;
    std::string request, bodyWhileOpening, bodyAfter;
    std::vector<std::string> answer;  // in the pieces the origin writes
    std::string browserGets;
  } cases[] = {
      {"length",
       "GET http://127.0.0.1:8080/x HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
       "",
       "",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"HEAD",
       "HEAD http://127.0.0.1:8080/x HTTP/1.1\r\nHost: x\r\n\r\n",
       "",
       "",
       {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"},
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"},
      {"body in two parts, interim and chunked answer",
       "POST http://127.0.0.1:8080/x HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n",
       "abc",
       "def",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n", "hi\r\n0\r\n\r\n"},
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = connect();
    sendAndSettle(*b, c.request);
    auto& req = tunnelRequest();
    EXPECT_EQ(req.addr, "127.0.0.1:8080");
    if (!c.bodyWhileOpening.empty()) sendAndSettle(*b, c.bodyWhileOpening);
    req.open();
    settle();
    if (!c.bodyAfter.empty()) sendAndSettle(*b, c.bodyAfter);
    std::string body = c.bodyWhileOpening + c.bodyAfter;
    // The origin-form head travels as the tunnel's first bytes; the body follows.
    EXPECT_EQ(req.first.substr(0, req.first.find(' ')), c.request.substr(0, c.request.find(' ')));
    EXPECT_NE(req.first.find("\r\nConnection: close\r\n"), std::string::npos) << req.first;
    EXPECT_TRUE(runUntil([&] { return req.tunnel->written.size() >= body.size(); }));
    EXPECT_EQ(req.tunnel->written, body);
    for (auto& piece : c.answer) {
      req.tunnel->feed(piece);
      settle();
    }
    EXPECT_TRUE(runUntil([&] {
      b->take();
      return b->ended;
    }));
    EXPECT_EQ(b->received, c.browserGets);
    EXPECT_TRUE(req.tunnel->closed);
    // What the browser sends now goes nowhere.
    b->trySend("GET http://127.0.0.1:8080/again HTTP/1.1\r\nHost: x\r\n\r\n");
    settle();
    EXPECT_EQ(req.tunnel->written, body);
    EXPECT_EQ(relay->requests.size(), seen);
  }
}

}  // namespace
