// The tag and tag-group facade of an open library: reads by id or name through
// the writer, the database's tag reads, and the tag operations.
#include <limits>

#include "base/utf8.h"

#include "vellora_core/api/tags.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/library/library_impl.h"

namespace vellora::core::library {

namespace fe = db::fe;

Result<void, Error> commit_for_read(Stores& ctx);

Result<std::optional<db::Tag>, Error> Library::fetch_tag(std::int64_t id) const {
    return fe::run_expect<fe::reply::MaybeTag>(state_->context->database(), fe::op::FetchTag{fe::op::ById{id}});
}

// Tag and group names are stored trimmed of white space: a look-up asks for
// the name as its creation would store it, or " red " misses "red" and its
// creation then fails on the taken name.
Result<std::vector<db::Tag>, Error> Library::find_tags_by_name(const std::string& name) const {
    VL_TRY(commit_for_read(*state_->context));
    return db::tags::find_tags_by_name(state_->context->database(), std::string(utf8::trim(name)));
}

Result<std::vector<db::Tag>, Error> Library::load_all_tags() const {
    VL_TRY(commit_for_read(*state_->context));
    return db::tags::load_all_tags(state_->context->database());
}

Result<std::vector<std::int64_t>, Error> Library::entries_with_tag(std::int64_t tag_id) const {
    VL_TRY(commit_for_read(*state_->context));
    return db::tags::entry_ids_with_tag(state_->context->database(), tag_id);
}

Result<std::optional<db::TagGroup>, Error> Library::fetch_tag_group(std::int64_t id) const {
    return fe::run_expect<fe::reply::MaybeTagGroup>(state_->context->database(), fe::op::FetchTagGroup{fe::op::ById{id}});
}

Result<std::optional<db::TagGroup>, Error> Library::find_tag_group(const std::string& name) const {
    return fe::run_expect<fe::reply::MaybeTagGroup>(state_->context->database(),
                                                    fe::op::FetchTagGroup{fe::op::GroupByName{std::string(utf8::trim(name))}});
}

Result<std::vector<db::TagGroup>, Error> Library::load_all_tag_groups() const {
    VL_TRY(commit_for_read(*state_->context));
    return db::tags::load_all_tag_groups(state_->context->database());
}

Result<db::Tag, Error> Library::create_tag(std::string name, std::optional<std::int64_t> group_id) const {
    return api::create_tag_from_name(*state_->context, std::move(name), group_id);
}

Result<std::optional<db::Tag>, Error> Library::delete_tag(std::int64_t id) const {
    return api::delete_tag(*state_->context, id);
}

Result<std::optional<db::Tag>, Error> Library::update_tag_name(std::int64_t id, std::string name) const {
    return api::update_tag_name(*state_->context, id, std::move(name));
}

Result<std::vector<db::Tag>, Error> Library::move_tags_to_group(const std::vector<std::int64_t>& tag_ids,
                                                                std::optional<std::int64_t> group_id) const {
    VL_TRY(commit_for_read(*state_->context));
    VL_TRY_ASSIGN(std::vector<db::Tag> tags, db::tags::load_tags_by_ids(state_->context->database(), tag_ids));
    return api::move_tags_to_group(*state_->context, std::move(tags), group_id);
}

Result<db::TagGroup, Error> Library::create_tag_group(std::string name, std::optional<std::string> color) const {
    VL_TRY_ASSIGN(std::int64_t id, state_->context->flake->next_id());
    db::TagGroup g;
    g.id = id;
    g.revision = 1;
    g.pinyin = db::tags::pinyin_form(name);
    g.name = std::move(name);
    g.color = std::move(color);
    // The writer places a group with this ranking after the last one.
    g.ranking = std::numeric_limits<std::int64_t>::min();
    // A user's create is of this name or of none: the look-up before it
    // answers a name taken, the unique index one taken since.
    return api::create_tag_group(*state_->context, std::move(g), true, true);
}

Result<std::optional<db::TagGroup>, Error> Library::delete_tag_group(std::int64_t id) const {
    return api::delete_tag_group(*state_->context, id);
}

Result<std::optional<db::TagGroup>, Error> Library::update_tag_group_name(std::int64_t id, std::string name) const {
    return api::update_tag_group_name(*state_->context, id, std::move(name));
}

Result<std::optional<db::TagGroup>, Error> Library::update_tag_group_color(std::int64_t id,
                                                                           std::optional<std::string> color) const {
    return api::update_tag_group_color(*state_->context, id, std::move(color));
}

Result<std::optional<db::TagGroup>, Error> Library::update_tag_group_ranking(std::int64_t id,
                                                                             std::int64_t ranking) const {
    return api::update_tag_group_ranking(*state_->context, id, ranking);
}

Result<Rankings, Error> Library::sort_tag_groups(std::vector<std::int64_t> ids, std::optional<std::int64_t> anchor,
                                                 bool before) const {
    return api::sort_tag_groups(*state_->context, std::move(ids), anchor, before);
}

}  // namespace vellora::core::library
