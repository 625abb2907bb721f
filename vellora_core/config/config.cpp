/*
 * Keeps the program's settings in one State object that readers and writers reach through a
 * reader-writer lock. make fills it from the caller's values, and load then overlays the four
 * settings kept in the database: sync mode, hosts, shutdown status and import status. update
 * replaces the caller-supplied group in memory only, while the set_ methods write the database
 * first and memory second. Getters return copies, so a caller never holds a reference into the
 * locked state.
 */
#include "vellora_core/config/config.h"

#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "vellora_core/db/database.h"
#include "vellora_core/db/kv.h"

namespace vellora::core::config {

// Two locks with a fixed order: a setter takes setter_mu first and mu last, and holds mu only for
// the assignment. A new setter should follow the same order, or two of them could deadlock.
struct Config::State {
    mutable std::shared_mutex mu;
    // Serialises the setters, so that two writes of one key cannot end with
    // the table holding one value and memory the other. Readers never take it.
    std::mutex setter_mu;
    bool local_mode = false;
    Locale locale = Locale::Zh;
    std::optional<std::string> http_proxy;
    std::optional<std::uint64_t> max_send_speed;
    std::optional<std::uint64_t> max_recv_speed;
    bool pin_folders = false;
    std::filesystem::path cache_path;
    std::uint64_t max_cache_size = 0;
    std::vector<std::string> ignores;
    Hosts hosts;
    // This value and the shutdown and import defaults below stay in force until load finds a
    // stored record or a setter runs.
    bool sync_mode = true;
    ShutdownStatus shutdown_status = ShutdownStatus::Graceful;
    ImportStatus import_status;
};

namespace {

// The built-in rules come first and cannot be dropped by the caller: an empty rule list still
// yields the full built-in set. Duplicates are kept.
std::vector<std::string> with_builtin(const std::vector<std::string>& rules) {
    std::vector<std::string> out = builtin_ignores();
    out.insert(out.end(), rules.begin(), rules.end());
    return out;
}

// A stored record that does not read as its type counts as absent.
template <class T>
std::optional<T> read_record(db::Database& database, std::string_view key) {
    // A failed database call and a missing key end the same way as an unreadable record, so the
    // caller cannot tell them apart and simply keeps its current value.
    auto text = db::kv::get_text(database, std::string(key));
    if (!text.ok() || !*text) return std::nullopt;
    auto v = codec::read_text<T>(**text);
    if (!v.ok()) return std::nullopt;
    return std::move(v).value();
}

}  // namespace

const std::vector<std::string>& builtin_ignores() {
    // Built on the first call and shared from then on; the language makes this initialisation safe
    // between threads, and the returned reference stays valid.
    static const std::vector<std::string> kIgnores = [] {
        const std::string meta = ".vellora";
        const std::string cache = ".vellora.cache";
        // Then the folders file systems make for themselves at their root
        // (ext4's lost+found, a Windows volume's recycle bin and system
        // folder): never a user's content, wherever the library's root lies.
        // Last the names the program's own moves and copies put beside their
        // targets (".vl-copy-" and six letters or digits): a copy on its way,
        // a replaced file waiting for the move to stand.
        const std::string letter = "[0-9A-Za-z]";
        // Folders take two patterns, one for the folder itself and one for what lies beneath it.
        // The copy pattern spells out its character class six times to fix the length:
        // ".vl-copy-a1B2c3" matches, ".vl-copy-a1B2c" does not.
        return std::vector<std::string>{"**/" + meta, "**/" + meta + "/**", "**/" + cache, "**/" + cache + "/**",
                                        "**/[Dd]esktop.ini", "**/Thumbs.db",
                                        "**/lost+found", "**/lost+found/**",
                                        "**/$RECYCLE.BIN", "**/$RECYCLE.BIN/**",
                                        "**/System Volume Information", "**/System Volume Information/**",
                                        "**/.vl-copy-" + letter + letter + letter + letter + letter + letter};
    }();
    return kIgnores;
}

// Needs no lock, as the state is not yet visible to another thread. Local mode and locale are set
// here and by no other method in this file.
Config Config::make(bool local_mode, Locale locale, std::optional<std::string> http_proxy,
                    std::optional<std::uint64_t> max_send_speed, std::optional<std::uint64_t> max_recv_speed,
                    bool pin_folders, std::filesystem::path cache_path, std::uint64_t max_cache_size,
                    const std::vector<std::string>& ignore_rules) {
    auto s = std::make_shared<State>();
    s->local_mode = local_mode;
    s->locale = locale;
    s->http_proxy = std::move(http_proxy);
    s->max_send_speed = max_send_speed;
    s->max_recv_speed = max_recv_speed;
    s->pin_folders = pin_folders;
    s->cache_path = std::move(cache_path);
    s->max_cache_size = max_cache_size;
    s->ignores = with_builtin(ignore_rules);
    // Starting hosts, which load replaces if the database holds a readable record.
    s->hosts = Hosts::defaults();
    return Config(std::move(s));
}

void Config::load(db::Database& database) {
    // Read first, then take the lock once: no lock across a database call.
    std::optional<bool> sync_mode;
    if (auto r = db::kv::get_bool(database, std::string(kSyncModeKey)); r.ok()) sync_mode = *r;
    auto hosts = read_record<Hosts>(database, kHostsKey);
    auto shutdown = read_record<ShutdownStatus>(database, kShutdownKey);
    auto import = read_record<ImportStatus>(database, kImportKey);

    std::unique_lock lock(state_->mu);
    // Each value is applied on its own, so one missing or unreadable record does not keep the
    // other three from loading.
    if (sync_mode) state_->sync_mode = *sync_mode;
    if (hosts) state_->hosts = std::move(*hosts);
    if (shutdown) state_->shutdown_status = *shutdown;
    if (import) state_->import_status = *import;
}

// Replaces the whole group: an empty optional clears the earlier proxy or speed value rather than
// leaving it. Local mode, locale and the four database-backed settings are untouched.
void Config::update(std::optional<std::string> http_proxy, std::optional<std::uint64_t> max_send_speed,
                    std::optional<std::uint64_t> max_recv_speed, bool pin_folders, std::filesystem::path cache_path,
                    std::uint64_t max_cache_size, const std::vector<std::string>& ignore_rules) {
    // Built before locking, so readers do not wait while the rule list is assembled.
    auto ignores = with_builtin(ignore_rules);
    std::unique_lock lock(state_->mu);
    state_->http_proxy = std::move(http_proxy);
    state_->max_send_speed = max_send_speed;
    state_->max_recv_speed = max_recv_speed;
    state_->pin_folders = pin_folders;
    state_->cache_path = std::move(cache_path);
    state_->max_cache_size = max_cache_size;
    state_->ignores = std::move(ignores);
}

// The database write comes first, and a failure returns before memory changes, so readers keep
// seeing the old value. The write happens without mu, so getters are not held up by the database.
Result<void, Error> Config::set_sync_mode(db::Database& database, bool value) {
    std::lock_guard serial(state_->setter_mu);
    // Stored as the JSON words true and false, under the key load reads back with get_bool.
    VL_TRY(db::kv::set_json_value(database, std::string(kSyncModeKey), value ? "true" : "false"));
    std::unique_lock lock(state_->mu);
    state_->sync_mode = value;
    return {};
}

Result<void, Error> Config::set_hosts(db::Database& database, Hosts hosts) {
    std::lock_guard serial(state_->setter_mu);
    VL_TRY(set_json_hosts(database, std::string(kHostsKey), hosts));
    std::unique_lock lock(state_->mu);
    // Moved only now, since the database write above still needed the value.
    state_->hosts = std::move(hosts);
    return {};
}

// Follows the same steps as set_sync_mode: serialise, write the table, then publish to readers.
Result<void, Error> Config::set_shutdown_status(db::Database& database, ShutdownStatus status) {
    std::lock_guard serial(state_->setter_mu);
    VL_TRY(db::kv::set_json_shutdown_status(database, std::string(kShutdownKey), status));
    std::unique_lock lock(state_->mu);
    state_->shutdown_status = status;
    return {};
}

// On error the previous import status stays in memory, and the caller receives the database error.
Result<void, Error> Config::set_import_status(db::Database& database, ImportStatus status) {
    std::lock_guard serial(state_->setter_mu);
    VL_TRY(db::kv::set_json_import_status(database, std::string(kImportKey), status));
    std::unique_lock lock(state_->mu);
    state_->import_status = status;
    return {};
}

// The return value is copied while the shared lock is still held, because locals are destroyed
// only after the result is built. Readers do not block each other. Two getter calls take the lock
// separately, so an update may fall between them and the pair may mix old and new values.
#define VL_CONFIG_GETTER(Type, name)               \
    Type Config::name() const {                    \
        std::shared_lock lock(state_->mu);         \
        return state_->name;                       \
    }
// The name is used both for the method and for the State field, so the two must match exactly. A
// new setting needs its field in State and a line here.
VL_CONFIG_GETTER(bool, local_mode)
VL_CONFIG_GETTER(Locale, locale)
VL_CONFIG_GETTER(std::optional<std::string>, http_proxy)
VL_CONFIG_GETTER(std::optional<std::uint64_t>, max_send_speed)
VL_CONFIG_GETTER(std::optional<std::uint64_t>, max_recv_speed)
VL_CONFIG_GETTER(bool, pin_folders)
VL_CONFIG_GETTER(std::filesystem::path, cache_path)
VL_CONFIG_GETTER(std::uint64_t, max_cache_size)
VL_CONFIG_GETTER(std::vector<std::string>, ignores)
VL_CONFIG_GETTER(Hosts, hosts)
VL_CONFIG_GETTER(bool, sync_mode)
VL_CONFIG_GETTER(ShutdownStatus, shutdown_status)
VL_CONFIG_GETTER(ImportStatus, import_status)
#undef VL_CONFIG_GETTER

}  // namespace vellora::core::config
