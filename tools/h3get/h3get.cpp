/*
 * Implements a command-line HTTP/3 client. parseArgs checks the arguments into an options value,
 * and run builds the TLS and QUIC settings from it, drives fetchAll on an io_context until it
 * finishes, then prints optional statistics. fetchAll sends count GET requests over one
 * RoundTripper, streams each body through a 1 MiB buffer to standard output or a file, and folds
 * status, read and write failures into the exit code. fileTicketCache keeps one TLS session ticket
 * in a small length-prefixed file; when a ticket is loaded, the first request goes out with the
 * early-data method.
 */
#include "tools/h3get/h3get.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "quic/http3/roundtrip.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/protocol/version.h"

namespace h3get {

namespace asio = boost::asio;
using quic::handshake::CachedSession;

std::string usage() {
  return R"(Usage: h3get [options] URL

Fetches URL (https://host[:port]/path) over HTTP/3 and writes the body out.

Options:
  -o FILE              write the body to FILE (default: standard output); with -n the
                       file is rewritten by each fetch and holds one copy
  --ca FILE            trust the certificates in FILE instead of the system roots
  --insecure           accept any server certificate
  --quic-version V     1 (default), 709a50c4 or ff00001d
  --ciphers LIST       TLS 1.3 cipher suites to offer, separated by ':' or ',', as GnuTLS
                       priority names (AES-128-GCM, AES-256-GCM, CHACHA20-POLY1305) or
                       IANA names (TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384,
                       TLS_CHACHA20_POLY1305_SHA256)
  --session-file FILE  load a session ticket from FILE if it exists (resumption, and the
                       first request as 0-RTT data) and store the new one there
  -n N                 fetch URL N times in sequence over one connection
  --cc ALGORITHM       congestion controller of what h3get sends: cubic (default) or bbr
  --stats              one summary line on standard error: bytes, seconds, MB/s, QUIC
                       version, whether the first request went as 0-RTT data (sent and
                       accepted, sent and rejected, not sent), packets sent and lost
  --help               show this text

Exit status: 0 when every response had status 200 and a complete body, 1 otherwise,
2 for a usage error.
)";
}

// Maps each name in either form to its suite id, keeping first-seen order and dropping repeats;
// for example "AES-256-GCM,+TLS_AES_256_GCM_SHA384:" yields a single id, and the trailing empty
// item is skipped.
net::Result<std::vector<uint16_t>> parseCiphers(std::string_view list) {
  struct name {
    const char* gnutls;
    const char* iana;
    uint16_t id;
  };
  static constexpr name names[] = {
      {"AES-128-GCM", "TLS_AES_128_GCM_SHA256", quic::handshake::TLS_AES_128_GCM_SHA256},
      {"AES-256-GCM", "TLS_AES_256_GCM_SHA384", quic::handshake::TLS_AES_256_GCM_SHA384},
      {"CHACHA20-POLY1305", "TLS_CHACHA20_POLY1305_SHA256", quic::handshake::TLS_CHACHA20_POLY1305_SHA256},
  };
  std::vector<uint16_t> out;
  size_t pos = 0;
  // Using <= reads the last item too, the one after the final separator or the whole string when
  // there is none; pos passes size only after that.
  while (pos <= list.size()) {
    size_t end = list.find_first_of(":,", pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(pos, end - pos);
    pos = end + 1;
    if (item.starts_with('+')) item.remove_prefix(1);
    if (item.empty()) continue;
    const name* found = nullptr;
    for (const auto& n : names) {
      if (item == n.gnutls || item == n.iana) found = &n;
    }
    if (!found) return net::fail("unknown cipher suite " + std::string(item));
    if (std::find(out.begin(), out.end(), found->id) == out.end()) out.push_back(found->id);
  }
  // An empty list, or one made only of separators, fails here.
  if (out.empty()) return net::fail("no cipher suite given");
  return out;
}

net::Result<options> parseArgs(const std::vector<std::string>& args) {
  options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the following argument by advancing the loop index, and fails when the option is
    // the last argument.
    auto value = [&]() -> net::Result<std::string> {
      if (i + 1 >= args.size()) return net::fail(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--insecure") {
      o.insecure = true;
    } else if (a == "--stats") {
      o.stats = true;
    } else if (a == "-o" || a == "--ca" || a == "--quic-version" || a == "--ciphers" || a == "--session-file" ||
               a == "-n" || a == "--cc") {
      auto v = value();
      if (!v) return net::fail(v.error());
      if (a == "-o") {
        o.output = *v;
      } else if (a == "--ca") {
        o.ca = *v;
      } else if (a == "--session-file") {
        o.sessionFile = *v;
      } else if (a == "--cc") {
        if (*v == "cubic") {
          o.cc = quic::CongestionControl::Cubic;
        } else if (*v == "bbr") {
          o.cc = quic::CongestionControl::BBR;
        } else {
          return net::fail("unknown congestion controller " + *v + " (use cubic or bbr)");
        }
      } else if (a == "--ciphers") {
        auto c = parseCiphers(*v);
        if (!c) return net::fail(c.error());
        o.ciphers = *c;
      } else if (a == "--quic-version") {
        if (*v == "1" || *v == "0x1" || *v == "00000001") {
          o.version = quic::protocol::Version1;
        } else if (*v == "709a50c4" || *v == "0x709a50c4") {
          o.version = quic::protocol::Version2;
        } else if (*v == "ff00001d" || *v == "0xff00001d") {
          o.version = quic::protocol::VersionDraft29;
        } else {
          return net::fail("unsupported QUIC version " + *v + " (use 1, 709a50c4 or ff00001d)");
        }
      } else {
        char* end = nullptr;
        const long n = std::strtol(v->c_str(), &end, 10);
        // Checks the string, the trailing characters and the range; "10x" fails because end stops
        // at 'x', and "0" fails the range.
        if (v->empty() || *end != '\0' || n < 1 || n > 1000000) return net::fail("-n needs a count from 1 to 1000000");
        o.count = static_cast<int>(n);
      }
    } else if (!a.empty() && a[0] == '-') {
      return net::fail("unknown option " + a);
    } else if (o.url.empty()) {
      o.url = a;
    } else {
      return net::fail("more than one URL given");
    }
  }
  // --help returns before the URL checks, so it works with no URL.
  if (o.help) return o;
  if (o.url.empty()) return net::fail("no URL given");
  auto url = boost::urls::parse_uri(o.url);
  if (!url) return net::fail("invalid URL " + o.url + ": " + url.error().message());
  if (url->has_port() && !url->port().empty()) {
    // Boost.URL keeps only the low 16 bits of a larger number.
    const std::string port(url->port());
    // The five-digit limit rejects very long numbers before strtol; "65536" passes the digit check
    // but then fails the range, and so does "0".
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const long n = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
    if (n < 1 || n > 65535) return net::fail("invalid port " + port + " in URL " + o.url + " (use 1 to 65535)");
  }
  // The CA file is only checked for a PEM header here; run later points SSL_CERT_FILE at it.
  if (!o.ca.empty()) {
    std::ifstream f(o.ca, std::ios::binary);
    if (!f) return net::fail("--ca " + o.ca + ": cannot read the file: " + std::strerror(errno));
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return net::fail("--ca " + o.ca + ": no PEM certificate in the file");
    }
  }
  return o;
}

// A negative contentLength means no length was sent, so any count is complete. For example, 900
// bytes against 1000 with no read error gives "incomplete body: 900 of 1000 bytes"; an empty
// result means no problem.
std::string bodyProblem(uint64_t got, int64_t contentLength, const net::Error& readErr) {
  const bool complete = contentLength < 0 || got == static_cast<uint64_t>(contentLength);
  if (!readErr && complete) return "";
  std::string counts = std::to_string(got);
  if (contentLength >= 0) counts += " of " + std::to_string(contentLength);
  counts += " bytes";
  if (!readErr) return "incomplete body: " + counts;
  return "body ended early after " + counts + ": " + readErr.message();
}

// Ticket file -------------------------------------------------------------------------------

namespace {

// File layout after this magic: the session key, MaxEarlyData as a bare u32, then the ticket and
// the app data, each of the three byte fields prefixed by a big-endian u32 length.
constexpr char kTicketMagic[] = "h3get-ticket-1\n";

void putU32(std::string& b, uint32_t v) {
  // Big-endian: 0x01020304 is stored as the bytes 01 02 03 04.
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putBytes(std::string& b, std::string_view s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

// Once a read runs short, ok stays false and every later read returns 0 or an empty view, so the
// caller checks ok only once at the end.
struct cursor {
  std::string_view s;
  bool ok = true;
  uint32_t u32() {
    if (s.size() < 4) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
    s.remove_prefix(4);
    return v;
  }
  std::string_view bytes() {
    const uint32_t n = u32();
    if (!ok || s.size() < n) {
      ok = false;
      return {};
    }
    auto r = s.substr(0, n);
    s.remove_prefix(n);
    return r;
  }
};

}  // namespace

// A missing file, wrong magic, truncated fields or trailing bytes all leave nothing loaded, so a
// bad file is ignored rather than reported.
fileTicketCache::fileTicketCache(std::string path) : path_(std::move(path)) {
  std::ifstream f(path_, std::ios::binary);
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string data = ss.str();
  if (!data.starts_with(kTicketMagic)) return;
  // sizeof counts the terminating NUL, hence the minus one.
  cursor c{std::string_view(data).substr(sizeof kTicketMagic - 1)};
  std::string key(c.bytes());
  CachedSession s;
  s.MaxEarlyData = c.u32();
  auto ticket = c.bytes();
  auto app = c.bytes();
  // Every byte must be consumed: leftovers mean the file is not in this format.
  if (!c.ok || !c.s.empty()) return;
  s.Ticket.assign(ticket.begin(), ticket.end());
  s.AppData.assign(app.begin(), app.end());
  loaded_.emplace(std::move(key), std::move(s));
}

// One-shot: the ticket is handed out once, for the matching key only, and then forgotten.
std::optional<CachedSession> fileTicketCache::Get(const std::string& sessionKey) {
  if (!loaded_ || loaded_->first != sessionKey) return std::nullopt;
  CachedSession s = std::move(loaded_->second);
  loaded_.reset();
  return s;
}

// Each call replaces the whole file with this one ticket.
void fileTicketCache::Put(const std::string& sessionKey, CachedSession state) {
  std::string b = kTicketMagic;
  putBytes(b, sessionKey);
  putU32(b, state.MaxEarlyData);
  putBytes(b, std::string_view(reinterpret_cast<const char*>(state.Ticket.data()), state.Ticket.size()));
  putBytes(b, std::string_view(reinterpret_cast<const char*>(state.AppData.data()), state.AppData.size()));
  // Written aside and renamed, so a reader never sees half a ticket.
  const std::string tmp = path_ + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
    // On a failed write the old file at path_ stays untouched.
    if (!f) return;
  }
  std::error_code ec;
  // A rename error is ignored; the previous file, if any, stays.
  std::filesystem::rename(tmp, path_, ec);
}

// Fetching ------------------------------------------------------------------------------------

namespace {

struct fetchTotals {
  uint64_t bytes = 0;
  quic::http3::Response::EarlyDataOutcome earlyData = quic::http3::Response::EarlyDataOutcome::NotSent;
};

const char* earlyDataText(quic::http3::Response::EarlyDataOutcome o) {
  switch (o) {
    case quic::http3::Response::EarlyDataOutcome::Accepted: return "sent and accepted";
    case quic::http3::Response::EarlyDataOutcome::Rejected: return "sent and rejected";
    case quic::http3::Response::EarlyDataOutcome::NotSent: break;
  }
  return "not sent";
}

void complain(const std::string& msg) { std::fprintf(stderr, "h3get: %s\n", msg.c_str()); }

// Returns 2 for an unparsable URL, 1 for any failure and 0 otherwise. A failed round trip or an
// unopenable output file returns at once, while a bad status or body ends the loop after that
// fetch.
asio::awaitable<int> fetchAll(const options& o, quic::http3::RoundTripper& rt, bool resumed, fetchTotals& totals) {
  auto url = boost::urls::parse_uri(o.url);
  if (!url) {
    complain("invalid URL " + o.url + ": " + url.error().message());
    co_return 2;
  }
  int rc = 0;
  // The body is read straight into a large buffer and written out in big pieces: one
  // write per many reads rather than one per read.
  constexpr size_t outBufSize = 1 << 20;
  constexpr size_t minReadRoom = 64 * 1024;
  std::vector<uint8_t> buf(outBufSize);
  for (int i = 0; i < o.count && rc == 0; ++i) {
    quic::http3::Request req;
    req.URL = boost::urls::url(*url);
    // A resumed session sends its first request as early data; a GET may be replayed.
    req.Method = (i == 0 && resumed) ? "GET_0RTT" : "GET";
    auto res = co_await rt.RoundTrip(std::move(req));
    if (!res) {
      complain("request failed: " + res.error().message());
      co_return 1;
    }
    if (i == 0) totals.earlyData = res->EarlyData;
    if (res->StatusCode != 200) {
      complain("unexpected status " + res->Status);
      rc = 1;
    }
    FILE* out = stdout;
    if (!o.output.empty()) {
      // "wb" truncates, so each fetch rewrites the file and it ends up holding one copy.
      out = std::fopen(o.output.c_str(), "wb");
      if (!out) {
        complain("cannot write " + o.output + ": " + std::strerror(errno));
        res->Body->Close();
        co_return 1;
      }
    }
    uint64_t got = 0;
    net::Error readErr, writeErr;
    size_t filled = 0;
    // Writes the buffered bytes and empties the buffer even on failure, keeping only the first
    // write error.
    auto flush = [&]() -> bool {
      if (filled == 0) return true;
      const bool ok = std::fwrite(buf.data(), 1, filled, out) == filled;
      filled = 0;
      if (!ok && !writeErr) writeErr = net::Error::msg(std::string("writing output: ") + std::strerror(errno));
      return ok;
    };
    for (;;) {
      // Each read fills the free tail of the buffer, so many reads add up before one fwrite.
      quic::http3::IOResult r = co_await res->Body->Read(std::span<uint8_t>(buf).subspan(filled));
      // Clamps n so a read reporting more than the room left cannot push filled past the buffer.
      r.n = std::min(r.n, buf.size() - filled);
      filled += r.n;
      got += r.n;
      if (r.err) {
        // EOF is the normal end of a body, not an error.
        if (!r.err.is(net::ErrEOF())) readErr = r.err;
        flush();
        break;
      }
      // Flushes once less than 64 KiB of room is left, i.e. after filled passes 960 KiB of the 1
      // MiB buffer; a failed write stops reading this body.
      if (buf.size() - filled < minReadRoom && !flush()) break;
    }
    res->Body->Close();
    if (out != stdout) {
      // fclose flushes stdio's own buffer, so its failure counts as a write error too.
      if (std::fclose(out) != 0 && !writeErr) writeErr = net::Error::msg("writing " + o.output + " failed");
    } else {
      std::fflush(stdout);
    }
    totals.bytes += got;
    if (writeErr) {
      complain(writeErr.message());
      rc = 1;
    } else if (std::string why = bodyProblem(got, res->ContentLength, readErr); !why.empty()) {
      complain(why);
      rc = 1;
    }
  }
  co_return rc;
}

std::string versionName(quic::protocol::VersionNumber v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(v));
  return b;
}

}  // namespace

int run(const options& o) {
  if (!o.ca.empty()) {
    // The certificate checks read the trust store from here on first use.
    setenv("SSL_CERT_FILE", o.ca.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  auto url = boost::urls::parse_uri(o.url);
  if (!url) {
    complain("invalid URL " + o.url);
    return 2;
  }

  quic::handshake::TLSConfig tls;
  // host_name is empty for IP-literal hosts, so the encoded host is used and its brackets
  // stripped: "[::1]" becomes "::1".
  tls.ServerName = std::string(url->host_name().empty() ? url->encoded_host() : url->host_name());
  if (tls.ServerName.starts_with('[') && tls.ServerName.ends_with(']')) {
    tls.ServerName = tls.ServerName.substr(1, tls.ServerName.size() - 2);
  }
  tls.Verification = o.insecure ? quic::handshake::CertCheck::None : quic::handshake::CertCheck::SystemRoots;
  tls.CipherSuites = o.ciphers;
  std::shared_ptr<fileTicketCache> tickets;
  if (!o.sessionFile.empty()) {
    tickets = std::make_shared<fileTicketCache>(o.sessionFile);
    tls.Sessions = tickets;
  }

  quic::Config conf;
  conf.Versions = {o.version};
  conf.CongestionControl = o.cc;

  quic::http3::RoundTripper rt;
  rt.DisableCompression = true;  // the body is saved as the server sent it
  rt.TLSClientConfig = tls;
  rt.QuicConfig = conf;

  asio::io_context io;
  int rc = 1;
  fetchTotals totals;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point end;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        // Resumed is passed only when a ticket cache exists and reports a loaded ticket.
        int code = co_await fetchAll(o, rt, tickets && tickets->Loaded(), totals);
        // end is taken before Close(), so the reported time covers the fetches but not the
        // connection shutdown.
        end = std::chrono::steady_clock::now();
        co_await rt.Close();
        co_return code;
      },
      [&](std::exception_ptr e, int code) {
        rc = e ? 1 : code;
        if (e) complain("internal error");
        io.stop();
      });
  io.run();

  if (o.stats) {
    const double secs = std::chrono::duration<double>(end - start).count();
    // Decimal megabytes: 5,000,000 bytes in 2 s gives 2.50 MB/s; a zero duration prints 0 instead
    // of dividing by zero.
    const double mbps = secs > 0 ? static_cast<double>(totals.bytes) / 1e6 / secs : 0;
    std::fprintf(stderr,
                 "h3get: %llu bytes in %.3f s, %.2f MB/s, QUIC version %s, 0-RTT %s, packets sent %llu, lost %llu\n",
                 static_cast<unsigned long long>(totals.bytes), secs, mbps, versionName(o.version).c_str(),
                 earlyDataText(totals.earlyData),
                 static_cast<unsigned long long>(quic::ackhandler::ProcessPacketCounters().Sent.load()),
                 static_cast<unsigned long long>(quic::ackhandler::ProcessPacketCounters().Lost.load()));
  }
  return rc;
}

}  // namespace h3get
