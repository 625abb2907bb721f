#include "vellora_core/blocks/progress.h"

namespace vellora::core::blocks {

bool TransferProgress::add(std::uint64_t n) {
    if (n == 0) return true;
    // The report leaves under the lock, so the reports of one file keep their order.
    std::lock_guard l(mu_);
    pending_ += n;
    if (pending_ >= total_ / 100) {
        done_ += pending_;
        pending_ = 0;
        if (done_ > total_) done_ = total_;
        (void)tx_.send(fetcher_event::Progress{id_, total_, done_});
    }
    return true;
}

void TransferProgress::finish() {
    std::lock_guard l(mu_);
    done_ = total_;
    (void)tx_.send(fetcher_event::Progress{id_, total_, total_});
}

std::uint64_t TransferProgress::done() const {
    std::lock_guard l(mu_);
    return done_;
}

}  // namespace vellora::core::blocks
