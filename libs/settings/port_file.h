// The port file lets the next instance find the running one: the running
// instance holds the exclusive lock on server.port.lock and keeps its local
// server's port, as bare decimal digits, in server.port beside it. Both go
// through the file-system seam, so their failures can be played in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace vellora::settings {

class PortFile {
public:
    PortFile(PortFile&& other) noexcept;
    PortFile& operator=(PortFile&&) = delete;
    PortFile(const PortFile&) = delete;
    ~PortFile();  // unlocks (errors dropped) and closes both files

    Result<void, platform::OsError> try_lock();
    Result<void, platform::OsError> unlock();
    // None unless the whole file is an optional "+" and the digits of a number up to 65535.
    std::optional<uint16_t> read_port();
    // Leaves exactly the port's digits in the file; after a failure the file
    // holds the digits before or nothing, never a mix of the two.
    Result<void, platform::OsError> write_port(uint16_t port);

private:
    friend Result<PortFile, platform::OsError> open_port_file(std::shared_ptr<platform::FileSystem> files);
    PortFile(std::shared_ptr<platform::FileSystem> files, platform::UniqueFd port_fd, platform::UniqueFd lock_fd)
        : files_(std::move(files)), port_fd_(std::move(port_fd)), lock_fd_(std::move(lock_fd)) {}
    std::shared_ptr<platform::FileSystem> files_;
    platform::UniqueFd port_fd_;
    platform::UniqueFd lock_fd_;
    bool held_ = false;
};

// Opens (creating when missing) server.port and server.port.lock in the data
// folder. The tray shell ends the program when this fails.
Result<PortFile, platform::OsError> open_port_file(std::shared_ptr<platform::FileSystem> files);

namespace port_file {
inline Result<PortFile, platform::OsError> open(std::shared_ptr<platform::FileSystem> files) {
    return open_port_file(std::move(files));
}
}  // namespace port_file

}  // namespace vellora::settings
