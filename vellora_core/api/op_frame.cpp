/*
 * Holds the small steps that library operations call around their own work: refusing a reserved
 * id, reading the current row, logging under a target per operation, refreshing a cached folder
 * and queuing a change for the cloud. Database steps go through the caller's Stores, path rules
 * through its FileSide. The one longer routine parses a tags text into ids.
 */
#include "vellora_core/api/op_frame.h"

#include <charconv>
#include <limits>

#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/syncer/records/remote_event.h"

namespace vellora::core::api {

namespace {
constexpr std::string_view kSpace = " \t\n\v\f\r";
}

ApiResult<void> check_not_reserved(std::int64_t id) {
    if (is_reserved(id)) return err(Error::make(ErrorKind::UnsupportedEntryOperation));
    return {};
}

std::string target_of(std::string_view op_name) {
    std::string t = "vellora_core::api::";
    t += op_name;
    return t;
}

void log_info(std::string_view op_name, std::string_view message, std::vector<log::Field> fields) {
    log::emit(target_of(op_name), log::Level::info, message, std::move(fields));
}

void log_debug(std::string_view op_name, std::string_view message, std::vector<log::Field> fields) {
    log::emit(target_of(op_name), log::Level::debug, message, std::move(fields));
}

ApiResult<MaybeEntry> fetch_entry(Stores& ctx, std::int64_t id) {
    return db::fe::run_expect<db::fe::reply::MaybeEntry>(ctx.database(),
                                                         db::fe::op::FetchEntry{db::fe::op::ById{id}});
}

ApiResult<void> commit_pending(Stores& ctx) { return ctx.database().commit(); }

void refresh_cached_folder(Stores& ctx, const Entry& stored) {
    // An entry that is no folder leaves the cache untouched, so callers may pass either kind.
    if (is_folder(stored)) ctx.cache().update_entry(stored);
}

ApiResult<void> record_remote_event(Stores& ctx, std::int32_t revision, const remote::Operation& op) {
    return remote::event::create_remote_event(ctx.database(), revision, op);
}

bool is_ignored_path(FileSide& ctx, const std::filesystem::path& path) {
    return ctx.ignores.is_ignored_path(path);
}

ApiResult<void> check_followed_path(const FileSide& ctx, const std::filesystem::path& path, std::string_view text,
                                    std::string_view english) {
    if (ctx.ignores.matches_globs(path.native())) return err(Error::user(std::string(text), std::string(english)));
    return {};
}

// Order and repeats are kept. For example " 3|9||x| " is trimmed to "3|9||x|" and gives {3, 9}:
// the empty pieces and "x" are dropped without an error.
std::vector<std::int64_t> read_tag_ids(const std::optional<std::string>& text) {
    std::vector<std::int64_t> out;
    if (!text) return out;
    std::string_view rest = *text;
    auto first = rest.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return out;
    rest = rest.substr(first, rest.find_last_not_of(kSpace) - first + 1);
    for (;;) {
        auto bar = rest.find('|');
        std::string_view piece = rest.substr(0, bar);
        std::uint64_t v = 0;
        // from_chars skips no blanks and p must reach the end of the piece, so "12x" is dropped,
        // and "3 | 9" yields nothing.
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
        // Ids are signed 64-bit: a larger number cannot name a tag.
        if (!piece.empty() && ec == std::errc() && p == piece.data() + piece.size() &&
            v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out.push_back(static_cast<std::int64_t>(v));
        // This test must precede the cut: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return out;
}

std::string ids_text(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

}  // namespace vellora::core::api
