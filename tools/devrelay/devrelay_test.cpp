// End-to-end tests of devrelay: the real devrelay and testorigin processes on loopback,
// driven by an HTTP/2 CONNECT client over real TLS that trusts the generated test CA.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tools/devrelay/h2_client.h"
#ifdef DEVRELAY_H3
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "tools/devrelay/h3_client_test_support.h"
#include "tools/devrelay/quic_glue.h"
#endif
#include "tools/testorigin/pattern.h"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using devrelay::client::Client;
using devrelay::client::Stream;
using namespace std::chrono_literals;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

std::string sha256(std::string_view s) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  testorigin::fillPattern(0, reinterpret_cast<uint8_t*>(s.data()), n);
  return s;
}

// A child process whose first stdout line starting with `prefix` names its port.
class Process {
 public:
  Process(std::vector<std::string> args, const std::string& logFile, const std::string& prefix) : log_(logFile) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    // Prepared before fork: the child must not allocate (another thread may hold the lock).
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int err = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err >= 0) dup2(err, 2);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[512];
    while (std::fgets(line, sizeof line, out_)) {
      std::string l(line);
      if (l.rfind(prefix, 0) == 0) {
        port_ = static_cast<uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
        break;
      }
    }
    if (port_ == 0) throw std::runtime_error("process did not report its port: " + args[0]);
  }
  // Stops the process; an unclean end (a sanitizer report, a crash) fails the test.
  ~Process() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    if (out_) std::fclose(out_);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::ifstream f(log_);
      std::stringstream ss;
      ss << f.rdbuf();
      std::string log = ss.str();
      ADD_FAILURE() << log_ << " ended with status " << st << "; log ends:\n"
                    << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
  }
  uint16_t port() const { return port_; }

 private:
  std::string log_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  uint16_t port_ = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a test body as a coroutine on a fresh io_context; exceptions become failures.
void runAsync(std::function<awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context ioc;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(ioc, body(ioc.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ioc.run_for(60s);
  if (!done) FAIL() << "test body did not finish within 60 s";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      FAIL() << "exception: " << e.what();
    }
  }
}

// The HTTP/1.1 body of a complete response with Content-Length.
std::string responseBody(const std::string& raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  return raw.substr(end + 4);
}

class DevrelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("devrelay_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = std::string(DEVRELAY_BIN) + " --make-test-certs " + dir_.string() + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    origin_ = new Process({TESTORIGIN_BIN, "--listen", "127.0.0.1:0"}, (dir_ / "origin.log").string(), "listening on");
  }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
    std::filesystem::remove_all(dir_);
  }

  static std::string cert(const char* name) { return (dir_ / name).string(); }
  static std::string originAuthority() { return "127.0.0.1:" + std::to_string(origin_->port()); }

  std::unique_ptr<Process> startRelay(std::vector<std::string> extra = {}, const std::string& log = "relay.log") {
    std::vector<std::string> args = {DEVRELAY_BIN, "--listen", "127.0.0.1:0", "--cert", cert("cert.pem"),
                                     "--key", cert("key.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(args, (dir_ / log).string(), "listening on");
  }

  static devrelay::client::Options clientOptions(uint16_t port) {
    devrelay::client::Options o;
    o.port = port;
    o.caFile = cert("ca.pem");
    return o;
  }

  static inline std::filesystem::path dir_;
  static inline Process* origin_ = nullptr;
};

// Bytes both ways, checked by hash: an upload echoed back and a download of the pattern,
// on two tunnels of one connection, for a client offering ALPN h2 and one offering none.
class DevrelayAlpnTest : public DevrelayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DevrelayAlpnTest, CarriesBytesBothWays) {
  bool offerAlpn = GetParam();
  auto relay = startRelay();
  runAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto opts = clientOptions(relay->port());
    opts.offerAlpn = offerAlpn;
    auto c = co_await Client::connect(ex, opts);
    EXPECT_EQ(c->alpn(), offerAlpn ? "h2" : "");

    std::string upload(3 << 20, '\0');
    std::mt19937_64 rng(42);
    for (auto& ch : upload) ch = static_cast<char>(rng());
    const size_t downloadSize = 4'000'003;

    auto up = c->open(originAuthority(), std::nullopt);
    c->write(*up, "POST /echo HTTP/1.1\r\nHost: o\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(upload.size()) + "\r\n\r\n");
    c->write(*up, upload);
    auto down = c->open(originAuthority(), std::nullopt);
    c->write(*down, "GET /bytes/" + std::to_string(downloadSize) + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n");

    co_await c->waitUntil([&] { return up->ended && down->ended; });
    EXPECT_EQ(up->status, 200);
    EXPECT_EQ(down->status, 200);
    std::string echoed = responseBody(up->data);
    EXPECT_EQ(echoed.size(), upload.size());
    EXPECT_TRUE(sha256(echoed) == sha256(upload)) << "echoed bytes differ";
    std::string got = responseBody(down->data);
    EXPECT_EQ(got.size(), downloadSize);
    EXPECT_TRUE(sha256(got) == sha256(patternBytes(downloadSize))) << "downloaded bytes differ";
    c->close();
  });
}

INSTANTIATE_TEST_SUITE_P(Alpn, DevrelayAlpnTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OffersH2" : "NoAlpn"; });

// A loopback TCP port that nothing listens on (bound, then released).
uint16_t closedTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Refused requests get their status and no tunnel; the token never reaches the log.
TEST_F(DevrelayTest, RefusesWithStatus) {
  const std::string token = "s3cret-Tok3n";
  auto relay = startRelay({"--token", token}, "relay-token.log");
  auto faulty = startRelay({"--status", "502"}, "relay-502.log");
  const std::string good = "PrivacyToken token=" + token;
  struct Case {
    const char* what;
    bool faultyRelay;
    std::string authority;
    std::optional<std::string> auth;
    int status;
  };
  const Case cases[] = {
      {"no token", false, originAuthority(), std::nullopt, 407},
      {"wrong token", false, originAuthority(), "PrivacyToken token=wrong", 407},
      {"token with suffix", false, originAuthority(), good + "x", 407},
      {"other scheme", false, originAuthority(), "Basic " + token, 407},
      {"non-loopback name", false, "example.com:443", good, 403},
      {"non-loopback address", false, "10.255.255.1:80", good, 403},
      {"non-loopback v6", false, "[2001:db8::1]:443", good, 403},
      {"no port", false, "127.0.0.1", good, 400},
      {"right token", false, originAuthority(), good, 200},
      {"localhost name", false, "localhost:" + std::to_string(origin_->port()), good, 200},
      {"status option", true, originAuthority(), std::nullopt, 502},
      {"nobody listening", false, "127.0.0.1:" + std::to_string(closedTcpPort()), good, 502},
  };
  runAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto c = co_await Client::connect(ex, clientOptions(relay->port()));
    auto f = co_await Client::connect(ex, clientOptions(faulty->port()));
    std::vector<std::shared_ptr<Stream>> streams, ofC, ofF;
    for (const auto& k : cases) {
      auto& client = k.faultyRelay ? f : c;
      auto s = client->open(k.authority, k.auth);
      if (k.status == 200) client->write(*s, "GET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n");
      streams.push_back(s);
      (k.faultyRelay ? ofF : ofC).push_back(s);
    }
    auto allEnded = [](const std::vector<std::shared_ptr<Stream>>& v) {
      return [&v] {
        for (auto& s : v)
          if (!s->ended) return false;
        return true;
      };
    };
    // The unroutable address answers at once: no connection was tried.
    co_await c->waitUntil(allEnded(ofC), 5s);
    co_await f->waitUntil(allEnded(ofF), 5s);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].what);
      EXPECT_EQ(streams[i]->status, cases[i].status);
      if (cases[i].status == 200) {
        EXPECT_NE(streams[i]->data.find("hello from testorigin"), std::string::npos);
      } else {
        EXPECT_EQ(streams[i]->data, "");
      }
    }
    c->close();
    f->close();
  });
  relay.reset();
  std::string log = readFile(cert("relay-token.log"));
  EXPECT_NE(log.find("refused 407"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos) << "token written to the log";
}

// Target side of the close tests: a listener in the test process.
struct TargetListener {
  explicit TargetListener(asio::any_io_executor ex) : acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::string authority() const { return "127.0.0.1:" + std::to_string(acc.local_endpoint().port()); }
  tcp::acceptor acc;
};

awaitable<std::string> readSome(tcp::socket& s, size_t n) {
  std::string buf(n, '\0');
  co_await asio::async_read(s, asio::buffer(buf), asio::use_awaitable);
  co_return buf;
}

// Reads until EOF or error, with a deadline. True when the end came in time.
awaitable<bool> seesEnd(tcp::socket& s, std::chrono::seconds limit) {
  asio::steady_timer t(s.get_executor(), limit);
  bool timedOut = false;
  t.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timedOut = true;
      s.cancel();
    }
  });
  char b[256];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), useTuple);
    if (ec) break;
  }
  t.cancel();
  co_return !timedOut;
}

TEST_F(DevrelayTest, EndsFollowEachOther) {
  auto relay = startRelay();
  runAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    TargetListener target(ex);
    auto c = co_await Client::connect(ex, clientOptions(relay->port()));

    // Target closes: the stream ends cleanly after the target's last bytes.
    auto s1 = c->open(target.authority(), std::nullopt);
    c->write(*s1, "ping");
    tcp::socket t1 = co_await target.acc.async_accept(asio::use_awaitable);
    EXPECT_EQ(co_await readSome(t1, 4), "ping");
    co_await asio::async_write(t1, asio::buffer(std::string("bye")), asio::use_awaitable);
    t1.close();
    co_await c->waitUntil([&] { return s1->ended; });
    EXPECT_EQ(s1->status, 200);
    EXPECT_EQ(s1->data, "bye");

    // Client resets: the target sees its connection end.
    auto s2 = c->open(target.authority(), std::nullopt);
    c->write(*s2, "x");
    tcp::socket t2 = co_await target.acc.async_accept(asio::use_awaitable);
    EXPECT_EQ(co_await readSome(t2, 1), "x");
    c->reset(*s2);
    EXPECT_TRUE(co_await seesEnd(t2, 5s)) << "target connection still open after RST_STREAM";

    // Client ends its side: the target sees EOF yet its answer still comes back.
    auto s3 = c->open(target.authority(), std::nullopt);
    c->write(*s3, "request");
    c->end(*s3);
    tcp::socket t3 = co_await target.acc.async_accept(asio::use_awaitable);
    EXPECT_EQ(co_await readSome(t3, 7), "request");
    EXPECT_TRUE(co_await seesEnd(t3, 5s)) << "END_STREAM not passed on to the target";
    co_await asio::async_write(t3, asio::buffer(std::string("answer")), asio::use_awaitable);
    t3.close();
    co_await c->waitUntil([&] { return s3->closed; });
    EXPECT_EQ(s3->data, "answer");
    EXPECT_EQ(s3->errorCode, 0u);
    c->close();
  });
}

// A target that does not read holds the client back through the stream window (the relay
// returns window credit only for bytes the target took, so it does not buffer without
// bound), and once the target reads, every byte arrives in order.
TEST_F(DevrelayTest, SlowTargetHoldsTheClientBack) {
  auto relay = startRelay();
  runAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    TargetListener target(ex);
    auto c = co_await Client::connect(ex, clientOptions(relay->port()));
    const size_t total = 48 << 20;
    std::string data(total, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < total; i += 8) {
      uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    auto s = c->open(target.authority(), std::nullopt);
    c->write(*s, data);
    tcp::socket t = co_await target.acc.async_accept(asio::use_awaitable);
    // Wait until sending stops moving.
    size_t last = 0;
    for (int still = 0; still < 5;) {
      asio::steady_timer pause(ex, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
      still = s->pendingOff == last ? still + 1 : 0;
      last = s->pendingOff;
    }
    EXPECT_LT(s->pendingOff, total) << "the relay took everything although the target read nothing";
    std::string got(total, '\0');
    co_await asio::async_read(t, asio::buffer(got), asio::use_awaitable);
    EXPECT_TRUE(sha256(got) == sha256(data)) << "bytes differ after back-pressure";
    c->close();
  });
}

// A client that stops reading holds the target back: the relay's tunnel buffer fills and is
// then drained and refilled many times over once the client reads again; every byte arrives
// in order.
TEST_F(DevrelayTest, StalledClientHoldsTheTargetBack) {
  auto relay = startRelay();
  runAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto opts = clientOptions(relay->port());
    opts.startReading = false;
    opts.waitSettings = false;
    auto c = co_await Client::connect(ex, opts);
    const size_t size = 6'000'001;
    auto s = c->open(originAuthority(), std::nullopt);
    c->write(*s, "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n");
    co_await c->waitUntil([&] { return s->headersSent && s->pendingOff > 0; });
    asio::steady_timer pause(ex, 300ms);  // the relay fills every buffer it has meanwhile
    co_await pause.async_wait(asio::use_awaitable);
    c->startReading();
    co_await c->waitUntil([&] { return s->ended || s->closed; }, 30s);
    EXPECT_EQ(s->status, 200);
    std::string got = responseBody(s->data);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(sha256(got) == sha256(patternBytes(size))) << "bytes differ after the stall";
    c->close();
  });
}

// 200 tunnels at once on one connection with the default limit of 100: the client holds
// the excess back and every tunnel completes, never more than 100 open.
TEST_F(DevrelayTest, ManyTunnelsRespectTheStreamLimit) {
  auto relay = startRelay();
  runAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    auto c = co_await Client::connect(ex, clientOptions(relay->port()));
    const size_t size = 20000;
    const std::string expected = sha256(patternBytes(size));
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 200; ++i) {
      auto s = c->open(originAuthority(), std::nullopt);
      c->write(*s, "GET /bytes/" + std::to_string(size) + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n");
      streams.push_back(s);
    }
    // Like the relay client, close each tunnel once the target has ended it; that frees
    // the slot for a waiting one.
    int finished = 0;
    for (auto& s : streams) {
      asio::co_spawn(ex, [&c, s, &finished]() -> awaitable<void> {
        co_await c->waitUntil([&] { return s->ended || s->closed; }, 30s);
        c->reset(*s);
        ++finished;
      }, asio::detached);
    }
    co_await c->waitUntil([&] { return finished == 200; }, 30s);
    int ok = 0;
    for (auto& s : streams) ok += s->status == 200 && sha256(responseBody(s->data)) == expected;
    EXPECT_EQ(ok, 200);
    EXPECT_LE(c->peakOpenStreams(), 100u);
    EXPECT_GT(c->peakOpenStreams(), 1u);
    c->close();
  });
}

// A client that sends its requests before it has seen the limit gets the excess refused
// with REFUSED_STREAM, and the admitted tunnels work.
TEST_F(DevrelayTest, RefusesStreamsAboveTheLimit) {
  auto relay = startRelay({"--max-streams", "10"});
  runAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    TargetListener target(ex);
    auto opts = clientOptions(relay->port());
    opts.waitSettings = false;
    opts.startReading = false;
    auto c = co_await Client::connect(ex, opts);
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 30; ++i) streams.push_back(c->open(target.authority(), std::nullopt));
    co_await c->waitUntil([&] {
      for (auto& s : streams)
        if (!s->headersSent) return false;
      return true;
    });
    c->startReading();
    co_await c->waitUntil([&] {
      for (auto& s : streams)
        if (s->status == 0 && !s->closed) return false;
      return true;
    });
    int admitted = 0, refused = 0;
    for (auto& s : streams) {
      admitted += s->status == 200;
      refused += s->closed && s->errorCode == 7;  // REFUSED_STREAM
    }
    EXPECT_EQ(admitted, 10);
    EXPECT_EQ(refused, 20);
    c->close();
  });
}

// testorigin's paths that other tests lean on, over one keep-alive connection, and its TLS
// listener with the test certificate.
TEST_F(DevrelayTest, TestoriginServesItsPaths) {
  namespace http = boost::beast::http;
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), origin_->port()));
  boost::beast::flat_buffer buf;
  auto roundTrip = [&](auto& stream, const std::string& request) {
    asio::write(stream, asio::buffer(request));
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return res;
  };
  // Chunked upload echoed back.
  auto echo = roundTrip(sock, "PUT /echo HTTP/1.1\r\nHost: o\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
  EXPECT_EQ(echo.result_int(), 200);
  EXPECT_EQ(echo.body(), "hello, world");
  // Header fields as received, names in their original case.
  auto headers = roundTrip(sock, "GET /headers?x=1 HTTP/1.1\r\nHost: o\r\nX-Probe-Field: Value 1\r\n\r\n");
  EXPECT_NE(headers.body().find("GET /headers?x=1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(headers.body().find("X-Probe-Field: Value 1\r\n"), std::string::npos);
  auto bytes = roundTrip(sock, "GET /bytes/1000 HTTP/1.1\r\nHost: o\r\n\r\n");
  EXPECT_EQ(bytes.body(), patternBytes(1000));
  auto missing = roundTrip(sock, "GET /nothing HTTP/1.1\r\nHost: o\r\n\r\n");
  EXPECT_EQ(missing.result_int(), 404);

  Process tlsOrigin({TESTORIGIN_BIN, "--tls-listen", "127.0.0.1:0", "--cert", cert("cert.pem"), "--key",
                     cert("key.pem")},
                    (dir_ / "origin-tls.log").string(), "tls listening on");
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(cert("ca.pem"));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> tls(ioc, ctx);
  tls.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  tls.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), tlsOrigin.port()));
  tls.handshake(asio::ssl::stream_base::client);
  buf.clear();
  auto page = roundTrip(tls, "GET /page.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("testorigin-marker-7c1f"), std::string::npos);
}

// The apache2 fixture as a third-party HTTP/2 CONNECT relay, with and without ALPN: bytes
// flow both ways and a wrong token is refused (403 from its Require expr).
TEST_F(DevrelayTest, ApacheFixtureRelaysConnect) {
  if (access("/usr/sbin/apache2", X_OK) != 0) GTEST_SKIP() << "apache2 is not installed";
  std::string cmd = std::string(FIXTURES_DIR) + "/apache-relay.sh start " + dir_.string() + " tok-apache " +
                    std::to_string(origin_->port());
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  bool gotLine = std::fgets(line, sizeof line, p) != nullptr;
  ASSERT_EQ(pclose(p), 0) << "apache-relay.sh start failed";
  ASSERT_TRUE(gotLine);
  std::istringstream in(line);
  int port = 0;
  std::string stateDir;
  in >> port >> stateDir;
  struct Stop {
    std::string dir;
    ~Stop() { std::system((std::string(FIXTURES_DIR) + "/apache-relay.sh stop " + dir).c_str()); }
  } stop{stateDir};

  runAsync([&](asio::any_io_executor ex) -> awaitable<void> {
    for (bool offerAlpn : {true, false}) {
      SCOPED_TRACE(offerAlpn ? "ALPN h2" : "no ALPN");
      auto opts = clientOptions(static_cast<uint16_t>(port));
      opts.offerAlpn = offerAlpn;
      auto c = co_await Client::connect(ex, opts);
      auto s = c->open(originAuthority(), "PrivacyToken token=tok-apache");
      c->write(*s, "GET /hello HTTP/1.1\r\nHost: o\r\n\r\n");
      co_await c->waitUntil([&] { return s->data.find("hello from testorigin") != std::string::npos || s->closed; });
      EXPECT_EQ(s->status, 200);
      EXPECT_NE(s->data.find("hello from testorigin"), std::string::npos);
      c->reset(*s);
      auto bad = c->open(originAuthority(), "PrivacyToken token=wrong");
      co_await c->waitUntil([&] { return bad->status != 0 || bad->closed; });
      EXPECT_EQ(bad->status, 403);
      c->close();
    }
  });
}

#ifdef DEVRELAY_H3
// ---- HTTP/3 side: the same relay process, over QUIC on the same port number ----

class DevrelayH3Test : public DevrelayTest {
 protected:
  std::unique_ptr<Process> startH3Relay(std::vector<std::string> extra, const std::string& log) {
    std::vector<std::string> args = {DEVRELAY_BIN, "--listen", "127.0.0.1:0", "--cert", cert("cert.pem"),
                                     "--key", cert("key.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(args, (dir_ / log).string(), "h3 listening on");
  }
  static devrelay::h3test::Options h3Options(uint16_t port) {
    devrelay::h3test::Options o;
    o.port = port;
    o.caFile = cert("ca.pem");
    return o;
  }
  static std::string httpGet(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
  }
};

// Downloads of 10 MB and of nothing beside an echoed upload, at once on one connection;
// the relay speaks h3 and announces datagram support in SETTINGS and transport parameters.
TEST_F(DevrelayH3Test, CarriesBytesBothWaysOnOneConnection) {
  auto relay = startH3Relay({}, "relay-h3.log");
  std::string upload(3 << 20, '\0');
  std::mt19937_64 rng(42);
  for (auto& ch : upload) ch = static_cast<char>(rng());
  const size_t big = 10'000'000;
  std::vector<devrelay::h3test::Tunnel> tunnels(3);
  tunnels[0].authority = originAuthority();
  tunnels[0].upload = httpGet("/bytes/" + std::to_string(big));
  tunnels[1].authority = originAuthority();
  tunnels[1].upload = httpGet("/bytes/0");
  tunnels[2].authority = originAuthority();
  tunnels[2].upload = "POST /echo HTTP/1.1\r\nHost: o\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(upload.size()) + "\r\n\r\n" + upload;
  auto rep = devrelay::h3test::run(h3Options(relay->port()), tunnels);
  ASSERT_EQ(rep.error, "");
  EXPECT_EQ(rep.alpn, "h3");
  EXPECT_EQ(rep.h3Datagram, std::optional<uint64_t>(1));
  EXPECT_GT(rep.maxDatagramFrameSize, 0u);
  for (auto& t : tunnels) {
    EXPECT_EQ(t.status, 200);
    EXPECT_TRUE(t.fin);
  }
  std::string got = responseBody(tunnels[0].data);
  EXPECT_EQ(got.size(), big);
  EXPECT_TRUE(sha256(got) == sha256(patternBytes(big))) << "downloaded bytes differ";
  EXPECT_NE(tunnels[1].data.find("Content-Length: 0"), std::string::npos);
  EXPECT_EQ(responseBody(tunnels[1].data), "");
  std::string echoed = responseBody(tunnels[2].data);
  EXPECT_EQ(echoed.size(), upload.size());
  EXPECT_TRUE(sha256(echoed) == sha256(upload)) << "echoed bytes differ";
}

// Refusals get the same statuses as on HTTP/2, and the token never reaches the log.
TEST_F(DevrelayH3Test, RefusesWithStatus) {
  const std::string token = "h3-s3cret-Tok3n";
  const std::string good = "PrivacyToken token=" + token;
  auto relay = startH3Relay({"--token", token}, "relay-h3-token.log");
  auto faulty = startH3Relay({"--status", "502"}, "relay-h3-502.log");
  struct Case {
    const char* what;
    std::string method;
    std::string authority;
    std::optional<std::string> auth;
    int status;
  };
  const Case cases[] = {
      {"not CONNECT", "GET", originAuthority(), std::nullopt, 405},
      {"no token", "CONNECT", originAuthority(), std::nullopt, 407},
      {"wrong token", "CONNECT", originAuthority(), "PrivacyToken token=wrong", 407},
      {"token with suffix", "CONNECT", originAuthority(), good + "x", 407},
      {"non-loopback name", "CONNECT", "example.com:443", good, 403},
      {"non-loopback address", "CONNECT", "10.255.255.1:80", good, 403},
      {"no port", "CONNECT", "127.0.0.1", good, 400},
      {"nobody listening", "CONNECT", "127.0.0.1:" + std::to_string(closedTcpPort()), good, 502},
      {"right token", "CONNECT", originAuthority(), good, 200},
  };
  std::vector<devrelay::h3test::Tunnel> tunnels;
  for (const auto& k : cases) {
    devrelay::h3test::Tunnel t;
    t.method = k.method;
    t.authority = k.authority;
    t.auth = k.auth;
    t.upload = httpGet("/hello");
    tunnels.push_back(t);
  }
  auto rep = devrelay::h3test::run(h3Options(relay->port()), tunnels);
  ASSERT_EQ(rep.error, "");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(tunnels[i].status, cases[i].status);
    EXPECT_TRUE(tunnels[i].fin);
  }
  EXPECT_NE(tunnels.back().data.find("hello from testorigin"), std::string::npos);

  std::vector<devrelay::h3test::Tunnel> one(1);
  one[0].authority = originAuthority();
  rep = devrelay::h3test::run(h3Options(faulty->port()), one);
  ASSERT_EQ(rep.error, "");
  EXPECT_EQ(one[0].status, 502);

  relay.reset();
  EXPECT_EQ(readFile((dir_ / "relay-h3-token.log").string()).find(token), std::string::npos)
      << "the token was logged";
}

// A target on a thread of the test: accepts one connection and runs `body` on it.
struct BlockingTarget {
  explicit BlockingTarget(std::function<void(int)> body) {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    port = ntohs(a.sin_port);
    th = std::thread([this, body] {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      body(fd);
      ::close(fd);
    });
  }
  ~BlockingTarget() {
    join();
    ::close(lfd);
  }
  // Waits for the body to finish, so what it wrote may be read.
  void join() {
    ::shutdown(lfd, SHUT_RDWR);
    if (th.joinable()) th.join();
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port); }

  int lfd = -1;
  uint16_t port = 0;
  std::thread th;
};

// Reads until the peer ends (EOF or reset) or the receive time limit passes.
// True when the end came; the bytes read are appended to `got`.
bool readToEnd(int fd, std::string& got) {
  char b[4096];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n > 0) {
      got.append(b, static_cast<size_t>(n));
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Ends follow each other as on HTTP/2: the client's end of stream half-closes the target
// (whose answer still comes back), the target's close ends the stream, and a cancelled
// stream closes the target connection while the relay connection stays up.
TEST_F(DevrelayH3Test, EndsFollowEachOther) {
  auto relay = startH3Relay({}, "relay-h3-ends.log");
  std::promise<bool> cancelSeen;
  auto cancelSeenF = cancelSeen.get_future();
  std::string halfGot, closeGot, cancelGot;
  bool halfSawEof = false;
  BlockingTarget half([&](int fd) {
    halfSawEof = readToEnd(fd, halfGot);
    // Answer only once the cancelled tunnel was judged, so the connection is still up then.
    cancelSeenF.wait_for(15s);
    ::send(fd, "answer", 6, MSG_NOSIGNAL);
  });
  BlockingTarget closes([&](int fd) {
    char b[4];
    if (::recv(fd, b, 4, MSG_WAITALL) == 4) closeGot.assign(b, 4);
    ::send(fd, "bye", 3, MSG_NOSIGNAL);
  });
  BlockingTarget cancelled([&](int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    cancelSeen.set_value(readToEnd(fd, cancelGot));
  });
  std::vector<devrelay::h3test::Tunnel> tunnels(3);
  tunnels[0].authority = half.authority();
  tunnels[0].upload = "request";
  tunnels[1].authority = closes.authority();
  tunnels[1].upload = "ping";
  tunnels[1].endAfterUpload = false;
  tunnels[2].authority = cancelled.authority();
  tunnels[2].upload = "x";
  tunnels[2].endAfterUpload = false;
  tunnels[2].resetAfterResponse = true;
  auto rep = devrelay::h3test::run(h3Options(relay->port()), tunnels);
  ASSERT_EQ(rep.error, "");
  EXPECT_TRUE(halfSawEof) << "end of stream not passed on to the target";
  EXPECT_EQ(halfGot, "request");
  EXPECT_EQ(tunnels[0].data, "answer");
  EXPECT_TRUE(tunnels[0].fin);
  EXPECT_EQ(closeGot, "ping");
  EXPECT_EQ(tunnels[1].data, "bye");
  EXPECT_TRUE(tunnels[1].fin);
  EXPECT_EQ(cancelGot, "x");
  EXPECT_TRUE(tunnels[2].resetSent);
  EXPECT_TRUE(cancelSeenF.get()) << "target connection still open after the stream was cancelled";
}

// Flow control holds each side back instead of buffering without bound: a target that does
// not read stops the client's upload (credit comes back only for bytes the target took), and
// a client that returns no credit stops the relay reading the target. Once the slow side
// moves again, every byte arrives in order.
TEST_F(DevrelayH3Test, SlowSideHoldsTheOtherBack) {
  auto relay = startH3Relay({}, "relay-h3-flow.log");
  const size_t total = 32 << 20;
  std::string data(total, '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < total; i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }

  // Upload: the target reads nothing until the client's sending has stalled.
  std::promise<void> uploadStalled;
  auto uploadStalledF = uploadStalled.get_future();
  std::string uploaded;
  bool uploadEnd = false;
  BlockingTarget slowReader([&](int fd) {
    uploadStalledF.wait_for(20s);
    uploadEnd = readToEnd(fd, uploaded);
  });

  // Download: the target writes until the relay stops taking bytes, while the client holds
  // its stream window closed.
  std::promise<void> downloadStalled;
  auto downloadStalledF = downloadStalled.get_future();
  size_t takenWhileHeld = 0;
  BlockingTarget fastWriter([&](int fd) {
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t off = 0;
    bool stalled = false;
    while (off < total) {
      ssize_t n = ::send(fd, data.data() + off, std::min<size_t>(total - off, 1 << 20), MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stalled) {
        stalled = true;
        takenWhileHeld = off;
        downloadStalled.set_value();
        timeval longer{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &longer, sizeof longer);
        continue;
      }
      break;
    }
    if (!stalled) {
      takenWhileHeld = off;
      downloadStalled.set_value();
    }
  });

  std::vector<devrelay::h3test::Tunnel> tunnels(2);
  tunnels[0].authority = slowReader.authority();
  tunnels[0].upload = data;
  tunnels[1].authority = fastWriter.authority();
  tunnels[1].endAfterUpload = false;
  tunnels[1].holdCredit = true;

  auto opts = h3Options(relay->port());
  opts.timeoutMs = 60000;
  uint64_t lastAcked = 0, ackedAtStall = 0;
  auto lastMove = std::chrono::steady_clock::now();
  bool uploadReleased = false;
  opts.tick = [&](std::vector<devrelay::h3test::Tunnel>& t) {
    auto now = std::chrono::steady_clock::now();
    if (!uploadReleased) {
      if (t[0].uploadAcked != lastAcked) {
        lastAcked = t[0].uploadAcked;
        lastMove = now;
      } else if (lastAcked > 0 && now - lastMove > 500ms) {
        ackedAtStall = lastAcked;
        uploadReleased = true;
        uploadStalled.set_value();
      }
    }
    if (t[1].holdCredit && downloadStalledF.wait_for(0s) == std::future_status::ready) t[1].holdCredit = false;
  };
  auto rep = devrelay::h3test::run(opts, tunnels);
  slowReader.join();
  fastWriter.join();
  ASSERT_EQ(rep.error, "");
  EXPECT_GT(ackedAtStall, 0u);
  EXPECT_LT(ackedAtStall, total) << "the relay took the whole upload although the target read nothing";
  EXPECT_TRUE(uploadEnd);
  EXPECT_EQ(uploaded.size(), total);
  EXPECT_TRUE(sha256(uploaded) == sha256(data)) << "uploaded bytes differ after back-pressure";
  EXPECT_LT(takenWhileHeld, total) << "the relay read the whole download although the client gave no credit";
  EXPECT_TRUE(tunnels[1].fin);
  EXPECT_EQ(tunnels[1].data.size(), total);
  EXPECT_TRUE(sha256(tunnels[1].data) == sha256(data)) << "downloaded bytes differ after back-pressure";
}

// --no-h3 leaves the UDP port alone; by default the relay holds it.
TEST_F(DevrelayH3Test, NoH3LeavesTheUdpPortClosed) {
  auto udpPortFree = [](uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  };
  auto plain = startRelay({"--no-h3"}, "relay-no-h3.log");
  EXPECT_TRUE(udpPortFree(plain->port()));
  auto both = startH3Relay({}, "relay-both.log");
  EXPECT_FALSE(udpPortFree(both->port()));
}

// A UDP socket bound to a free loopback port: its descriptor (negative on failure) and address.
std::tuple<int, sockaddr_storage, socklen_t> loopbackUdp() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage bound{};
  socklen_t len = 0;
  int fd = quicglue::bindUdp(reinterpret_cast<sockaddr*>(&a), sizeof a, &bound, &len);
  return {fd, bound, len};
}

// The segmented sender delivers exactly the datagrams it was given, in order, however the
// sizes and destinations break its runs.
TEST(BatchSenderTest, DeliversEveryPacketAsGiven) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, size_t>> packets;  // receiver index, size
  };
  auto run = [](int to, size_t size, size_t n) {
    return std::vector<std::pair<int, size_t>>(n, {to, size});
  };
  auto join = [](std::vector<std::vector<std::pair<int, size_t>>> parts) {
    std::vector<std::pair<int, size_t>> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"one packet", {{0, 1200}}},
      {"equal run", run(0, 1452, 20)},
      {"shorter last packet closes the run", join({run(0, 1452, 5), {{0, 300}}, run(0, 1452, 3)})},
      {"longer packet starts a new run", join({run(0, 100, 4), run(0, 1452, 4)})},
      {"more packets than one send carries", run(0, 100, quicglue::BatchSender::kMaxSegments * 2 + 3)},
      {"more bytes than one send carries", run(0, 1452, 100)},
      {"destination change", join({run(0, 1200, 3), run(1, 1200, 3), run(0, 1200, 1)})},
  };

  auto [fd0, addr0, len0] = loopbackUdp();
  auto [fd1, addr1, len1] = loopbackUdp();
  auto [sender, senderAddr, senderLen] = loopbackUdp();
  ASSERT_GE(fd0, 0);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(sender, 0);
  const sockaddr_storage addrs[] = {addr0, addr1};
  const socklen_t lens[] = {len0, len1};
  const int fds[] = {fd0, fd1};

  uint8_t counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quicglue::BatchSender batch(sender);
    std::vector<std::string> want[2];
    for (size_t i = 0; i < c.packets.size(); ++i) {
      auto [to, size] = c.packets[i];
      std::string p(size, '\0');
      for (auto& ch : p) ch = static_cast<char>(counter++);
      want[to].push_back(p);
      if (i % 2 == 0) {
        // Built in place, as the server does, in room larger than the packet.
        quicglue::BatchSender::To out(batch, addrs[to], lens[to]);
        std::memcpy(out.room(1452), p.data(), size);
        out.commit(size);
      } else {
        batch.add(reinterpret_cast<const uint8_t*>(p.data()), size, addrs[to], lens[to]);
      }
    }
    batch.flush();
    for (int r = 0; r < 2; ++r) {
      std::vector<std::string> got;
      std::vector<char> buf(65536);
      while (got.size() < want[r].size()) {
        pollfd pfd{fds[r], POLLIN, 0};
        if (::poll(&pfd, 1, 2000) <= 0) break;
        ssize_t n = ::recv(fds[r], buf.data(), buf.size(), 0);
        if (n < 0) break;
        got.emplace_back(buf.data(), static_cast<size_t>(n));
      }
      ASSERT_EQ(got.size(), want[r].size()) << "receiver " << r;
      for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[r][i]) << "receiver " << r << " datagram " << i;
    }
  }
  for (int fd : {fd0, fd1, sender}) ::close(fd);
}

// The batch receiver hands over every waiting datagram whole, in arrival order, with its
// sender, across several system calls' worth of datagrams and sizes up to the UDP limit.
TEST(RecvBatchTest, DeliversEveryWaitingDatagramWhole) {
  auto [rx, rxAddr, rxLen] = loopbackUdp();
  auto [tx, txAddr, txLen] = loopbackUdp();
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);

  // Kept well below a default socket receive buffer, so that none is dropped.
  const size_t sizes[] = {1, 1452, 0, 1200, 300};
  std::vector<std::string> sent;
  for (size_t i = 0; i < 40; ++i) {
    std::string p(i == 20 ? 65000 : sizes[i % std::size(sizes)], '\0');
    for (size_t j = 0; j < p.size(); ++j) p[j] = static_cast<char>(i * 31 + j);
    ASSERT_EQ(::sendto(tx, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&rxAddr), rxLen),
              static_cast<ssize_t>(p.size()));
    sent.push_back(std::move(p));
  }

  std::vector<std::string> got;
  std::vector<uint8_t> buf(2048);  // smaller than the receiver needs: it grows the room itself
  bool fromSender = true;
  quicglue::recvBatch(rx, buf, [&](const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromLen) {
    got.emplace_back(reinterpret_cast<const char*>(data), len);
    fromSender = fromSender && fromLen == txLen && std::memcmp(&from, &txAddr, txLen) == 0;
  });
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "datagram " << i;
  EXPECT_TRUE(fromSender);

  // Nothing waits any more: the next batch is empty.
  size_t more = 0;
  quicglue::recvBatch(rx, buf, [&](const uint8_t*, size_t, const sockaddr_storage&, socklen_t) { ++more; });
  EXPECT_EQ(more, 0u);
  for (int fd : {rx, tx}) ::close(fd);
}
#endif  // DEVRELAY_H3

}  // namespace
