// A minimal QUIC client on the same independent stack as quicpeer, used by tests to prove
// the peer: it runs one scripted session and reports what it saw.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quicpeer::testing {

struct ClientOptions {
  uint16_t port = 0;
  uint32_t version = 1;
  std::string alpn = "quicpeer-echo";
  std::string caFile;               // trust anchor; the server must be "localhost"
  size_t echoBytes = 0;             // send this many bytes on one stream with FIN, expect them back
  bool datagram = false;            // send datagrams until one comes back
  std::optional<uint64_t> sinkBytes;  // send "GET <n>\n" and read the answer to its FIN
  // Runs on the client's thread once the handshake is complete, before any stream is opened.
  std::function<void()> afterHandshake;
  int timeoutMs = 30000;
};

struct ClientReport {
  bool handshake = false;
  uint32_t version = 0;              // negotiated
  std::string cipher;                // TLS cipher suite name
  bool retry = false;                // a Retry packet was processed
  std::vector<uint32_t> vnVersions;  // versions of a Version Negotiation packet
  bool statelessReset = false;
  std::optional<uint64_t> appCloseCode;  // the server closed with this application error
  uint64_t echoReceived = 0;
  bool echoIntact = true;            // every echoed byte matched what was sent
  bool echoFin = false;
  bool datagramEchoed = false;
  uint64_t sinkReceived = 0;
  bool sinkIntact = true;
  bool sinkFin = false;
  std::string error;                 // empty when the session ended as planned
};

ClientReport runClient(const ClientOptions& opts);

}  // namespace quicpeer::testing
