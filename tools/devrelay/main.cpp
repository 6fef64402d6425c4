// devrelay: a development relay that carries HTTP/2 and HTTP/3 CONNECT streams to TCP targets.
#include <sys/resource.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/devrelay/certs.h"
#include "tools/devrelay/relay.h"

namespace {

// Printed to stdout by --help, and to stderr after the message in usageError.
constexpr const char* kUsage = R"(usage: devrelay [options]
  --listen HOST:PORT     address to listen on (default 127.0.0.1:8443; port 0 picks a free
                         port; the bound address is printed as "listening on HOST:PORT")
  --no-h3                serve HTTP/2 over TCP only (default: also HTTP/3 over UDP on the same
                         port number, printed as "h3 listening on HOST:PORT")
  --h3-listen HOST:PORT  UDP address of the HTTP/3 side (default: the --listen host and the
                         TCP port bound; port 0 picks a free port)
  --h3-idle-timeout S    idle time limit of HTTP/3 connections in seconds (default 600)
  --h3-cc ALGO           congestion controller of the HTTP/3 side's senders: cubic (default),
                         reno, bbr or bbr2 (ngtcp2's own)
  --cert FILE            server certificate chain (PEM), used by both sides
  --key FILE             private key (PEM)
  --token T              require "proxy-authorization: PrivacyToken token=T" (else 407)
  --max-streams N        SETTINGS_MAX_CONCURRENT_STREAMS, and on HTTP/3 the client's limit of
                         bidirectional streams (default 100)
  --status CODE          answer every CONNECT with CODE and open no tunnel (fault tests)
  --no-answer            take every CONNECT and never answer it (fault tests)
  --allow-any            allow destinations other than loopback (default: loopback only, 403)
  --threads N            worker threads (default: hardware concurrency)
  --make-test-certs DIR  write a throwaway test CA and certificates into DIR and exit
  --help                 this text
)";

// Accepts only decimal digits that fill all of s and give a value no larger than max. A sign,
// trailing text, an empty string or overflow makes it fail: with max 65535, "65536" and "80x" both
// fail.
bool parseUint(std::string_view s, unsigned long max, unsigned long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

bool splitHostPort(std::string_view a, std::string& host, uint16_t& port) {
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = a.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned long p = 0;
  if (!parseUint(a.substr(colon + 1), 65535, p)) return false;
  host = h.empty() ? "0.0.0.0" : std::string(h);
  port = static_cast<uint16_t>(p);
  return true;
}

// Exits with status 2, which is kept apart from status 1, used when writing the test certificates
// fails.
[[noreturn]] void usageError(const std::string& msg) {
  std::cerr << "devrelay: " << msg << "\n" << kUsage;
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  devrelay::Options opts;
  opts.listenPort = 8443;
  std::string certDir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    // Both "--opt=value" and "--opt value" work. The "=" split applies only to arguments that
    // start with "--", so "-h=x" stays whole and is reported as an unknown option.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    // Returns the inline value when there is one. Otherwise it consumes the next argv entry and
    // advances i, so the outer loop skips that entry. A missing value exits through usageError.
    auto need = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= argc) usageError(arg + " needs a value");
      return argv[++i];
    };
    unsigned long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--listen") {
      if (!splitHostPort(need(), opts.listenHost, opts.listenPort)) usageError("bad --listen value");
    } else if (arg == "--no-h3") {
      opts.h3 = false;
    } else if (arg == "--h3-listen") {
      // The port is parsed into a local variable and then stored, so an explicit 0 is kept as
      // given.
      uint16_t port = 0;
      if (!splitHostPort(need(), opts.h3Host, port)) usageError("bad --h3-listen value");
      opts.h3Port = port;
    } else if (arg == "--cert") {
      opts.certFile = need();
    } else if (arg == "--key") {
      opts.keyFile = need();
    } else if (arg == "--token") {
      opts.token = need();
    } else if (arg == "--h3-idle-timeout") {
      // Accepts 1 to 86400 seconds; 0 is rejected.
      if (!parseUint(need(), 86400, n) || n == 0) usageError("bad --h3-idle-timeout value");
      opts.h3IdleTimeoutSec = static_cast<unsigned>(n);
    } else if (arg == "--h3-cc") {
      std::string cc = need();
      // These are the same four names that quicglue::parseCcAlgo maps to ngtcp2 algorithms.
      if (cc != "cubic" && cc != "reno" && cc != "bbr" && cc != "bbr2")
        usageError("bad --h3-cc value (cubic, reno, bbr or bbr2)");
      opts.h3Cc = cc;
    } else if (arg == "--max-streams") {
      // Any 32-bit value is accepted, 0 included.
      if (!parseUint(need(), 0xffffffffUL, n)) usageError("bad --max-streams value");
      opts.maxStreams = static_cast<uint32_t>(n);
    } else if (arg == "--status") {
      // Accepts only 100 to 599, the three-digit status range.
      if (!parseUint(need(), 599, n) || n < 100) usageError("bad --status value");
      opts.status = static_cast<int>(n);
    } else if (arg == "--threads") {
      if (!parseUint(need(), 256, n)) usageError("bad --threads value");
      opts.threads = static_cast<unsigned>(n);
    } else if (arg == "--no-answer") {
      opts.noAnswer = true;
    } else if (arg == "--allow-any") {
      opts.allowAny = true;
    } else if (arg == "--make-test-certs") {
      certDir = need();
    } else {
      usageError("unknown option " + arg);
    }
  }
  // --make-test-certs runs on its own. The certificates are written and the process exits before
  // --cert and --key are required, and whatever other options were given have no effect.
  if (!certDir.empty()) {
    if (auto err = devrelay::makeTestCerts(certDir)) {
      std::cerr << "devrelay: " << err.message() << "\n";
      return 1;
    }
    std::cout << "test certificates written to " << certDir << "\n";
    return 0;
  }
  // This is checked after the whole command line is parsed, so the options may come in any order.
  if (opts.certFile.empty() || opts.keyFile.empty()) usageError("--cert and --key are required");
  // Each tunnel holds a socket: allow as many descriptors as the hard limit permits.
  rlimit lim{};
  // Only the soft limit is raised, and only up to the hard limit. If getrlimit or setrlimit fails,
  // the relay keeps running with the old limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // The value returned by run becomes the process exit status.
  return devrelay::run(opts);
}
