// Config: the configuration of one open library, shared by every component
// that serves it. Part comes from the user's settings at open time; the sync
// switch, the endpoints, the shutdown status and the import progress live in
// kvs as well. Persisted values are written to kvs first and only then taken
// into memory; no lock is held across a database call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/settings/preferences.h"
#include "vellora_core/config/hosts.h"
#include "vellora_core/config/status.h"
#include "vellora_core/config/system_proxy.h"
#include "vellora_core/util/error.h"

namespace vellora::core::db {
class Database;
}

namespace vellora::core::config {

using settings::Locale;

// The patterns every library ignores, in order: **/.vellora, **/.vellora/**,
// **/.vellora.cache, **/.vellora.cache/**, **/[Dd]esktop.ini, **/Thumbs.db,
// then lost+found, $RECYCLE.BIN and System Volume Information with their
// contents, then the temporary names of file moves (".vl-copy-" and six
// letters or digits).
const std::vector<std::string>& builtin_ignores();

// The kvs keys of the persisted fields.
inline constexpr std::string_view kSyncModeKey = "config.sync_mode";
inline constexpr std::string_view kHostsKey = "config.hosts";
inline constexpr std::string_view kShutdownKey = "config.library.shutdown";
inline constexpr std::string_view kImportKey = "config.library.import";

class Config {
public:
    // hosts = Hosts::defaults(), ignores = builtin_ignores() + ignore_rules,
    // sync_mode on, shutdown graceful, no import progress.
    static Config make(bool local_mode, Locale locale, std::optional<std::string> http_proxy,
                       std::optional<std::uint64_t> max_send_speed, std::optional<std::uint64_t> max_recv_speed,
                       bool pin_folders, std::filesystem::path cache_path, std::uint64_t max_cache_size,
                       const std::vector<std::string>& ignore_rules);

    // Takes over the stored values; an absent or unreadable key keeps its field.
    void load(db::Database& database);
    // The user changed the settings; touches neither the persisted fields nor the database.
    void update(std::optional<std::string> http_proxy, std::optional<std::uint64_t> max_send_speed,
                std::optional<std::uint64_t> max_recv_speed, bool pin_folders, std::filesystem::path cache_path,
                std::uint64_t max_cache_size, const std::vector<std::string>& ignore_rules);

    // Write (committed at once), then set; a failed write leaves the field.
    Result<void, Error> set_sync_mode(db::Database& database, bool value);
    Result<void, Error> set_hosts(db::Database& database, Hosts hosts);
    Result<void, Error> set_shutdown_status(db::Database& database, ShutdownStatus status);
    Result<void, Error> set_import_status(db::Database& database, ImportStatus status);

    // Copies under the read lock.
    bool local_mode() const;
    Locale locale() const;
    std::optional<std::string> http_proxy() const;
    std::optional<std::uint64_t> max_send_speed() const;
    std::optional<std::uint64_t> max_recv_speed() const;
    bool pin_folders() const;
    std::filesystem::path cache_path() const;
    std::uint64_t max_cache_size() const;
    std::vector<std::string> ignores() const;
    Hosts hosts() const;
    bool sync_mode() const;
    ShutdownStatus shutdown_status() const;
    ImportStatus import_status() const;

    // The proxy for one request: none for a URL without a host and for
    // loopback hosts, "PROXY " + the user's proxy when set, else what `system`
    // names for scheme "://" host. Runs on any thread.
    std::optional<std::string> resolve_proxy(std::string_view url, const SystemProxy& system) const;

private:
    struct State;
    explicit Config(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vellora::core::config
