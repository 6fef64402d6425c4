// Flow control of one stream: MAX_STREAM_DATA and STREAM_DATA_BLOCKED, final size checks,
// and the stream's share of the connection's windows.
#pragma once

#include <functional>
#include <memory>

#include "quic/internal/flowcontrol/base_flow_controller.h"

namespace quic::flowcontrol {

class streamFlowController final : public StreamFlowController, private baseFlowController {
 public:
  streamFlowController(protocol::StreamID streamID, std::shared_ptr<ConnectionFlowController> connection,
                       ByteCount receiveWindow, ByteCount maxReceiveWindow, ByteCount initialSendWindow,
                       std::function<void(protocol::StreamID)> queueWindowUpdate, const congestion::RTTStats* rttStats,
                       std::shared_ptr<logutils::Logger> logger);

  void Abandon(Time now) override;
  void AddBytesRead(ByteCount n, Time now) override;
  void AddBytesSent(ByteCount n) override;
  ByteCount GetWindowUpdate(Time now) override;
  std::pair<bool, ByteCount> IsNewlyBlocked() override { return isNewlyBlocked(); }
  ByteCount SendWindowSize() const override;
  net::Error UpdateHighestReceived(ByteCount offset, bool final) override;
  void UpdateSendWindow(ByteCount offset) override { updateSendWindow(offset); }

 private:
  protocol::StreamID streamID;
  std::function<void(protocol::StreamID)> queueWindowUpdate;
  std::shared_ptr<ConnectionFlowController> connection;
  bool receivedFinalOffset = false;  // guarded by mutex
};

// receiveWindow is the initial stream receive window, maxReceiveWindow the auto-tuning
// bound, initialSendWindow the peer's initial limit for this stream.
std::unique_ptr<StreamFlowController> NewStreamFlowController(
    protocol::StreamID streamID, std::shared_ptr<ConnectionFlowController> connection, ByteCount receiveWindow,
    ByteCount maxReceiveWindow, ByteCount initialSendWindow, std::function<void(protocol::StreamID)> queueWindowUpdate,
    const congestion::RTTStats* rttStats, std::shared_ptr<logutils::Logger> logger);

}  // namespace quic::flowcontrol
