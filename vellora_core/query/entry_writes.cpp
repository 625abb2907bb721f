#include "vellora_core/query/entry_writes.h"

#include <unordered_map>

#include "vellora_core/query/columns.h"

namespace vellora::core::query {

namespace E = entries;

namespace {
using Flags = db::EntryFlags;

Condition by_id(std::int64_t id) { return Condition().add(filter::eq(E::id, id)); }

template <class T>
Value opt(const std::optional<T>& v) {
    if (!v) return std::monostate{};
    return Value(*v);
}

Value opt32(const std::optional<std::int32_t>& v) {
    if (!v) return std::monostate{};
    return Value(std::int64_t{*v});
}

Value time_value(db::DateTime t) { return Value(DateTime(t)); }

// Optional-of-optional: absent = not written; inner none = NULL.
template <class T>
std::optional<Value> given(const std::optional<std::optional<T>>& v) {
    if (!v) return std::nullopt;
    if (!*v) return Value(std::monostate{});
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return Value(std::int64_t{**v});
    } else {
        return Value(**v);
    }
}

template <class T, class F>
std::optional<Value> given_map(const std::optional<T>& v, F f) {
    if (!v) return std::nullopt;
    return f(*v);
}
}  // namespace

Value metadata_value(const db::Metadata& m) {
    if (m.is_empty()) return std::monostate{};
    return m.json;
}

std::int64_t subtract_status_bits(std::int64_t stored, std::int64_t given) { return stored & ~given & Flags::ALL; }
std::int64_t only_online_status(std::int64_t stored) {
    return stored & Flags::ALL & ~(Flags::LOCAL_BLOB | Flags::LOCAL_BLOB_FAIL);
}
std::int64_t only_local_status(std::int64_t id, std::int64_t stored) {
    std::int64_t s = stored & Flags::ALL & ~(Flags::REMOTE_BLOB | Flags::REMOTE_BLOB_FAIL);
    if (db::model::is_regular_id(id)) s &= ~Flags::REMOTE;
    return s;
}

QResult<Statement> update_entry_name(std::int64_t id, const std::string& name,
                                     const std::optional<std::string>& name_pinyin, db::DateTime updated_at) {
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::name, name),
                   Assign::set(E::name_pinyin, opt(name_pinyin)), Assign::set(E::updated_at, time_value(updated_at))},
                  by_id(id));
}

QResult<Statement> update_entry_description(std::int64_t id, const std::optional<std::string>& description,
                                            db::DateTime updated_at) {
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::description, opt(description)),
                   Assign::set(E::updated_at, time_value(updated_at))},
                  by_id(id));
}

QResult<Statement> update_entry_link(std::int64_t id, const std::optional<std::string>& link, db::DateTime updated_at) {
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::link, opt(link)),
                   Assign::set(E::updated_at, time_value(updated_at))},
                  by_id(id));
}

QResult<Statement> update_entry_rating(std::int64_t id, std::optional<std::int32_t> rating, db::DateTime updated_at) {
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::rating, opt32(rating)),
                   Assign::set(E::updated_at, time_value(updated_at))},
                  by_id(id));
}

QResult<Statement> update_entry_tags(std::int64_t id, const std::optional<std::string>& tags, db::DateTime updated_at) {
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::tags, opt(tags)),
                   Assign::set(E::updated_at, time_value(updated_at))},
                  by_id(id));
}

QResult<Statement> add_entry_metadata(std::int64_t id, const db::Metadata& merged, std::int64_t stored_status,
                                      bool given_has_color_palette) {
    const std::int64_t status = given_has_color_palette ? (stored_status | Flags::COLOR_PALETTE) : stored_status;
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::metadata, metadata_value(merged)),
                   Assign::set(E::status, status)},
                  by_id(id));
}

QResult<Statement> update_entry_metadata(std::int64_t id, const std::string& content_type,
                                         const db::Metadata& metadata, std::int64_t stored_status,
                                         bool has_color_palette) {
    const std::int64_t status = has_color_palette ? (stored_status | Flags::COLOR_PALETTE) : stored_status;
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::content_type, content_type),
                   Assign::set(E::metadata, metadata_value(metadata)), Assign::set(E::status, status)},
                  by_id(id));
}

QResult<Statement> update_entry_content(std::int64_t id, std::int64_t size, const std::string& content_type,
                                        const std::optional<std::string>& content_hash,
                                        const db::Metadata& metadata, db::DateTime updated_at, std::int64_t status,
                                        std::optional<std::int64_t> inode, std::optional<std::int64_t> mtime) {
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::size, size),
                   Assign::set(E::content_type, content_type), Assign::set(E::content_hash, opt(content_hash)),
                   Assign::set(E::metadata, metadata_value(metadata)), Assign::set(E::updated_at, time_value(updated_at)),
                   Assign::set(E::status, status), Assign::set(E::inode, opt(inode)),
                   Assign::set(E::mtime, opt(mtime))},
                  by_id(id));
}

QResult<Statement> move_entry(std::int64_t id, std::int64_t target_id, const std::string& name,
                              const std::optional<std::string>& name_pinyin, std::int64_t ranking,
                              db::DateTime updated_at) {
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::parent_id, target_id), Assign::set(E::name, name),
                   Assign::set(E::name_pinyin, opt(name_pinyin)), Assign::set(E::ranking, ranking),
                   Assign::set(E::updated_at, time_value(updated_at)), Assign::set_null(E::source_path)},
                  by_id(id));
}

QResult<Statement> move_entry_to_trash(std::int64_t id, std::int64_t target_id, const std::string& name,
                                       const std::optional<std::string>& name_pinyin,
                                       const std::optional<std::string>& source_path, db::DateTime updated_at) {
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::parent_id, target_id), Assign::set(E::name, name),
                   Assign::set(E::name_pinyin, opt(name_pinyin)), Assign::set(E::source_path, opt(source_path)),
                   Assign::set(E::updated_at, time_value(updated_at))},
                  by_id(id));
}

QResult<Statement> restore_trash_entry(std::int64_t id, std::int64_t target_id, db::DateTime updated_at) {
    return update(E::table,
                  {Assign::increment(E::revision), Assign::set(E::parent_id, target_id),
                   Assign::set_null(E::source_path), Assign::set(E::updated_at, time_value(updated_at))},
                  by_id(id));
}

QResult<Statement> inc_entry_revision(std::int64_t id) {
    return update(E::table, {Assign::increment(E::revision)}, by_id(id));
}

QResult<Statement> rewrite_entry_tags(std::int64_t id, const std::string& tags) {
    return update(E::table, {Assign::increment(E::revision), Assign::set(E::tags, tags)}, by_id(id));
}

QResult<Statement> update_entry_inode(std::int64_t id, std::optional<std::int64_t> inode,
                                      std::optional<std::int64_t> mtime, std::int64_t stored_status,
                                      db::EntryKind kind) {
    const std::int64_t status = kind == db::EntryKind::File ? (stored_status | Flags::LOCAL_BLOB) : stored_status;
    return update(E::table,
                  {Assign::set(E::inode, opt(inode)), Assign::set(E::mtime, opt(mtime)), Assign::set(E::status, status)},
                  by_id(id));
}

QResult<Statement> add_entry_status(std::int64_t id, std::int64_t stored_status, std::int64_t given) {
    return update(E::table, {Assign::set(E::status, stored_status | given)}, by_id(id));
}

QResult<Statement> subtract_entry_status(std::int64_t id, std::int64_t stored_status, std::int64_t given) {
    return update(E::table, {Assign::set(E::status, subtract_status_bits(stored_status, given))}, by_id(id));
}

QResult<Statement> set_entry_only_online_with_conn(std::int64_t id, std::int64_t stored_status) {
    return update(E::table,
                  {Assign::set(E::is_hidden, std::int64_t{1}), Assign::set_null(E::inode), Assign::set_null(E::mtime),
                   Assign::set(E::status, only_online_status(stored_status))},
                  by_id(id));
}

QResult<Statement> set_entry_only_local_with_conn(std::int64_t id, std::int64_t stored_status) {
    return update(E::table,
                  {Assign::set(E::is_hidden, std::int64_t{2}),
                   Assign::set(E::status, only_local_status(id, stored_status))},
                  by_id(id));
}

QResult<Statement> update_entry(std::int64_t id, const EntryPatch& p) {
    const auto i64 = [](std::int64_t v) { return Value(v); };
    std::vector<Assign> sets{
        Assign::set_opt(E::revision, given_map(p.revision, [](std::int32_t v) { return Value(std::int64_t{v}); })),
        Assign::set_opt(E::parent_id, given_map(p.parent_id, i64)),
        Assign::set_opt(E::name, given_map(p.name, [](const std::string& v) { return Value(v); })),
        Assign::set_opt(E::kind, given_map(p.kind, [](db::EntryKind k) { return Value(std::int64_t{static_cast<int>(k)}); })),
        Assign::set_opt(E::description, given(p.description)),
        Assign::set_opt(E::link, given(p.link)),
        Assign::set_opt(E::tags, given(p.tags)),
        Assign::set_opt(E::rating, given(p.rating)),
        Assign::set_opt(E::size, given_map(p.size, i64)),
        Assign::set_opt(E::content_type, given_map(p.content_type, [](const std::string& v) { return Value(v); })),
        Assign::set_opt(E::content_hash, given(p.content_hash)),
        Assign::set_opt(E::metadata, given_map(p.metadata, [](const db::Metadata& m) { return metadata_value(m); })),
        Assign::set_opt(E::ranking, given_map(p.ranking, i64)),
        Assign::set_opt(E::updated_at, given_map(p.updated_at, [](db::DateTime t) { return time_value(t); })),
        Assign::set_opt(E::source_path, given(p.source_path)),
        Assign::set_opt(E::name_pinyin, given(p.name_pinyin)),
        Assign::set_opt(E::status, given_map(p.status, [](db::EntryFlags f) { return Value(f.bits); })),
        Assign::set_opt(E::inode, given(p.inode)),
        Assign::set_opt(E::mtime, given(p.mtime)),
        Assign::set_opt(E::is_hidden,
                        given_map(p.is_hidden, [](db::SyncMode m) { return Value(std::int64_t{static_cast<int>(m)}); })),
    };
    return update(E::table, sets, by_id(id));
}

QResult<Statement> create_entry_with_conn(const db::Entry& e) {
    // The nine optional columns are left out when absent; the rest never take
    // defaults. The text depends only on which optional columns are present
    // (the shape), so each thread builds it once per shape; the binds follow
    // the same column order.
    const auto opt_text = [](const std::optional<std::string>& v) -> std::optional<Value> {
        if (!v) return std::nullopt;
        return Value(*v);
    };
    const auto opt_int = [](const auto& v) -> std::optional<Value> {
        if (!v) return std::nullopt;
        return Value(std::int64_t{*v});
    };
    const std::pair<const Column*, std::optional<Value>> cols[] = {
        {&E::id, Value(e.id)},
        {&E::revision, Value(std::int64_t{e.revision})},
        {&E::parent_id, Value(e.parent_id)},
        {&E::name, Value(e.name)},
        {&E::kind, Value(std::int64_t{static_cast<int>(e.kind)})},
        {&E::description, opt_text(e.description)},
        {&E::link, opt_text(e.link)},
        {&E::tags, opt_text(e.tags)},
        {&E::rating, opt_int(e.rating)},
        {&E::size, Value(e.size)},
        {&E::content_type, Value(e.content_type)},
        {&E::content_hash, opt_text(e.content_hash)},
        {&E::metadata, metadata_value(e.metadata)},
        {&E::ranking, Value(e.ranking)},
        {&E::created_at, time_value(e.created_at)},
        {&E::updated_at, time_value(e.updated_at)},
        {&E::source_path, opt_text(e.source_path)},
        {&E::name_pinyin, opt_text(e.name_pinyin)},
        {&E::status, Value(e.status.bits)},
        {&E::inode, opt_int(e.inode)},
        {&E::mtime, opt_int(e.mtime)},
        {&E::is_hidden, Value(std::int64_t{static_cast<int>(e.is_hidden)})},
        {&E::is_deleted, Value(std::int64_t{e.is_deleted ? 1 : 0})},
    };
    std::uint32_t shape = 0;
    for (std::size_t i = 0; i < std::size(cols); ++i)
        if (cols[i].second) shape |= 1u << i;
    thread_local std::unordered_map<std::uint32_t, std::string> texts;
    Statement st;
    auto known = texts.find(shape);
    if (known == texts.end()) {
        std::vector<Assign> values;
        for (const auto& [col, v] : cols) values.push_back(Assign::set_opt(*col, v));
        auto built = insert(E::table, values);
        if (!built.ok()) return built;
        known = texts.emplace(shape, built->text).first;
    }
    st.text = known->second;
    st.binds.reserve(std::size(cols));
    for (const auto& [col, v] : cols)
        if (v) st.binds.push_back(col->bind(*v));
    return st;
}

QResult<std::string_view> create_entry_text(const db::Entry& e) {
    // Keyed by which of the nine optional columns are present, the only part
    // of the text that varies.
    const std::uint32_t shape = (e.description ? 1u : 0u) | (e.link ? 2u : 0u) | (e.tags ? 4u : 0u) |
                                (e.rating ? 8u : 0u) | (e.content_hash ? 16u : 0u) | (e.source_path ? 32u : 0u) |
                                (e.name_pinyin ? 64u : 0u) | (e.inode ? 128u : 0u) | (e.mtime ? 256u : 0u);
    thread_local std::unordered_map<std::uint32_t, std::string> texts;
    auto known = texts.find(shape);
    if (known == texts.end()) {
        auto built = create_entry_with_conn(e);
        if (!built.ok()) return err(std::move(built).error());
        known = texts.emplace(shape, std::move(built->text)).first;
    }
    return std::string_view(known->second);
}

QResult<Statement> delete_entry_with_conn(std::int64_t id) { return delete_from(E::table, by_id(id)); }

}  // namespace vellora::core::query
