// quicpeer: QUIC echo / download test server. Commands on standard input: "vanish",
// "close [code]", "stats", "quit".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/quicpeer/quicpeer.h"

namespace {

// Printed after the failure reason on any bad argument, or alone on stdout for --help; the
// defaults it lists match the initializers in Config.
const char* kUsage =
    "usage: quicpeer [options]\n"
    "  --port N               UDP port on 127.0.0.1 (0: pick one)\n"
    "  --cert FILE --key FILE server certificate and key (default: generated)\n"
    "  --alpn A[,B...]        ALPN protocols (default quicpeer-echo)\n"
    "  --versions V[,V...]    accepted QUIC versions (default 1,0x709a50c4,0xff00001d)\n"
    "  --vn-versions V[,V...] versions listed in Version Negotiation (default: --versions)\n"
    "  --retry                send a Retry before accepting a connection\n"
    "  --key-update-every N   initiate a key update every N stream bytes\n"
    "  --close-after N        close each connection after N stream bytes\n"
    "  --close-code N         application error code of those closes (default 0)\n"
    "  --idle-timeout MS      idle timeout (default 30000)\n"
    "  --no-tickets           issue no session tickets\n"
    "  --early-data           accept 0-RTT (default: reject it)\n"
    "  --ciphers C[,C...]     allowed TLS cipher suites, e.g. CHACHA20-POLY1305\n"
    "  --sink                 answer \"GET <n>\\n\" with n bytes instead of echoing\n"
    "  --verbose              log connection events to stderr\n";

// Empty items are dropped, so "a,,b," yields {"a","b"} and an empty value yields an empty vector,
// which leaves that Config list empty instead of at its default.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Every parse error comes through here and ends the process with status 2 before any server is
// started.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "quicpeer: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// Base 0 lets the format choose: "0x709a50c4" is hex, "010" is octal (8), "30000" is decimal. The
// empty check is needed because on "" strtoull leaves end at the terminator, which would otherwise
// pass; trailing text such as "12ms" is refused.
uint64_t number(const std::string& s) {
  char* end = nullptr;
  uint64_t v = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || *end) usage("not a number: " + s);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  quicpeer::Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as this option's value and advances i past it, so the loop does not
    // read it as an option; a value-taking option in last place ends the program.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--port") cfg.port = static_cast<uint16_t>(number(value()));
    else if (a == "--cert") cfg.certFile = value();
    else if (a == "--key") cfg.keyFile = value();
    else if (a == "--alpn") cfg.alpns = split(value());
    else if (a == "--versions" || a == "--vn-versions") {
      std::vector<uint32_t> vs;
      // Each entry goes through number(), so hex versions work, then keeps its low 32 bits; the
      // ternary picks which list gets the result, and a repeated option replaces the earlier list.
      for (auto& v : split(value())) vs.push_back(static_cast<uint32_t>(number(v)));
      (a == "--versions" ? cfg.versions : cfg.vnVersions) = vs;
    } else if (a == "--retry") cfg.retry = true;
    else if (a == "--key-update-every") cfg.keyUpdateEvery = number(value());
    else if (a == "--close-after") cfg.closeAfterBytes = number(value());
    else if (a == "--close-code") cfg.closeErrorCode = number(value());
    else if (a == "--idle-timeout") cfg.idleTimeoutMs = number(value());
    else if (a == "--no-tickets") cfg.sessionTickets = false;
    else if (a == "--early-data") cfg.acceptEarlyData = true;
    else if (a == "--ciphers") cfg.ciphers = split(value());
    else if (a == "--sink") cfg.sink = true;
    else if (a == "--verbose") cfg.verbose = true;
    else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else usage("unknown option " + a);
  }
  // A lone --cert or --key is refused; with neither, start() makes a throwaway certificate and
  // caFile() names its CA.
  if (cfg.certFile.empty() != cfg.keyFile.empty()) usage("--cert and --key go together");

  auto server = quicpeer::Server::start(cfg);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  // Both lines are flushed so a program reading stdout through a pipe sees the port before it
  // sends any command.
  std::printf("listening on 127.0.0.1:%u\n", (*server)->port());
  if (!(*server)->caFile().empty()) std::printf("CA certificate: %s\n", (*server)->caFile().c_str());
  std::fflush(stdout);

  // The first word of each line picks the command and blank lines are skipped. End of input acts
  // like "quit": main returns and the server is destroyed, which stops its thread.
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "vanish") {
      (*server)->vanish();
    } else if (cmd == "close") {
      // If "close" has no code or one that does not parse, code stays 0.
      uint64_t code = 0;
      in >> code;
      (*server)->closeAll(code);
    } else if (cmd == "stats") {
      auto s = (*server)->stats();
      // Each counter is cast so it matches %llu whatever type uint64_t is on the platform.
      std::printf("connections %llu handshakes %llu cids %llu retries %llu vn %llu resets %llu key-updates %llu "
                  "early-data %llu closed %llu stream-in %llu stream-out %llu dgram-in %llu dgram-out %llu\n",
                  (unsigned long long)s.connections, (unsigned long long)s.handshakes,
                  (unsigned long long)s.connectionIds,
                  (unsigned long long)s.retries, (unsigned long long)s.versionNegotiations,
                  (unsigned long long)s.statelessResets, (unsigned long long)s.keyUpdates,
                  (unsigned long long)s.earlyDataAccepted, (unsigned long long)s.closedByServer,
                  (unsigned long long)s.streamBytesIn, (unsigned long long)s.streamBytesOut,
                  (unsigned long long)s.datagramsIn, (unsigned long long)s.datagramsOut);
      std::fflush(stdout);
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      // An unknown command is only reported, and the server keeps running.
      std::fprintf(stderr, "quicpeer: unknown command %s\n", cmd.c_str());
    }
  }
  return 0;
}
