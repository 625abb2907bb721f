// The one-byte events both links to the cloud (the WebSocket and the HTTP
// heartbeat) post to the connection manager on one unbounded channel.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/channel.h"

namespace vellora::core::connection {

enum class ConnectionEvent : std::uint8_t {
    HashtreeUnchanged = 0,  // HashtreeChanged with changed false
    HashtreeChanged = 1,    // HashtreeChanged with changed true
    NewEvent = 2,
    AccountChanged = 3,
    HeartbeatTick = 6,
    HttpConnecting = 7,
    HttpConnected = 8,
    HttpFailed = 9,
    HttpDisconnected = 10,
    WsConnecting = 11,
    WsConnected = 12,
    WsFailed = 13,
    WsDisconnected = 14,
};

using EventSender = Sender<ConnectionEvent>;

// A post never waits; a closed channel (the manager has gone) is ignored.
inline void post(EventSender& tx, ConnectionEvent e) { (void)tx.send(e); }

}  // namespace vellora::core::connection
