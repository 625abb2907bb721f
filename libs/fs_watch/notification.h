// One raw change notification as the platform back end delivers it, and the
// back end's face towards the debouncer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "libs/fs_watch/error.h"
#include "platform/file_system.h"

namespace vellora::fs_watch {

class NoticeStream;

struct Notification {
    enum class Kind : std::uint8_t {
        Any,
        Access,
        Create,
        ModifyAny,       // modify of unspecified kind
        ModifyData,
        ModifyMetadata,
        ModifyNameFrom,
        ModifyNameTo,
        ModifyNameBoth,
        ModifyNameOther,  // name, unspecified or other
        ModifyOther,
        Remove,
        Other,
    };
    Kind kind = Kind::Any;
    std::vector<std::filesystem::path> paths;
    std::optional<Error> error;  // set: the notification is an error
    // Where the notice ends in the back end's stream (WatchBackend::notices);
    // 0: not from one.
    std::uint64_t position = 0;

    static Notification of(Kind k, std::filesystem::path p) { return Notification{k, {std::move(p)}, std::nullopt}; }
    static Notification failure(Error e) { return Notification{Kind::Other, {}, std::move(e)}; }
    std::string debug() const;
};

using NotificationHandler = std::function<void(Notification)>;

// A change notification facility: watches a folder tree and calls the handler
// on its own thread, one notification at a time.
class WatchBackend {
public:
    virtual ~WatchBackend() = default;
    virtual Result<void, Error> watch(const std::filesystem::path& root) = 0;
    virtual Result<void, Error> unwatch(const std::filesystem::path& root) = 0;
    // Tests: the facility reports that it lost notices.
    virtual void inject_overflow() {}
    // The ordered stream the handler's notices are positioned in, when the
    // facility keeps one.
    virtual std::shared_ptr<NoticeStream> notices() { return nullptr; }
};

using BackendFactory = std::function<Result<std::unique_ptr<WatchBackend>, Error>(NotificationHandler)>;

// Folders whose watch fails for want of watches or memory are tried again,
// first after `retry_wait`, then twice as long each time up to 5 minutes.
struct InotifyOptions {
    std::chrono::milliseconds retry_wait{10000};
    // Tests: a folder for which this answers true is refused its watch as
    // at the watch limit.
    std::function<bool(const std::filesystem::path&)> at_limit;
    // Tests: a folder for which this answers true is refused its watch as
    // one the program may not read.
    std::function<bool(const std::filesystem::path&)> refused;
};

// The Linux facility (inotify); the folders to watch are found through `files`.
Result<std::unique_ptr<WatchBackend>, Error> make_inotify_backend(
    NotificationHandler handler, std::shared_ptr<platform::FileSystem> files, InotifyOptions options = {});

}  // namespace vellora::fs_watch
