#include "proxy/proxy.h"

#include "proxy/proxy_server.h"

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
#include <optional>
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

// Boolean options: "-name" or "-name=true|false"; they never take the next argument.
struct BoolFlagDef {
  const char* name;
  bool Options::*field;
  const char* help;
};

const BoolFlagDef kBoolFlags[] = {
    {"h3", &Options::h3, "Carry tunnels over HTTP/3 first, falling back to HTTP/2 (experimental)"},
};

std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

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
    const BoolFlagDef* boolDef = nullptr;
    for (auto& f : kBoolFlags) {
      if (name == f.name) boolDef = &f;
    }
    if (boolDef) {
      std::optional<bool> b = hasValue ? parseBool(value) : true;
      if (!b) return {FlagResult::Bad, "invalid boolean value \"" + value + "\" for -" + name};
      opt.*(boolDef->field) = *b;
      continue;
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
  // One entry per option, in name order.
  std::map<std::string, std::string> entries;
  for (auto& f : kBoolFlags) entries[f.name] = "  -" + std::string(f.name) + "\n    \t" + f.help + "\n";
  for (auto& f : kFlags) {
    std::string e = "  -" + std::string(f.name) + " string\n    \t" + f.help;
    const std::string& d = defaults.*(f.field);
    if (!d.empty()) e += " (default \"" + d + "\")";
    entries[f.name] = e + "\n";
  }
  for (auto& [name, e] : entries) out += e;
  return out;
}

// --- refused ports, credentials, status table ------------------------------------------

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

// Bytes a browser may send while its tunnel is being opened that are kept for the tunnel;
// beyond this the browser waits.
constexpr size_t kMaxHeldBytes = 64 * 1024;
constexpr size_t kCopyBuffer = 64 * 1024;
// How long a plain request's connection waits, once its answer is complete, for the browser
// to close it.
constexpr auto kLinger = std::chrono::seconds(2);

asio::awaitable<void> transfer(std::shared_ptr<net::ByteStream> destination, std::shared_ptr<net::ByteStream> source) {
  // Not zero-filled: an idle tunnel's buffer pages stay untouched until data arrives.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  // A tunnel hands its received bytes to the socket without copying them into buf.
  while (co_await source->copy_to(*destination, std::span<char>(buf.get(), kCopyBuffer))) {
  }
  source->close();
  destination->close();
}

// What the two tasks of a plain request share; both run on one strand.
struct PlainExchange {
  explicit PlainExchange(asio::any_io_executor ex) : linger(ex) {}
  asio::steady_timer linger;  // the wait for the browser to close after the answer
  bool browserDone = false;   // the browser's side has ended and the connection is closed
};

enum class BodyOutcome { Passed, BrowserFailed, TunnelFailed };

// Client to tunnel for a plain request: passes on exactly the request's body (as framed by
// the browser, starting with the bytes already read) and nothing after it. A malformed
// framing counts as the browser's failure.
asio::awaitable<BodyOutcome> passRequestBody(net::ByteStream& tunnel, net::TcpStream& c, RequestParser& parser,
                                             std::string pending, std::span<char> buf) {
  parser.eager(true);
  for (;;) {
    while (!parser.is_done() && !pending.empty()) {
      boost::system::error_code ec;
      size_t used = parser.put(asio::buffer(pending), ec);
      if (ec && ec != http::error::need_more) co_return BodyOutcome::BrowserFailed;
      if (used == 0) {
        if (pending.size() > kMaxRequestHead) co_return BodyOutcome::BrowserFailed;  // a chunk header without end
        break;
      }
      if (!co_await tunnel.write_some(std::span<const char>(pending.data(), used))) co_return BodyOutcome::TunnelFailed;
      pending.erase(0, used);
    }
    if (parser.is_done()) co_return BodyOutcome::Passed;
    auto n = co_await c.read_some(buf);
    if (!n) co_return BodyOutcome::BrowserFailed;
    pending.append(buf.data(), *n);
  }
}

// A connection carries one plain request: after its body, whatever the browser sends is not
// for this origin and is dropped; the connection ends with the origin's answer.
asio::awaitable<void> forwardRequestBody(std::shared_ptr<net::ByteStream> tunnel, std::shared_ptr<net::TcpStream> c,
                                         std::unique_ptr<RequestParser> parser, std::string pending,
                                         std::shared_ptr<PlainExchange> x) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  std::span<char> span(buf.get(), kCopyBuffer);
  if (co_await passRequestBody(*tunnel, *c, *parser, std::move(pending), span) != BodyOutcome::BrowserFailed) {
    // Read until the browser closes, or the answer is complete and the wait for that ends.
    while (co_await c->read_some(span)) {
    }
  }
  x->browserDone = true;
  c->close();
  tunnel->close();
  x->linger.cancel();
}

// Tunnel to client for a plain request: the origin's answer, marked as the last one on the
// connection. Once it is complete the browser's connection ends, even when the origin
// keeps its own open.
asio::awaitable<void> forwardResponse(std::shared_ptr<net::TcpStream> c, std::shared_ptr<net::ByteStream> tunnel,
                                      ResponseEnd end, std::shared_ptr<PlainExchange> x) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  ResponseHeadEditor editor;
  bool browserFailed = false;
  for (;;) {
    auto n = co_await tunnel->read_some(std::span<char>(buf.get(), kCopyBuffer));
    std::string out;
    if (n) out = editor.put(std::string_view(buf.get(), end.put(std::string_view(buf.get(), *n))));
    bool last = !n || end.done();
    if (last) out += editor.flush();
    if (!out.empty() && !co_await c->write_some(out)) {
      browserFailed = true;
      break;
    }
    if (last) break;
  }
  tunnel->close();
  if (browserFailed || x->browserDone) {
    c->close();
    co_return;
  }
  // The browser's connection ends: first its sending half, while the request task drops what
  // the browser still sends. Closing with unread bytes would reset the connection, and a
  // reset can destroy the answer before the browser has read it.
  boost::system::error_code ignored;
  c->socket().shutdown(tcp::socket::shutdown_send, ignored);
  x->linger.expires_after(kLinger);
  co_await x->linger.async_wait(asio::as_tuple(asio::use_awaitable));
  c->close();
}

std::string beastErrorText(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  return ec.message();
}

// What a proxy connection's request task and its watcher share while the tunnel is being
// opened. Both run on the connection's strand.
struct Opening {
  explicit Opening(std::string bytes) : held(std::move(bytes)) {}
  std::string held;         // what the browser sent meanwhile, for the tunnel
  std::stop_source stop;    // gives up the tunnel request
  bool settled = false;     // the tunnel stands, or was given up
  bool clientGone = false;  // the browser closed its connection first
  bool watcherDone = false;
  // Set when the tunnel stands: the watcher goes on as the copy task browser -> tunnel.
  std::shared_ptr<net::ByteStream> tunnel;
  // Made only when needed: the watcher waits on `full` while held is full, the request task
  // on `ended` for the watcher to end.
  std::optional<asio::steady_timer> full, ended;
};

// While the tunnel is being opened: keeps what the browser sends (up to kMaxHeldBytes) and
// stops the tunnel request when the browser closes its connection first. When the request
// task hands it the tunnel, it carries the browser's bytes into it, starting with those
// held, from the read it already has pending: nothing is cancelled and no second task made.
asio::awaitable<void> watchClient(std::shared_ptr<net::TcpStream> c, std::shared_ptr<Opening> o) {
  // Waits with a peek, so a tunnel whose browser sends nothing more holds no copy buffer.
  std::unique_ptr<char[]> buf;
  boost::system::error_code last, ignored;
  // The read after a peek never waits (handleReq normally made the socket non-blocking).
  if (!c->socket().non_blocking()) c->socket().non_blocking(true, ignored);
  while (!o->settled) {
    if (o->held.size() >= kMaxHeldBytes) {
      o->full.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await o->full->async_wait(asio::as_tuple(asio::use_awaitable));  // until settled
      continue;
    }
    char probe;
    auto [ec, n] = co_await c->socket().async_receive(asio::buffer(&probe, 1), asio::socket_base::message_peek,
                                                      asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
      size_t room = std::min(kCopyBuffer, kMaxHeldBytes - o->held.size());
      n = c->socket().read_some(asio::buffer(buf.get(), room), ec);
      if (ec == asio::error::would_block) continue;
      o->held.append(buf.get(), n);
    }
    if (ec) {
      last = ec;
      break;
    }
  }
  if (!o->settled && last != asio::error::operation_aborted) {
    o->clientGone = true;
    o->stop.request_stop();
  }
  std::shared_ptr<net::ByteStream> tunnel = o->settled ? o->tunnel : nullptr;
  if (!tunnel) {
    o->watcherDone = true;
    if (o->ended) o->ended->cancel();
    co_return;
  }
  std::string held = std::exchange(o->held, {});
  o.reset();  // an idle tunnel keeps nothing of its opening
  bool ok = held.empty() || co_await tunnel->write_some(held);
  held = {};
  // A read cancelled by the request task only hurried the held bytes along.
  if (ok && (!last || last == asio::error::operation_aborted)) {
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    while (co_await c->copy_to(*tunnel, std::span<char>(buf.get(), kCopyBuffer))) {
    }
  }
  c->close();
  tunnel->close();
}

// Ends the watcher and waits for it, so that every byte it read is in o->held.
asio::awaitable<void> stopWatcher(net::TcpStream& c, Opening& o) {
  if (o.watcherDone) co_return;
  boost::system::error_code ignored;
  c.socket().cancel(ignored);
  if (o.full) o.full->cancel();
  o.ended.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await o.ended->async_wait(asio::as_tuple(asio::use_awaitable));
}

// first: the tunnel's first bytes, sent with the tunnel's request. A watcher collects
// what the browser sends meanwhile into o.
asio::awaitable<std::shared_ptr<relayclient::ConnProxyStream>> handleConnectMasque(
    relayclient::ConnProxyClient& relayClient, std::shared_ptr<net::TcpStream> c, const Request& req,
    std::string first, std::shared_ptr<Opening> o) {
  const std::string& target = req.urlHost;
  auto refuse = [&]() -> asio::awaitable<std::shared_ptr<relayclient::ConnProxyStream>> {
    co_await c->write_some(kUnauthorized);
    c->close();
    co_return nullptr;
  };
  if (std::string why = targetRefusal(target); !why.empty()) {
    net::log::println(why);
    o->settled = o->watcherDone = true;
    co_return co_await refuse();
  }
  asio::co_spawn(co_await asio::this_coro::executor, watchClient(c, o), asio::detached);
  auto stream = co_await relayClient.CreateTCPStream(target, o->stop.get_token(), std::move(first));
  o->settled = true;
  if (o->clientGone) {
    // The browser left first: a tunnel made at the same moment has nobody to carry bytes for.
    if (stream) (*stream)->close();
    c->close();
    co_return nullptr;
  }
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

// server: kept alive while the connection's request is handled.
asio::awaitable<void> handleReq(std::shared_ptr<ProxyServer> server, tcp::socket sock) {
  auto c = std::make_shared<net::TcpStream>(std::move(sock));
  // Small writes (an answer's head, then its body) leave at once instead of waiting for the
  // browser's acknowledgement of the one before, which it may delay.
  boost::system::error_code ignored;
  c->socket().set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buf;
  buf.reserve(4096);
  auto parser = std::make_unique<RequestParser>();
  // Non-blocking from the start (one mode switch for the connection's life): a request that
  // has already arrived, the usual case, is read and parsed here without a trip through the
  // reactor, whose completion would be handed to the scheduler and could wake another thread.
  boost::system::error_code ec = asio::error::would_block, mode;
  c->socket().non_blocking(true, mode);
  if (!mode) http::read_header(c->socket(), buf, *parser, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto [aec, n] = co_await http::async_read_header(c->socket(), buf, *parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    ec = aec;
  }
  Verdict v;
  if (ec) {
    v.error = beastErrorText(ec);
  } else {
    v = judgeRequest(*parser, server->options().auth);
  }
  if (v.kind == Verdict::Unreadable) {
    net::log::println("Failed to read HTTP request: ", v.error);
    c->close();
    co_return;
  }
  if (v.kind == Verdict::Answer) {
    co_await c->write_some(v.answer);
    c->close();
    co_return;
  }
  const Request& req = v.req;
  bool isConnect = req.summary.method == "CONNECT";
  if (isConnect) co_await c->write_some(kOK);  // before the tunnel exists; errors show up later

  // Bytes the client sent behind the request head, and while the tunnel is opened, go first.
  // A tunnel's first bytes travel with its request, right behind it, so the relay can pass
  // them on as soon as the target is connected. For a plain request they are its head in
  // origin form, and its body follows through the parser.
  auto here = co_await asio::this_coro::executor;
  auto d = buf.data();
  auto o = std::make_shared<Opening>(std::string(static_cast<const char*>(d.data()), d.size()));
  std::string first = isConnect ? std::exchange(o->held, {}) : originFormHead(req);
  auto stream = co_await handleConnectMasque(server->relayClient(), c, req, std::move(first), o);
  if (!stream) co_return;
  // Both directions run where the tunnel's connection reads and writes, so handing bytes
  // between them does not cross threads.
  auto ex = stream->executor().value_or(here);
  if (isConnect && ex == here) {
    // The watcher, on this strand already, carries the upload; bytes it holds go at once.
    o->tunnel = stream;
    o->stop = std::stop_source(std::nostopstate);  // the request is done with it
    if (o->full) o->full->cancel();
    if (!o->held.empty()) c->socket().cancel(ignored);
    asio::co_spawn(ex, transfer(c, stream), asio::detached);
    co_return;
  }
  co_await stopWatcher(*c, *o);
  if (isConnect) {
    if (!o->held.empty()) co_await stream->write_some(o->held);
    asio::co_spawn(ex, transfer(stream, c), asio::detached);
    asio::co_spawn(ex, transfer(c, stream), asio::detached);
  } else {
    auto x = std::make_shared<PlainExchange>(ex);
    asio::co_spawn(ex, forwardRequestBody(stream, c, std::move(parser), std::move(o->held), x), asio::detached);
    asio::co_spawn(ex, forwardResponse(c, stream, ResponseEnd(req.summary.method == "HEAD"), x), asio::detached);
  }
}

// Completion of a connection's tasks: an exception ends that connection only.
void logFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    net::log::println("Connection task failed:", x.what());
  } catch (...) {
    net::log::println("Connection task failed");
  }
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
    // A HEAD answer carries the header section of the GET answer, without its body.
    http::response_serializer<http::string_body> sr{res};
    auto [wec, wn] = req.method() == http::verb::head
                         ? co_await http::async_write_header(sock, sr, asio::as_tuple(asio::use_awaitable))
                         : co_await http::async_write(sock, sr, asio::as_tuple(asio::use_awaitable));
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

bool resourceExhausted(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

// Accepts for ever, each connection on a strand of its own. An accept error is logged and
// the loop goes on, after a pause when descriptors or memory ran out.
template <class Serve>
asio::awaitable<void> acceptEach(tcp::acceptor& acc, const char* errorPrefix, Serve serve) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::make_strand(ex), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      net::log::println(errorPrefix, ec.message());
      if (resourceExhausted(ec)) {
        // Out of descriptors or memory: retrying at once would spin; back off briefly.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    serve(std::move(sock));
  }
}

}  // namespace

ProxyServer::ProxyServer(Options opt, std::shared_ptr<relayclient::ConnProxyClient> relayClient)
    : opt_(std::move(opt)), relayClient_(std::move(relayClient)) {
  initDisallowedPortsBitset();
}

void ProxyServer::serve(tcp::socket sock) {
  // On the strand of the relay connection the tunnel will most likely use: the request to
  // the relay, its answer and the copy tasks then need no hand-off between threads.
  auto ex = relayClient_->TunnelExecutor().value_or(sock.get_executor());
  asio::co_spawn(ex, handleReq(shared_from_this(), std::move(sock)), logFailure);
}

asio::awaitable<void> ProxyServer::acceptLoop(tcp::acceptor& acc) {
  co_await acceptEach(acc, "Couldn't accept client connection:",
                      [self = shared_from_this()](tcp::socket sock) { self->serve(std::move(sock)); });
}

asio::awaitable<void> ProxyServer::runProxyStatusHTTPServer(asio::any_io_executor ex) {
  auto table = relayAddressTable();
  int currentRelay = 0;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(opt_.orluneRelay, "", asio::as_tuple(asio::use_awaitable));
  if (!rec && !results.empty()) {
    auto addr = results.begin()->endpoint().address();
    if (auto it = table.find(addr.to_string()); addr.is_v4() && it != table.end()) currentRelay = it->second;
  }
  auto acc = listenLocal(ex, opt_.proxyStatusPort);
  if (!acc) net::log::fatal(acc.error().message());
  co_await acceptEach(*acc, "status server: accept tcp:", [currentRelay](tcp::socket sock) {
    auto strand = sock.get_executor();
    asio::co_spawn(strand, serveStatus(std::move(sock), currentRelay), logFailure);
  });
}

int run(int argc, char** argv) {
  Options defaults;
  defaults.orluneRelay = MARVANE_DEFAULT_RELAY;
  Options settings = defaults;
  std::string program = argc > 0 ? argv[0] : "marvane";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  FlagResult fr = parseFlags(args, settings);
  if (fr.kind == FlagResult::Help) {
    std::cerr << usage(program, defaults);
    return 0;
  }
  if (fr.kind == FlagResult::Bad) {
    std::cerr << fr.message << "\n" << usage(program, defaults);
    return 2;
  }
  if (settings.token.empty()) {
    std::cerr << usage(program, defaults);
    return 1;
  }
  initDisallowedPortsBitset();

  asio::io_context io;
  auto acc = listenLocal(io.get_executor(), settings.listenPort);
  if (!acc) net::log::fatal(acc.error().message());

  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  auto work = asio::make_work_guard(io);
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&io] {
      // A handler that throws ends only its own work, never the process.
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          net::log::println("Connection task failed:", e.what());
        }
      }
    });
  }

  relayclient::ConnProxyClientOptions opt;
  opt.AuthToken = settings.token;
  opt.H3Enabled = settings.h3;
  opt.H3PreferredTCP = settings.h3;
  std::string relayAddr = settings.orluneRelay + ":" + settings.orluneRelayPort;
  auto client = asio::co_spawn(io, relayclient::ConnProxyClient::NewConnProxyClient(io.get_executor(), relayAddr, opt),
                               asio::use_future)
                    .get();
  if (!client) net::log::fatal(client.error().message());

  auto server = std::make_shared<ProxyServer>(std::move(settings), std::move(*client));
  asio::co_spawn(io, server->runProxyStatusHTTPServer(io.get_executor()), asio::detached);
  asio::co_spawn(io, server->acceptLoop(*acc), asio::detached);
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace proxy
