// testorigin: a small HTTP/1.1 origin for tests and benchmarks, plain and over TLS.
//   GET /bytes/N   N bytes of the pattern of pattern.h (sha256: testorigin --print-sha256 N)
//   GET /hello     a short text
//   GET /page.html a small HTML page containing "testorigin-marker-7c1f"
//   /echo          any method: answers with the request body
//   /headers       the request line and header fields as received
//   GET /stay-open a short text; the connection stays open even when the client asked to
//                  close it, as some origins do
//   /sink          any method: takes the request body and answers "LENGTH SHA256-HEX\n"
#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/testorigin/pattern.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

// A completion token under which co_await yields a tuple that starts with the error code instead
// of throwing, so every step below tests the code and ends the coroutine on failure.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// 256 KiB (262144 bytes): the piece size for both hashing and streaming the pattern, so memory use
// stays flat for any N.
constexpr size_t kChunk = 256 << 10;
// 1 GiB cap on a request body, which the parser holds in memory as a string.
constexpr uint64_t kMaxBody = 1ULL << 30;

constexpr const char* kUsage = R"(usage: testorigin [options]
  --listen HOST:PORT      plain HTTP listener (port 0: free port; prints "listening on HOST:PORT")
  --tls-listen HOST:PORT  HTTPS listener (prints "tls listening on HOST:PORT"); needs --cert, --key
  --cert FILE, --key FILE certificate chain and key for the TLS listener
  --print-sha256 N        print the hex SHA-256 of the first N bytes of GET /bytes/N and exit
  --help
Without --listen and --tls-listen it listens on 127.0.0.1:0.
)";

const std::string kPage =
    "<!DOCTYPE html>\n<html><head><title>testorigin</title></head>\n"
    "<body><p>testorigin-marker-7c1f</p></body></html>\n";

// Two lowercase hex digits per byte; b has room for the two digits and the terminating NUL.
std::string hexOf(const unsigned char* md, unsigned len) {
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// A one-shot SHA-256 of a body that is already in memory; used by /sink.
std::string bodySha256(const std::string& body) {
  unsigned char md[32];
  unsigned mdLen = 0;
  EVP_Digest(body.data(), body.size(), md, &mdLen, EVP_sha256(), nullptr);
  return hexOf(md, mdLen);
}

// Hashes pattern bytes [0, n) in kChunk pieces at running offsets, giving the same digest as the
// bytes GET /bytes/n streams. For example, n = 300000 hashes 262144 bytes and then 37856.
std::string patternSha256(uint64_t n) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t off = 0; off < n;) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk, n - off));
    testorigin::fillPattern(off, buf.data(), len);
    EVP_DigestUpdate(ctx, buf.data(), len);
    off += len;
  }
  unsigned char md[32];
  unsigned mdLen = 0;
  EVP_DigestFinal_ex(ctx, md, &mdLen);
  EVP_MD_CTX_free(ctx);
  return hexOf(md, mdLen);
}

// Accepts only a nonempty run of decimal digits that fits in uint64_t, so "12a", "-1", "" and
// values that overflow all give nullopt.
std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Always sets Content-Length so a client on a kept-alive connection can find where the body ends;
// adds Connection: close only when the connection will be closed after this response.
std::string head(unsigned status, const char* reason, const char* type, uint64_t length, bool keepAlive) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  h += "Server: testorigin\r\nContent-Type: ";
  h += type;
  h += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!keepAlive) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// Handles one request per iteration. A fresh parser is needed each time because a parser reads one
// message, while buf persists so that bytes already read from a pipelined next request are not
// lost.
template <class Stream>
awaitable<void> serve(Stream& s) {
  beast::flat_buffer buf;
  std::vector<uint8_t> chunk;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(64 << 10);
    // Any read failure, including end of stream or a body or header over its limit, ends the
    // connection without a response.
    auto [ec, n] = co_await http::async_read(s, buf, parser, useTuple);
    if (ec) co_return;
    auto& req = parser.get();
    bool keepAlive = req.keep_alive();
    std::string_view target(req.target().data(), req.target().size());
    // The query string is stripped for routing only; /headers echoes the full target.
    std::string_view path = target.substr(0, target.find('?'));
    std::string hdr, body;
    uint64_t patternBytes = 0;
    bool isHead = req.method() == http::verb::head;

    // A prefix test. Only GET and HEAD are routed here; any other method on /bytes/ falls through
    // to 404.
    if (path.rfind("/bytes/", 0) == 0 && (req.method() == http::verb::get || isHead)) {
      // Skips the seven characters of "/bytes/", so "/bytes/1024" gives 1024.
      auto v = parseNumber(path.substr(7));
      if (!v) {
        body = "bad byte count\n";
        hdr = head(400, "Bad Request", "text/plain", body.size(), keepAlive);
      } else {
        // The pattern bytes are not put in body; they are streamed after the header, so a large N
        // needs no large buffer.
        patternBytes = *v;
        hdr = head(200, "OK", "application/octet-stream", patternBytes, keepAlive);
      }
    } else if (path == "/hello" || path == "/stay-open") {
      // Forcing keep-alive both omits Connection: close and keeps the loop reading requests.
      if (path == "/stay-open") keepAlive = true;
      body = "hello from testorigin\n";
      hdr = head(200, "OK", "text/plain", body.size(), keepAlive);
    } else if (path == "/page.html") {
      body = kPage;
      hdr = head(200, "OK", "text/html; charset=utf-8", body.size(), keepAlive);
    } else if (path == "/echo") {
      // The body is moved out of the request, which is safe because the parser is discarded at the
      // end of this iteration.
      body = std::move(req.body());
      hdr = head(200, "OK", "application/octet-stream", body.size(), keepAlive);
    } else if (path == "/sink") {
      body = std::to_string(req.body().size()) + " " + bodySha256(req.body()) + "\n";
      hdr = head(200, "OK", "text/plain", body.size(), keepAlive);
    } else if (path == "/headers") {
      // Beast stores the version as major × 10 + minor, so 11 prints as "1.1".
      body = std::string(req.method_string()) + " " + std::string(target) + " HTTP/" +
             std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10) + "\r\n";
      for (const auto& f : req) body += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
      hdr = head(200, "OK", "text/plain", body.size(), keepAlive);
    } else {
      body = "not found\n";
      hdr = head(404, "Not Found", "text/plain", body.size(), keepAlive);
    }
    // A HEAD response keeps the Content-Length the GET would have had but sends no body bytes.
    if (isHead) {
      body.clear();
      patternBytes = 0;
    }

    // The header and any small body go out in a single write.
    hdr += body;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(hdr), useTuple);
    if (wec) co_return;
    // Each piece is generated at its running offset and written before the next is filled; a write
    // error stops the stream midway and drops the connection.
    if (patternBytes > 0) {
      chunk.resize(kChunk);
      for (uint64_t off = 0; off < patternBytes;) {
        size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk, patternBytes - off));
        testorigin::fillPattern(off, chunk.data(), len);
        auto [e, m] = co_await asio::async_write(s, asio::buffer(chunk.data(), len), useTuple);
        if (e) co_return;
        off += len;
      }
    }
    if (!keepAlive) co_return;
  }
}

// Turns off Nagle's algorithm for low-latency replies; when serve returns, the socket is
// half-closed for sending and then closed, and errors from these calls are ignored.
awaitable<void> servePlain(tcp::socket sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  co_await serve(sock);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

// A failed handshake drops the connection silently; after serving, async_shutdown sends the TLS
// close_notify and its result is ignored.
awaitable<void> serveTls(tcp::socket sock, ssl::context& ctx) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  ssl::stream<tcp::socket> s(std::move(sock), ctx);
  auto [hec] = co_await s.async_handshake(ssl::stream_base::server, useTuple);
  if (hec) co_return;
  co_await serve(s);
  co_await s.async_shutdown(useTuple);
}

// Gives each connection its own strand, so one connection's coroutine runs serially while the
// io_context runs on several threads. An accept error ends this loop and stops that listener.
awaitable<void> acceptLoop(tcp::acceptor& acc, ssl::context* tls) {
  for (;;) {
    auto strand = asio::make_strand(acc.get_executor());
    tcp::socket sock(strand);
    auto [ec] = co_await acc.async_accept(sock, useTuple);
    if (ec) co_return;
    if (tls) {
      asio::co_spawn(strand, serveTls(std::move(sock), *tls), asio::detached);
    } else {
      asio::co_spawn(strand, servePlain(std::move(sock)), asio::detached);
    }
  }
}

bool splitHostPort(std::string_view a, std::string& host, uint16_t& port) {
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = a.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto p = parseNumber(a.substr(colon + 1));
  if (!p || *p > 65535) return false;
  host = h.empty() ? "0.0.0.0" : std::string(h);
  port = static_cast<uint16_t>(*p);
  return true;
}

// Exits with status 2 on a malformed address and 1 if open, bind or listen fails; each step runs
// only if every earlier step succeeded.
std::unique_ptr<tcp::acceptor> listen(asio::io_context& ioc, const std::string& hostPort, const char* label) {
  std::string host;
  uint16_t port = 0;
  boost::system::error_code ec;
  if (!splitHostPort(hostPort, host, port)) {
    std::cerr << "testorigin: bad address " << hostPort << "\n";
    std::exit(2);
  }
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    std::cerr << "testorigin: bad address " << hostPort << "\n";
    std::exit(2);
  }
  auto acc = std::make_unique<tcp::acceptor>(ioc);
  tcp::endpoint ep(addr, port);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "testorigin: cannot listen on " << hostPort << ": " << ec.message() << "\n";
    std::exit(1);
  }
  // Reports the bound port, which is the real one when port 0 was asked for. IPv6 addresses are
  // bracketed so the printed form parses back through splitHostPort, and std::endl flushes so a
  // test reading the pipe sees the line at once.
  auto b = acc->local_endpoint();
  std::string h = b.address().is_v6() ? "[" + b.address().to_string() + "]" : b.address().to_string();
  std::cout << label << " on " << h << ":" << b.port() << std::endl;
  return acc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> plain, secure;
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto need = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "testorigin: " << arg << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--listen") {
      plain.push_back(need());
    } else if (arg == "--tls-listen") {
      secure.push_back(need());
    } else if (arg == "--cert") {
      cert = need();
    } else if (arg == "--key") {
      key = need();
    } else if (arg == "--print-sha256") {
      // Prints the digest and exits at once, so options that come after it are never read.
      auto n = parseNumber(need());
      if (!n) {
        std::cerr << "testorigin: bad byte count\n";
        return 2;
      }
      std::cout << patternSha256(*n) << "\n";
      return 0;
    } else {
      std::cerr << "testorigin: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  // The default used when no listener was given at all.
  if (plain.empty() && secure.empty()) plain.push_back("127.0.0.1:0");

  asio::io_context ioc;
  // Always constructed; the certificate and key are loaded, and must load, only when a TLS
  // listener was asked for.
  ssl::context tls(ssl::context::tls_server);
  if (!secure.empty()) {
    boost::system::error_code ec;
    tls.use_certificate_chain_file(cert, ec);
    if (!ec) tls.use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
      std::cerr << "testorigin: cannot load --cert/--key: " << ec.message() << "\n";
      return 1;
    }
  }
  // Installed before any address is printed, so a test may stop us as soon as it reads one.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Stopping the io_context makes run() return on every thread; detached connection coroutines are
  // simply abandoned.
  signals.async_wait([&](boost::system::error_code, int) { ioc.stop(); });
  // Owns the acceptors for the program's lifetime, because each acceptLoop holds only a reference
  // to its acceptor.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (const auto& a : plain) {
    acceptors.push_back(listen(ioc, a, "listening"));
    asio::co_spawn(ioc, acceptLoop(*acceptors.back(), nullptr), asio::detached);
  }
  for (const auto& a : secure) {
    acceptors.push_back(listen(ioc, a, "tls listening"));
    asio::co_spawn(ioc, acceptLoop(*acceptors.back(), &tls), asio::detached);
  }
  // hardware_concurrency may return 0, hence the floor of 1; the main thread runs the context as
  // well, so n - 1 extra threads are started.
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < n; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
