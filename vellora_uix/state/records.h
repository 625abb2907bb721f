// The JSON values the engine builds for the desktop application: entries,
// tags and filter lists of the library, the small reply records, the prompts
// of user actions and the import progress. Every object comes out with its
// members sorted by key; 64-bit ids travel as strings, either as plain digits
// or, in the interface's own records, as "~n" followed by the digits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libs/codec/error.h"
#include "libs/codec/value.h"
#include "vellora_core/library/library.h"
#include "vellora_protocol/payload/route.h"
#include "vellora_protocol/payload/values.h"
#include "vellora_uix/state/app_info.h"
#include "vellora_uix/state/strict_record.h"

namespace vellora::core::db {
struct ImportProgress;
struct ImportStatus;
}  // namespace vellora::core::db

namespace vellora::uix::state {

// Signed decimal digits ("-5", "42"), and the same after "~n".
std::string id_text(std::int64_t id);
std::string tagged_id_text(std::int64_t id);

// The members of a record, sorted: the codec's text of `x` read back as a value.
codec::Value sorted_value_of_text(std::string_view json_text);

// 23 keys; ids, ranking, inode and mtime as decimal strings, times as
// 2023-09-04T10:15:30.123Z, absent optionals as null.
codec::Value entry_value(const core::db::Entry& entry);
codec::Value entries_value(const std::vector<core::db::Entry>& entries);
// 6 keys; "id" and "group_id" in the "~n" form.
codec::Value tag_value(const core::db::Tag& tag);
codec::Value tags_value(const std::vector<core::db::Tag>& tags);
// 6 keys; "id" and "ranking" in the "~n" form, "color" null when absent.
codec::Value tag_group_value(const core::db::TagGroup& group);
// {"should"|"must"|"must_not": text} per filter, in list order.
codec::Value filter_value(const core::query::Filter& filter);
codec::Value filters_value(const std::vector<core::query::Filter>& filters);

// One word of the tokenizer with its dictionary frequency.
struct Token {
    std::string word;
    std::uint64_t freq = 0;
};
codec::Value token_value(const Token& t);  // {"freq":..,"word":..}
codec::Value tokens_value(const std::vector<Token>& tokens);

// Fails with "path contains invalid UTF-8 characters" for a path we cannot write.
Result<codec::Value, codec::Error> app_info_value(const AppInfo& app);
Result<codec::Value, codec::Error> app_infos_value(const std::vector<AppInfo>& apps);

enum class PluginType : std::uint8_t { Viewer, Importer };
// "viewer" or "importer" (or {"viewer": null}), exactly; anything else is the
// reader's error, worded as JSON text or a parsed value words it.
Result<PluginType, codec::Error> plugin_type_from_value(const codec::Value& v,
                                                        strict::Source src = strict::Source::value);
std::string_view wire_name(PluginType t);

// Route 1, "files_all" without filters, not modal.
protocol::Route default_route();

// A question a user action asks.
struct OptionItem {
    std::uint16_t value = 0;
    std::string label;
};
struct Options {
    protocol::OptionKind kind = protocol::OptionKind::EntryNameConflict;
    std::string title;
    std::string message;
    std::vector<OptionItem> options;
    std::uint16_t default_value = 0;  // "default"
    bool apply_all = false;
};
codec::Value options_value(const Options& o);

// {"done":n,"total":n|null}; {"fs":..,"remote":..}.
codec::Value import_progress_value(const core::db::ImportProgress& p);
codec::Value import_status_value(const core::db::ImportStatus& s);

// Stored id lists: an array is required ("Need an array"); strings that are
// not decimal ids are skipped, other elements give their integer value or 0.
Result<std::vector<std::int64_t>, codec::Error> read_stored_ids(const codec::Value& v);

}  // namespace vellora::uix::state
