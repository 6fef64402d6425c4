// faultfwd --target HOST:PORT [--listen-port N]
// Forwards 127.0.0.1:N (any free port when not given) to the target, prints
// "listening on 127.0.0.1:PORT", then takes one command a line on stdin:
// freeze, resume, reset, refuse, accept, target PORT, stats, quit.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/faultfwd/fault_forwarder.h"

int main(int argc, char** argv) {
  std::string target;
  int listenPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--target" && i + 1 < argc) {
      target = argv[++i];
    } else if (a == "--listen-port" && i + 1 < argc) {
      listenPort = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: faultfwd --target HOST:PORT [--listen-port N]\n");
      return 2;
    }
  }
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "faultfwd: --target HOST:PORT is required\n");
    return 2;
  }
  faultfwd::TcpFaultForwarder fwd(target.substr(0, colon), static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)),
                                  static_cast<uint16_t>(listenPort));
  std::printf("listening on 127.0.0.1:%u\n", fwd.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "freeze") {
      fwd.freeze();
    } else if (line == "resume") {
      fwd.resume();
    } else if (line == "reset") {
      fwd.resetAll();
    } else if (line == "refuse") {
      fwd.refuseNew(true);
    } else if (line == "accept") {
      fwd.refuseNew(false);
    } else if (line.rfind("target ", 0) == 0) {
      fwd.setTarget(static_cast<uint16_t>(std::atoi(line.c_str() + 7)));
    } else if (line == "stats") {
      std::printf("open %zu accepted %zu\n", fwd.openConnections(), fwd.acceptedConnections());
    } else if (line == "quit") {
      break;
    } else if (!line.empty()) {
      std::printf("unknown command: %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
