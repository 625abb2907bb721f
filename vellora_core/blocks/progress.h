// Counting the bytes of one file's fetch and reporting them to the core
// event loop in steps of one hundredth of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "vellora_core/context/cloud_services.h"

namespace vellora::core::blocks {

class TransferProgress {
public:
    static std::shared_ptr<TransferProgress> make(Sender<FetcherEvent> tx, std::int64_t id, std::uint64_t total) {
        return std::shared_ptr<TransferProgress>(new TransferProgress(std::move(tx), id, total));
    }
    // Always true: the transfer may go on.
    bool add(std::uint64_t n);
    void finish();
    std::uint64_t done() const;

private:
    TransferProgress(Sender<FetcherEvent> tx, std::int64_t id, std::uint64_t total)
        : tx_(std::move(tx)), id_(id), total_(total) {}
    mutable std::mutex mu_;
    Sender<FetcherEvent> tx_;
    std::int64_t id_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::uint64_t pending_ = 0;
};

}  // namespace vellora::core::blocks
