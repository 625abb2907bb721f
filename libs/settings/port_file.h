// The port file lets the next instance find the running one: the running
// instance holds the exclusive lock on server.port.lock and keeps its local
// server's port, as bare decimal digits, in server.port beside it.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "platform/file_lock.h"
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
    // Leaves exactly the port's digits in the file.
    Result<void, platform::OsError> write_port(uint16_t port);

private:
    friend Result<PortFile, platform::OsError> open_port_file();
    PortFile(int port_fd, platform::FileLock lock) : port_fd_(port_fd), lock_(std::move(lock)) {}
    int port_fd_ = -1;
    platform::FileLock lock_;
};

// Opens (creating when missing) server.port and server.port.lock in the data
// folder. The tray shell ends the program when this fails.
Result<PortFile, platform::OsError> open_port_file();

namespace port_file {
inline Result<PortFile, platform::OsError> open() { return open_port_file(); }
}  // namespace port_file

}  // namespace vellora::settings
