// The waitable result of work handed to another thread. When the sending end
// goes away without a value (the thread stopped early or never started), the
// waiter gets `SystemError` with the text given at creation.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/channel.h"
#include "lumidex/src/core/error.h"

namespace lumidex {

template <class T>
class FutureResultSender {
public:
    explicit FutureResultSender(vellora::OneshotSender<LumidexResult<T>> tx) : tx_(std::move(tx)) {}
    // Fails quietly when nobody waits any more.
    void send(LumidexResult<T> value) { (void)tx_.send(std::move(value)); }

private:
    vellora::OneshotSender<LumidexResult<T>> tx_;
};

template <class T>
class FutureResult {
public:
    static std::pair<FutureResult, FutureResultSender<T>> create(std::string failure_text) {
        auto [tx, rx] = vellora::oneshot<LumidexResult<T>>();
        return {FutureResult(std::move(rx), std::move(failure_text)), FutureResultSender<T>(std::move(tx))};
    }
    // A result that is already there.
    static FutureResult ready(LumidexResult<T> value) {
        auto [fut, tx] = create("");
        tx.send(std::move(value));
        return std::move(fut);
    }

    LumidexResult<T> wait() {
        auto r = rx_.recv();
        if (!r.ok()) return vellora::err(LumidexError::of(LumidexError::Kind::SystemError, failure_text_));
        return std::move(r).value();
    }

private:
    FutureResult(vellora::OneshotReceiver<LumidexResult<T>> rx, std::string text)
        : rx_(std::move(rx)), failure_text_(std::move(text)) {}
    vellora::OneshotReceiver<LumidexResult<T>> rx_;
    std::string failure_text_;
};

}  // namespace lumidex
