// marvane's local proxy front end: command line, loopback listener, per-connection proxy
// handling and splicing, the refused-port list and the relay status endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/error.h"
#include "proxy/request.h"

namespace proxy {

// The six text options, with their defaults.
struct Options {
  std::string listenPort = "32190";
  std::string auth;
  std::string orluneRelay;
  std::string orluneRelayPort = "443";
  std::string proxyStatusPort = "32323";
  std::string token;
  // Opt-in: tunnels over HTTP/3 first, with HTTP/2 as the fallback. Off by default.
  bool h3 = false;
};

// Outcome of parsing the command line.
struct FlagResult {
  enum Kind { Ok, Help, Bad } kind = Ok;
  std::string message;  // for Bad: what was wrong
};

// Parses args (without the program name) in the usual style: -name value, -name=value, two
// dashes accepted, -h / -help for the usage; parsing stops at the first non-option.
FlagResult parseFlags(const std::vector<std::string>& args, Options& opt);
// The usage text: each option with its help text and its default.
std::string usage(const std::string& program, const Options& defaults);

// The relay address table of the status endpoint: text of an IPv4 address -> index 1..8.
std::map<std::string, int> relayAddressTable();
// The JSON status body.
std::string statusBody(int currentRelay);

// Numeric "ip:port" check used by the failure diagnostics; empty on success.
net::Error parseIPPort(const std::string& s);

// Runs the program; returns the process exit code (fatal conditions exit directly).
int run(int argc, char** argv);

}  // namespace proxy
