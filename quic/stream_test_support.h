// A stand-in for the two connections around one unidirectional stream: its run loop pops
// STREAM frames from the send half, loses, reorders or delivers them to the receive half,
// acknowledges them, and carries window updates and control frames between the two ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "net/async.h"
#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/flowcontrol/interface.h"
#include "quic/receive_stream.h"
#include "quic/send_stream.h"

namespace quic::testsupport {

struct linkOptions {
  ByteCount maxFrameSize = 1200;  // the packer's budget per frame
  double lossRate = 0;            // frames dropped and declared lost
  double spuriousLossRate = 0;    // frames delivered and still declared lost (duplicates)
  size_t reorderBatch = 1;        // frames are delivered in shuffled batches of this size
  uint32_t seed = 1;
  ByteCount streamWindow = 524288;
  ByteCount maxStreamWindow = 6291456;
  ByteCount connWindow = 786432;
  ByteCount maxConnWindow = 15728640;
};

class streamLink {
 public:
  static constexpr protocol::StreamID kStreamID = 2;  // client-initiated unidirectional

  explicit streamLink(linkOptions o = {});
  ~streamLink();

  // The run loop of both connections. Returns once both halves completed, after stop(),
  // or after a connection error (see connError).
  boost::asio::awaitable<void> run();
  void stop();

  std::shared_ptr<sendStream> sender;
  std::shared_ptr<receiveStream> receiver;

  // What the run loop saw; read after run() returned, or under mu.
  std::mutex mu;
  bool sendCompleted = false;
  bool receiveCompleted = false;
  int sendCompletions = 0;
  int receiveCompletions = 0;
  net::Error connError;
  std::vector<wire::Frame> controlFrames;  // every control frame queued by either half
  uint64_t framesPopped = 0;
  uint64_t framesLost = 0;
  uint64_t bytesPopped = 0;

 private:
  class endpoint;
  void signal();
  void deliver(std::vector<ackhandler::Frame>& flight);

  linkOptions opts;
  std::mt19937 rng;
  congestion::RTTStats rtt;
  std::shared_ptr<flowcontrol::ConnectionFlowController> sendConn, recvConn;
  std::shared_ptr<endpoint> sendEnd, recvEnd;
  std::vector<wire::Frame> toReceiver, toSender;  // control frames in transit, under mu
  std::vector<ackhandler::Frame> flight;          // run loop only; kept to reuse its storage
  bool pending = true;
  bool stopped = false;
  net::Resumer slot;
};

// Byte i of a test stream; any misplaced byte shows.
inline uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>(i * 7 + (i >> 11) * 13 + (i >> 19)); }

// FNV-1a.
uint64_t checksum(std::span<const uint8_t> b, uint64_t h = 1469598103934665603ULL);

}  // namespace quic::testsupport
