// The crypto streams and their manager between the real TLS driver and a TLS server
// session: the server's messages arrive cut into small CRYPTO frames, in reverse order
// and each twice, and the handshake still completes with each level finished in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "quic/crypto_stream.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/tls_test_peer.h"

namespace quic {
namespace {

using protocol::EncryptionLevel;
namespace testpeer = handshake::testpeer;

struct runner final : handshake::handshakeRunner {
  void DropKeys(EncryptionLevel) override {}
  void OnError(net::Error err) override { errors.push_back(err.message()); }
  void OnHandshakeComplete() override { complete = true; }
  void OnReceivedParams(const wire::TransportParameters&) override {}
  std::vector<std::string> errors;
  bool complete = false;
};

struct driverHandler final : cryptoDataHandler {
  handshake::CryptoSetup* cs = nullptr;
  bool HandleMessage(std::span<const uint8_t> data, EncryptionLevel level) override {
    return cs->HandleMessage(data, level);
  }
};

TEST(CryptoStreamManager, DrivesARealHandshakeWithReorderedFrames) {
  // The system roots of this process are the test CA.
  setenv("SSL_CERT_FILE", testpeer::certs().caFile.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  std::atexit([] { std::remove(testpeer::certs().caFile.c_str()); });

  cryptoStreamImpl initial, handshake, oneRTT;
  runner run;
  congestion::RTTStats rtt;
  handshake::TLSConfig conf;
  conf.ServerName = "localhost";
  conf.ALPN = {"h3"};
  wire::TransportParameters tp;
  tp.InitialMaxData = 1 << 20;
  tp.ActiveConnectionIDLimit = 4;
  tp.InitialSourceConnectionID = protocol::ConnectionID({7, 7, 7, 7});
  auto [cs, zeroRTT] = handshake::NewCryptoSetupClient(
      [&](std::span<const uint8_t> b) { initial.Write(b); }, [&](std::span<const uint8_t> b) { handshake.Write(b); },
      protocol::ConnectionID({1, 2, 3, 4, 5, 6, 7, 8}), "127.0.0.1:50000", "127.0.0.1:443", tp, &run, conf, false,
      &rtt, logutils::DefaultLogger(), protocol::Version1);
  driverHandler handler;
  handler.cs = cs.get();
  cryptoStreamManager mgr(&handler, &initial, &handshake, &oneRTT);
  testpeer::server server(testpeer::serverOptions{});

  std::map<EncryptionLevel, ByteCount> serverOffset;
  std::map<EncryptionLevel, int> finishedAt;  // round in which the level was reported complete
  std::map<EncryptionLevel, std::vector<uint8_t>> serverStream;
  cs->RunHandshake();
  for (int round = 0; round < 10 && !(run.complete && server.complete); round++) {
    // Our CRYPTO frames, in order, to the server.
    for (auto [level, str] : {std::pair{protocol::EncryptionInitial, &initial},
                              std::pair{protocol::EncryptionHandshake, &handshake}}) {
      std::vector<uint8_t> bytes;
      while (str->HasData()) {
        wire::CryptoFrame f = str->PopCryptoFrame(300);
        ASSERT_LE(f.Length(protocol::Version1), 300);
        bytes.insert(bytes.end(), f.Data.begin(), f.Data.end());
      }
      if (!bytes.empty()) server.feed(level, bytes);
    }
    // The server's messages as 64-byte CRYPTO frames, last first, each sent twice.
    for (EncryptionLevel level : {protocol::EncryptionInitial, protocol::EncryptionHandshake}) {
      std::vector<uint8_t> bytes;
      for (auto& m : server.take(level)) bytes.insert(bytes.end(), m.begin(), m.end());
      if (bytes.empty()) continue;
      serverStream[level].insert(serverStream[level].end(), bytes.begin(), bytes.end());
      std::vector<wire::CryptoFrame> frames;
      for (size_t off = 0; off < bytes.size(); off += 64) {
        wire::CryptoFrame f;
        f.Offset = serverOffset[level] + static_cast<ByteCount>(off);
        f.Data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                      bytes.begin() + static_cast<std::ptrdiff_t>(std::min(off + 64, bytes.size())));
        frames.push_back(std::move(f));
      }
      serverOffset[level] += static_cast<ByteCount>(bytes.size());
      for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        for (int copy = 0; copy < 2; copy++) {
          auto done = mgr.HandleCryptoFrame(*it, level);
          ASSERT_TRUE(done.has_value()) << done.error().message();
          if (*done) finishedAt.emplace(level, round);
        }
      }
    }
  }
  ASSERT_TRUE(run.errors.empty()) << run.errors[0];
  ASSERT_TRUE(server.complete);
  EXPECT_TRUE(run.complete);
  EXPECT_TRUE(finishedAt.count(protocol::EncryptionInitial));
  EXPECT_TRUE(finishedAt.count(protocol::EncryptionHandshake));

  // A late retransmission of the server's Handshake flight is ignored.
  wire::CryptoFrame again;
  again.Offset = 0;
  again.Data = serverStream[protocol::EncryptionHandshake];
  auto r = mgr.HandleCryptoFrame(again, protocol::EncryptionHandshake);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(run.errors.empty());
}

}  // namespace
}  // namespace quic
