// Tuning of the pool of QUIC connections the HTTP/3 transport keeps to the relay. A tunnel
// goes on the first connection with a free stream slot; when every connection is at the
// relay's stream limit, another is dialled, up to MAX_H3_RELAY_CONNS; beyond that a tunnel
// waits for a slot, at most ConnectResponseTimeout. A connection other than the last one
// left that carries no tunnel for H3_IDLE_CONN_TIMEOUT is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace relayclient {

inline size_t MAX_H3_RELAY_CONNS = 32;
inline std::chrono::milliseconds H3_IDLE_CONN_TIMEOUT{3000};

// Connection-level receive window of a relay connection. Stream windows bound how much
// unread data a tunnel can hold; the connection window must stay above their sum, so that
// tunnels whose readers stall cannot use it up and block the others (and new tunnels'
// answers). The same value as the HTTP/2 side's connection window.
inline constexpr uint64_t H3_CONNECTION_RECEIVE_WINDOW = uint64_t{1} << 30;

}  // namespace relayclient
