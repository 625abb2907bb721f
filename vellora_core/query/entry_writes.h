// Statements that write the entries table: one INSERT, one DELETE and one
// UPDATE per kind of change. The values a statement derives from the stored
// row (status bits) are computed here from the stored value the caller read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellora_core/db/model.h"
#include "vellora_core/query/builder.h"

namespace vellora::core::query {

// The whole-row write: each field absent = not written. For nullable columns
// the inner optional tells a value from NULL.
struct EntryPatch {
    std::optional<std::int32_t> revision;
    std::optional<std::int64_t> parent_id;
    std::optional<std::string> name;
    std::optional<db::EntryKind> kind;
    std::optional<std::optional<std::string>> description;
    std::optional<std::optional<std::string>> link;
    std::optional<std::optional<std::string>> tags;
    std::optional<std::optional<std::int32_t>> rating;
    std::optional<std::int64_t> size;
    std::optional<std::string> content_type;
    std::optional<std::optional<std::string>> content_hash;
    std::optional<db::Metadata> metadata;
    std::optional<std::int64_t> ranking;
    std::optional<db::DateTime> updated_at;
    std::optional<std::optional<std::string>> source_path;
    std::optional<std::optional<std::string>> name_pinyin;
    std::optional<db::EntryFlags> status;
    std::optional<std::optional<std::int64_t>> inode;
    std::optional<std::optional<std::int64_t>> mtime;
    std::optional<db::SyncMode> is_hidden;
};

// Metadata is bound as its JSON text, or NULL when the object has no key.
Value metadata_value(const db::Metadata& m);

// Status arithmetic of the writes, within the 13 defined bits where it says so.
std::int64_t subtract_status_bits(std::int64_t stored, std::int64_t given);
std::int64_t only_online_status(std::int64_t stored);
std::int64_t only_local_status(std::int64_t id, std::int64_t stored);

QResult<Statement> update_entry_name(std::int64_t id, const std::string& name,
                                     const std::optional<std::string>& name_pinyin, db::DateTime updated_at);
QResult<Statement> update_entry_description(std::int64_t id, const std::optional<std::string>& description,
                                            db::DateTime updated_at);
QResult<Statement> update_entry_link(std::int64_t id, const std::optional<std::string>& link, db::DateTime updated_at);
QResult<Statement> update_entry_rating(std::int64_t id, std::optional<std::int32_t> rating, db::DateTime updated_at);
QResult<Statement> update_entry_tags(std::int64_t id, const std::optional<std::string>& tags, db::DateTime updated_at);
// `merged` is the stored metadata with the given keys merged in.
QResult<Statement> add_entry_metadata(std::int64_t id, const db::Metadata& merged, std::int64_t stored_status,
                                      bool given_has_color_palette);
QResult<Statement> update_entry_metadata(std::int64_t id, const std::string& content_type,
                                         const db::Metadata& metadata, std::int64_t stored_status,
                                         bool has_color_palette);
QResult<Statement> update_entry_content(std::int64_t id, std::int64_t size, const std::string& content_type,
                                        const std::optional<std::string>& content_hash,
                                        const db::Metadata& metadata, db::DateTime updated_at, std::int64_t status,
                                        std::optional<std::int64_t> inode, std::optional<std::int64_t> mtime);
// `name` and `ranking` are the given ones or, when none was given, the stored ones.
QResult<Statement> move_entry(std::int64_t id, std::int64_t target_id, const std::string& name,
                              const std::optional<std::string>& name_pinyin, std::int64_t ranking,
                              db::DateTime updated_at);
QResult<Statement> move_entry_to_trash(std::int64_t id, std::int64_t target_id, const std::string& name,
                                       const std::optional<std::string>& name_pinyin,
                                       const std::optional<std::string>& source_path, db::DateTime updated_at);
QResult<Statement> restore_trash_entry(std::int64_t id, std::int64_t target_id, db::DateTime updated_at);
QResult<Statement> inc_entry_revision(std::int64_t id);
QResult<Statement> rewrite_entry_tags(std::int64_t id, const std::string& tags);

QResult<Statement> update_entry_inode(std::int64_t id, std::optional<std::int64_t> inode,
                                      std::optional<std::int64_t> mtime, std::int64_t stored_status,
                                      db::EntryKind kind);
QResult<Statement> add_entry_status(std::int64_t id, std::int64_t stored_status, std::int64_t given);
QResult<Statement> subtract_entry_status(std::int64_t id, std::int64_t stored_status, std::int64_t given);
QResult<Statement> set_entry_only_online_with_conn(std::int64_t id, std::int64_t stored_status);
QResult<Statement> set_entry_only_local_with_conn(std::int64_t id, std::int64_t stored_status);

// Fails with the no-changes error when the patch gives no field.
QResult<Statement> update_entry(std::int64_t id, const EntryPatch& patch);
QResult<Statement> create_entry_with_conn(const db::Entry& e);
// The text of `create_entry_with_conn(e)` alone (one per shape, kept per thread).
QResult<std::string_view> create_entry_text(const db::Entry& e);
QResult<Statement> delete_entry_with_conn(std::int64_t id);

}  // namespace vellora::core::query
