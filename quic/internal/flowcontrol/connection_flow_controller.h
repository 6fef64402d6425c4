// Flow control of the whole connection: MAX_DATA and DATA_BLOCKED, and the sum of what
// arrived on all streams against the connection's receive window.
#pragma once

#include <functional>
#include <memory>

#include "quic/internal/flowcontrol/base_flow_controller.h"

namespace quic::flowcontrol {

class connectionFlowController final : public ConnectionFlowController, private baseFlowController {
 public:
  // allowWindowIncrease decides about each auto-tuning increase (empty: always allowed);
  // queueWindowUpdate asks for a MAX_DATA to be sent. The send window stays 0 until the
  // peer's initial limit is applied with UpdateSendWindow.
  connectionFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow,
                           std::function<bool(ByteCount)> allowWindowIncrease,
                           std::function<void()> queueWindowUpdate, const congestion::RTTStats* rttStats,
                           std::shared_ptr<logutils::Logger> logger);

  void AddBytesRead(ByteCount n, Time now) override;
  void AddBytesSent(ByteCount n) override { addBytesSent(n); }
  ByteCount GetWindowUpdate(Time now) override;
  std::pair<bool, ByteCount> IsNewlyBlocked() override { return isNewlyBlocked(); }
  net::Error Reset() override;
  ByteCount SendWindowSize() const override { return sendWindowSize(); }
  void UpdateSendWindow(ByteCount offset) override { updateSendWindow(offset); }
  void EnsureMinimumWindowSize(ByteCount size, Time now) override;
  net::Error IncrementHighestReceived(ByteCount increment) override;

 private:
  std::function<void()> queueWindowUpdate;
};

std::shared_ptr<ConnectionFlowController> NewConnectionFlowController(
    ByteCount receiveWindow, ByteCount maxReceiveWindow, std::function<bool(ByteCount)> allowWindowIncrease,
    std::function<void()> queueWindowUpdate, const congestion::RTTStats* rttStats,
    std::shared_ptr<logutils::Logger> logger);

}  // namespace quic::flowcontrol
