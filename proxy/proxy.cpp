#include "proxy/proxy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "net/log.h"
#include "net/tcp_stream.h"
#include "relayclient/client.h"

#ifndef MARVANE_DEFAULT_RELAY
#define MARVANE_DEFAULT_RELAY "relay.orlune.example"
#endif
#ifndef MARVANE_RELAY_ADDRESSES
#define MARVANE_RELAY_ADDRESSES ""
#endif
#ifndef MARVANE_USER_AGENT
#define MARVANE_USER_AGENT "marvane/1.0"
#endif

namespace proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// --- command line --------------------------------------------------------------------

namespace {

struct FlagDef {
  const char* name;
  std::string Options::*field;
  const char* help;
};

const FlagDef kFlags[] = {
    {"auth", &Options::auth, "Authentication for proxy access, in format username:password"},
    {"listenPort", &Options::listenPort, "Port to listen on for HTTP CONNECT requests"},
    {"orluneRelay", &Options::orluneRelay, "Orlune Relay Server"},
    {"orluneRelayPort", &Options::orluneRelayPort, "Orlune Relay Server Port"},
    {"proxyStatusPort", &Options::proxyStatusPort, "Orlune Relay local proxy status port"},
    {"token", &Options::token, "Orlune Relay Token"},
};

}  // namespace

FlagResult parseFlags(const std::vector<std::string>& args, Options& opt) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {FlagResult::Bad, "bad flag syntax: " + a};
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = nullptr;
    for (auto& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (!def && (name == "h" || name == "help")) return {FlagResult::Help, {}};
    if (!def) return {FlagResult::Bad, "flag provided but not defined: -" + name};
    if (!hasValue) {
      if (i + 1 >= args.size()) return {FlagResult::Bad, "flag needs an argument: -" + name};
      value = args[++i];
    }
    opt.*(def->field) = value;
  }
  return {};
}

std::string usage(const std::string& program, const Options& defaults) {
  std::string out = "Usage of " + program + ":\n";
  for (auto& f : kFlags) {
    out += "  -" + std::string(f.name) + " string\n    \t" + f.help;
    const std::string& d = defaults.*(f.field);
    if (!d.empty()) out += " (default \"" + d + "\")";
    out += "\n";
  }
  return out;
}

// --- refused ports, credentials, status table ------------------------------------------

std::array<bool, MAX_DISALLOWED_PORT_NUM + 1> disallowedPortsBitset{};

void initDisallowedPortsBitset() {
  for (uint16_t p : disallowedPorts) disallowedPortsBitset[p] = true;
}

bool isDisallowedPort(uint16_t port) { return port <= MAX_DISALLOWED_PORT_NUM && disallowedPortsBitset[port]; }

bool credentialsMatch(const std::string& auth, const std::string& headerValue) {
  std::string encoded(4 * ((auth.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(auth.data()), static_cast<int>(auth.size()));
  encoded.resize(static_cast<size_t>(n));
  std::string expected = "Basic " + encoded;
  // Constant time over the expected length; a length difference is not secret.
  if (headerValue.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), headerValue.data(), expected.size()) == 0;
}

std::map<std::string, int> relayAddressTable() {
  std::map<std::string, int> table;
  std::string list = MARVANE_RELAY_ADDRESSES;
  std::stringstream ss(list);
  std::string item;
  int idx = 0;
  while (std::getline(ss, item, ',')) {
    if (!item.empty() && idx < 8) table[item] = ++idx;
  }
  return table;
}

std::string statusBody(int currentRelay) { return net::sprintf("{\"currentRelay\":%d}", currentRelay); }

std::string canonicalHeaderKey(std::string key) {
  for (char c : key) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return key;
  }
  bool upper = true;
  for (char& c : key) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return key;
}

std::string dumpRequest(const RequestSummary& r) {
  // Header map in key order, values redacted where they carry credentials.
  std::map<std::string, std::vector<std::string>> fields;
  for (auto& [k, v] : r.headers) {
    std::string key = canonicalHeaderKey(k);
    bool secret = key == "Proxy-Authorization" || key == "Authorization" || key == "Cookie";
    fields[key].push_back(secret ? "REDACTED" : v);
  }
  std::string out = r.method + " " + r.target + " " + r.version + " host=" + r.host + " headers={";
  bool first = true;
  for (auto& [k, vs] : fields) {
    out += (first ? "" : "; ") + k + ": [";
    for (size_t i = 0; i < vs.size(); ++i) out += (i ? ", " : "") + vs[i];
    out += "]";
    first = false;
  }
  out += "}";
  return out;
}

net::Error parseIPPort(const std::string& s) {
  auto hp = relayclient::splitHostPort(s);
  if (!hp) return net::Error::msg("not an ip:port");
  auto [host, port] = *hp;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return net::Error::msg("ParseAddr(\"" + host + "\"): unable to parse IP");
  if (addr.is_v6() != (s[0] == '[')) return net::Error::msg("invalid ip:port \"" + s + "\"");
  unsigned v = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() || v > 65535)
    return net::Error::msg("invalid port \"" + port + "\" parsing \"" + s + "\"");
  return {};
}

// --- the proxy -----------------------------------------------------------------------------

namespace {

Options gOpt;
std::shared_ptr<relayclient::ConnProxyClient> relayClient;

constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kUnauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kProxyAuthRequired = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";

asio::awaitable<void> transfer(std::shared_ptr<net::ByteStream> destination, std::shared_ptr<net::ByteStream> source) {
  // Not zero-filled: an idle tunnel's buffer pages stay untouched until data arrives.
  constexpr size_t kCopyBuffer = 32 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    auto n = co_await source->read_some(std::span<char>(buf.get(), kCopyBuffer));
    if (!n) break;
    auto w = co_await destination->write_some(std::span<const char>(buf.get(), *n));
    if (!w) break;
  }
  source->close();
  destination->close();
}

// The parsed first request, as much as the proxy needs of it.
struct Request {
  RequestSummary summary;
  std::string urlHost;  // host (and port) of the request URL, as written
  std::string scheme;   // lower case
  std::string pathAndQuery;
  bool chunked = false;
  std::optional<uint64_t> contentLength;
};


std::string beastErrorText(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  return ec.message();
}

asio::awaitable<std::shared_ptr<relayclient::ConnProxyStream>> handleConnectMasque(std::shared_ptr<net::TcpStream> c,
                                                                                    const Request& req) {
  const std::string& target = req.urlHost;
  auto refuse = [&]() -> asio::awaitable<std::shared_ptr<relayclient::ConnProxyStream>> {
    co_await c->write_some(kUnauthorized);
    c->close();
    co_return nullptr;
  };
  auto hp = relayclient::splitHostPort(target);
  if (!hp) {
    net::log::println("Failed to split host and port: ", hp.error().message());
    co_return co_await refuse();
  }
  std::string portText = hp->second;
  std::string_view digits = portText;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || perr != std::errc() || end != digits.data() + digits.size()) {
    net::log::println("Failed to convert port to int: ",
                      "parsing \"" + portText + "\": " +
                          (perr == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    co_return co_await refuse();
  }
  if (neg) value = -value;
  auto port = static_cast<uint16_t>(static_cast<uint64_t>(value) & 0xffff);
  if (isDisallowedPort(port)) {
    net::log::println("Disallowed port: ", portText);
    co_return co_await refuse();
  }
  auto stream = co_await relayClient->CreateTCPStream(target);
  if (stream) co_return *stream;
  net::log::println("Failed to create TCP stream: ", stream.error().message(), "for request: ", dumpRequest(req.summary));
  net::log::println("Trying to parse the target as a numeric IP address and port");
  if (net::Error e = parseIPPort(target)) {
    net::log::println("Failed to parse IP port: ", e.message(), "for request string: ", target);
    net::log::println("Trying to parse the target as a URL");
    auto u = boost::urls::parse_uri_reference(target);
    if (!u) net::log::println("Failed to parse URL: ", u.error().message(), "for request string: ", target);
  }
  co_return co_await refuse();
}

// Writes the plain request into the tunnel in origin form.
std::string originFormHead(const Request& req, const std::string& method) {
  std::string out = method + " " + req.pathAndQuery + " HTTP/1.1\r\n";
  out += "Host: " + req.summary.host + "\r\n";
  std::string ua = MARVANE_USER_AGENT;
  std::map<std::string, std::vector<std::string>> rest;
  bool haveUA = false;
  for (auto& [k, v] : req.summary.headers) {
    std::string key = canonicalHeaderKey(k);
    if (key == "User-Agent") {
      if (!haveUA) ua = v;
      haveUA = true;
      continue;
    }
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" || key == "Trailer" ||
        key == "Proxy-Authorization")
      continue;
    rest[key].push_back(v);
  }
  if (!ua.empty()) out += "User-Agent: " + ua + "\r\n";
  if (req.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (req.contentLength && (*req.contentLength > 0 || method == "POST" || method == "PUT" || method == "PATCH")) {
    out += "Content-Length: " + std::to_string(*req.contentLength) + "\r\n";
  }
  for (auto& [k, vs] : rest) {
    for (auto& v : vs) out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<void> handleReq(tcp::socket sock) {
  auto c = std::make_shared<net::TcpStream>(std::move(sock));
  beast::flat_buffer buf;
  buf.reserve(4096);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(1 << 20);
  auto [ec, n] = co_await http::async_read_header(c->socket(), buf, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  Request req;
  net::Error bad;
  auto& msg = parser.get();
  if (ec) {
    bad = net::Error::msg(beastErrorText(ec));
  } else {
    req.summary.method = std::string(msg.method_string());
    req.summary.target = std::string(msg.target());
    req.summary.version = msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
    for (auto& f : msg) req.summary.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.chunked = parser.chunked();
    if (auto cl = parser.content_length()) req.contentLength = *cl;
    // CONNECT carries an authority; other requests an absolute URL or a path.
    bool authorityOnly = req.summary.method == "CONNECT" && !req.summary.target.starts_with("/");
    std::string raw = authorityOnly ? "http://" + req.summary.target : req.summary.target;
    auto u = boost::urls::parse_uri_reference(raw);
    if (!u) {
      bad = net::Error::msg("parse \"" + req.summary.target + "\": " + u.error().message());
    } else {
      if (u->has_authority()) req.urlHost = std::string(u->encoded_host_and_port());
      if (!authorityOnly) {
        req.scheme = std::string(u->scheme());
        std::transform(req.scheme.begin(), req.scheme.end(), req.scheme.begin(), ::tolower);
      }
      req.pathAndQuery = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
      if (u->has_query()) req.pathAndQuery += "?" + std::string(u->encoded_query());
      req.summary.host = req.urlHost;
      if (req.summary.host.empty()) {
        if (auto h = msg.find(http::field::host); h != msg.end()) req.summary.host = std::string(h->value());
      }
    }
  }
  if (bad) {
    net::log::println("Failed to read HTTP request: ", bad.message());
    c->close();
    co_return;
  }

  if (!gOpt.auth.empty()) {
    std::string value;
    if (auto it = msg.find("Proxy-Authorization"); it != msg.end()) value = std::string(it->value());
    if (value.empty()) {
      co_await c->write_some(kProxyAuthRequired);
      c->close();
      co_return;
    }
    if (!credentialsMatch(gOpt.auth, value)) {
      co_await c->write_some(kUnauthorized);
      c->close();
      co_return;
    }
  }

  std::shared_ptr<relayclient::ConnProxyStream> stream;
  if (req.summary.method == "CONNECT") {
    co_await c->write_some(kOK);  // before the tunnel exists; errors show up later
    stream = co_await handleConnectMasque(c, req);
    if (!stream) co_return;
  } else {
    std::erase_if(req.summary.headers, [](auto& h) { return canonicalHeaderKey(h.first) == "Proxy-Authorization"; });
    if (req.scheme == "http" && req.urlHost.find(':') == std::string::npos) req.urlHost += ":80";
    stream = co_await handleConnectMasque(c, req);
    if (!stream) co_return;
    co_await stream->write_some(originFormHead(req, req.summary.method));
  }
  // Bytes the client sent behind the request head go first.
  if (buf.size() > 0) {
    auto d = buf.data();
    co_await stream->write_some(std::span<const char>(static_cast<const char*>(d.data()), d.size()));
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, transfer(stream, c), asio::detached);
  asio::co_spawn(ex, transfer(c, stream), asio::detached);
}

// --- status endpoint ---------------------------------------------------------------------

asio::awaitable<void> serveStatus(tcp::socket sock, int currentRelay) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    char date[64];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    res.set(http::field::date, date);
    res.body() = statusBody(currentRelay);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  sock.close(ignored);
}

// Binds "localhost:port" the way a listener on that address does; fills err on failure.
net::Result<tcp::acceptor> listenLocal(asio::any_io_executor ex, const std::string& port) {
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = resolver.resolve("localhost", port, ec);
  if (ec || results.empty()) {
    return net::fail("listen tcp: lookup localhost:" + port + ": " + (ec ? ec.message() : "no address"));
  }
  // Prefer IPv4 loopback, as browsers are pointed at 127.0.0.1.
  tcp::endpoint ep = results.begin()->endpoint();
  for (auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  tcp::acceptor acc(ex);
  std::string where = "listen tcp " + ep.address().to_string() + ":" + std::to_string(ep.port()) + ": ";
  acc.open(ep.protocol(), ec);
#ifdef _WIN32
  // SO_REUSEADDR on Windows would let another socket bind the same port while this one
  // listens; claim the port exclusively instead (best effort: not every stack supports it).
  if (!ec) {
    boost::system::error_code ignored;
    acc.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ignored);
  }
#else
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acc.bind(ep, ec);
  if (ec) return net::fail(where + "bind: " + ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return net::fail(where + "listen: " + ec.message());
  return acc;
}

asio::awaitable<void> runProxyStatusHTTPServer(asio::any_io_executor ex) {
  auto table = relayAddressTable();
  int currentRelay = 0;
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(gOpt.orluneRelay, "", asio::as_tuple(asio::use_awaitable));
  if (!rec && !results.empty()) {
    auto addr = results.begin()->endpoint().address();
    if (auto it = table.find(addr.to_string()); addr.is_v4() && it != table.end()) currentRelay = it->second;
  }
  auto acc = listenLocal(ex, gOpt.proxyStatusPort);
  if (!acc) net::log::fatal(acc.error().message());
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) net::log::fatal("status server: accept tcp: " + ec.message());
    asio::co_spawn(sock.get_executor(), serveStatus(std::move(sock), currentRelay), asio::detached);
  }
}

bool resourceExhausted(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto strand = asio::make_strand(ex);
    auto [ec, sock] = co_await acc.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      net::log::println("Couldn't accept client connection:", ec.message());
      if (resourceExhausted(ec)) {
        // Out of descriptors or memory: retrying at once would spin; back off briefly.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    asio::co_spawn(strand, handleReq(std::move(sock)), asio::detached);
  }
}

}  // namespace

int run(int argc, char** argv) {
  Options defaults;
  defaults.orluneRelay = MARVANE_DEFAULT_RELAY;
  gOpt = defaults;
  std::string program = argc > 0 ? argv[0] : "marvane";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  FlagResult fr = parseFlags(args, gOpt);
  if (fr.kind == FlagResult::Help) {
    std::cerr << usage(program, defaults);
    return 0;
  }
  if (fr.kind == FlagResult::Bad) {
    std::cerr << fr.message << "\n" << usage(program, defaults);
    return 2;
  }
  if (gOpt.token.empty()) {
    std::cerr << usage(program, defaults);
    return 1;
  }
  initDisallowedPortsBitset();

  asio::io_context io;
  auto acc = listenLocal(io.get_executor(), gOpt.listenPort);
  if (!acc) net::log::fatal(acc.error().message());

  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  auto work = asio::make_work_guard(io);
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });

  relayclient::ConnProxyClientOptions opt;
  opt.AuthToken = gOpt.token;
  std::string relayAddr = gOpt.orluneRelay + ":" + gOpt.orluneRelayPort;
  auto client = asio::co_spawn(io, relayclient::ConnProxyClient::NewConnProxyClient(io.get_executor(), relayAddr, opt),
                               asio::use_future)
                    .get();
  if (!client) net::log::fatal(client.error().message());
  relayClient = *client;

  asio::co_spawn(io, runProxyStatusHTTPServer(io.get_executor()), asio::detached);
  asio::co_spawn(io, acceptLoop(*acc), asio::detached);
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace proxy
