/*
 * Makes the stop signal's two ends from a boolean channel holding one message.
 */
#include "vellora_tray/backend.h"

namespace vellora::tray {

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel() {
    auto [tx, rx] = Channel<bool>::bounded(1);
    return {ShutdownSender(std::move(tx)), ShutdownReceiver(std::move(rx))};
}

}  // namespace vellora::tray
