/*
 * Creates, renames, moves, deletes and orders tags and tag groups. A change writes its row through
 * fe::run_expect and then records a cloud event; when the write returns no row, no event is
 * recorded. A name clash refuses a new or renamed tag, while a tag moved between groups gets
 * another free name, as does a group unless its creator asks to keep the name. Group order lives
 * in int64 rankings with wide gaps, so sort_tag_groups can often place groups without touching the
 * others.
 */
#include "vellora_core/api/tags.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "base/utf8.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/util/name.h"

namespace vellora::core::api {

namespace fe = db::fe;
namespace rop = remote::op;

namespace {

// Usual distance between neighbouring rankings. A gap this wide can be halved 29 times before no
// whole step is left.
constexpr std::int64_t kStep = 1'000'000'000;
constexpr std::int64_t kTagsMax = std::numeric_limits<std::int64_t>::max();

std::string trim_unicode_space(std::string_view s) { return std::string(utf8::trim(s)); }

std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string opt_id(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "None"; }

ApiResult<std::optional<TagGroup>> fetch_group(Stores& ctx, std::int64_t id) {
    return fe::run_expect<fe::reply::MaybeTagGroup>(ctx.database(), fe::op::FetchTagGroup{fe::op::ById{id}});
}

// A group name the unique index on tag_groups.name accepts: the name itself
// when no other group holds it, else the next free numbered form.
ApiResult<std::string> free_group_name(Stores& ctx, const std::string& name, std::optional<std::int64_t> self) {
    VL_TRY_ASSIGN(std::optional<TagGroup> holder,
                  fe::run_expect<fe::reply::MaybeTagGroup>(ctx.database(), fe::op::FetchTagGroup{fe::op::GroupByName{name}}));
    // `self` is the group being renamed: its own row holding the name is no clash. A new group
    // passes nullopt, so any holder counts.
    if (!holder || (self && holder->id == *self)) return name;
    return fe::run_expect<fe::reply::Text>(ctx.database(), fe::op::UniqueTagGroupName{name});
}

// Clamps to the int64 range. A sum overflows only when both terms have the same sign, so the sign
// of b alone tells which end was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kTagsMax : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return (a > 0) == (b > 0) ? kTagsMax : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace

// Callers must store the returned, trimmed name. The newline test runs before the trim, so a name
// ending in a newline is refused, not shortened. The explicit length 2 keeps the NUL in the search
// set, where a plain literal would end at it.
ApiResult<std::string> tag::validate_name(const std::string& name) {
    // A NUL would end the name early for every text reader of the stored row.
    if (name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos)
        return err(Error::with_text(ErrorKind::InvalidName, "标签名不合法：" + name));
    std::string trimmed = trim_unicode_space(name);
    if (trimmed.empty()) return err(Error::with_text(ErrorKind::InvalidName, "标签名不为空"));
    return trimmed;
}

// Applies the same rules but drops the trimmed form, so a name with outer spaces passes and keeps
// them.
ApiResult<void> tag::check_cloud_name(const std::string& name) {
    auto checked = validate_name(name);
    if (!checked.ok()) return err(std::move(checked).error());
    return {};
}

ApiResult<std::optional<Tag>> find_tag_by_name(db::Database& db, std::optional<std::int64_t> group_id,
                                               const std::string& name) {
    return fe::run_expect<fe::reply::MaybeTag>(db, fe::op::FetchTag{fe::op::TagByName{group_id, name}});
}

// Pinyin and category must be computed before `name` is moved into the tag. create_tag works them
// out again if trimming changes the name.
ApiResult<Tag> create_tag_from_name(Stores& ctx, std::string name, std::optional<std::int64_t> group_id) {
    VL_TRY_ASSIGN(std::int64_t id, ctx.flake->next_id());
    Tag t;
    t.id = id;
    t.revision = 1;
    t.group_id = group_id;
    t.pinyin = db::tags::pinyin_form(name);
    t.category = db::tags::category_of(name);
    t.name = std::move(name);
    return create_tag(ctx, std::move(t), true);
}

ApiResult<Tag> create_tag(Stores& ctx, Tag tag, bool fresh_id) {
    log_info("create_tag", "API create tag", {{"id", tag.id}});
    VL_TRY_ASSIGN(std::string name, tag::validate_name(tag.name));
    if (name != tag.name) {
        // Pinyin and category follow the name that is stored, not the raw one.
        tag.pinyin = db::tags::pinyin_form(name);
        tag.category = db::tags::category_of(name);
        tag.name = std::move(name);
    }
    // The search uses the trimmed name, since that is what gets stored: "red" typed with a leading
    // space has to clash with an existing "red".
    VL_TRY_ASSIGN(std::optional<Tag> same, find_tag_by_name(ctx.database(), tag.group_id, tag.name));
    if (same) return err(Error::user("标签创建失败 当前标签组下已存在同名标签",
                                        "Tag creation failed: a tag of the same name already exists in this tag group"));
    VL_TRY_ASSIGN(Tag stored, fe::run_expect<fe::reply::Tag>(ctx.database(), fe::op::CreateTag{std::move(tag), fresh_id}));
    VL_TRY(record_remote_event(ctx, stored.revision,
                               rop::CreateTag{stored.id, stored.revision, stored.group_id, stored.name}));
    return stored;
}

ApiResult<std::optional<Tag>> delete_tag(Stores& ctx, std::int64_t id) {
    log_info("delete_tag", "API delete tag", {{"id", id}});
    VL_TRY_ASSIGN(std::optional<Tag> gone, fe::run_expect<fe::reply::MaybeTag>(ctx.database(), fe::op::DeleteTag{id}));
    if (gone) VL_TRY(record_remote_event(ctx, gone->revision, rop::DeleteTag{id}));
    return gone;
}

// Tags already in the target group are dropped first, so they cause no write and no event. A
// nullopt target takes tags out of their groups.
ApiResult<std::vector<Tag>> move_tags_to_group(Stores& ctx, std::vector<Tag> tags, std::optional<std::int64_t> group_id) {
    std::vector<Tag> moving;
    for (auto& t : tags)
        if (t.group_id != group_id) moving.push_back(std::move(t));
    if (moving.empty()) return std::vector<Tag>{};
    std::vector<std::int64_t> ids;
    // Tags of one name coming from several groups clash with each other too.
    std::set<std::string> chosen;
    for (auto& t : moving) {
        std::string candidate = t.name;
        std::string free;
        // Each round asks for a free name, then tests it against those picked earlier in this
        // batch, which are not written yet. If two tags "red" arrive from different groups, the
        // first takes "red"; the second, if offered "red" too, fails the insert and asks again
        // with what dedupe_name makes of it.
        while (true) {
            VL_TRY_ASSIGN(free, fe::run_expect<fe::reply::Text>(ctx.database(), fe::op::UniqueTagName{group_id, candidate}));
            if (chosen.insert(free).second) break;
            candidate = util::name::dedupe_name(free);
        }
        if (free != t.name) {
            t.pinyin = db::tags::pinyin_form(free);
            t.category = db::tags::category_of(free);
        }
        t.name = std::move(free);
        t.group_id = group_id;
        ids.push_back(t.id);
    }
    log_info("move_tags_to_group", "API move tags to group", {{"tag_ids", ids_text(ids)}, {"group_id", opt_id(group_id)}});
    VL_TRY_ASSIGN(std::vector<Tag> stored,
                  fe::run_expect<fe::reply::Tags>(ctx.database(), fe::op::MoveTagsToGroup{std::move(moving), group_id}));
    // One event covers the whole batch, recorded with revision 1 and not a tag's own. It lists the
    // tags as stored, with any changed names.
    if (!stored.empty()) {
        rop::MoveTagsToGroup op;
        for (const auto& t : stored) op.tags.push_back(remote::RemoteTag::from_tag(t));
        op.group_id = group_id;
        VL_TRY(record_remote_event(ctx, 1, op));
    }
    return stored;
}

// An empty result can mean that the tag does not exist or that the trimmed name equals the current
// one; neither case writes a row or an event.
ApiResult<std::optional<Tag>> update_tag_name(Stores& ctx, std::int64_t id, std::string name) {
    VL_TRY_ASSIGN(std::optional<Tag> current,
                  fe::run_expect<fe::reply::MaybeTag>(ctx.database(), fe::op::FetchTag{fe::op::ById{id}}));
    if (!current) return std::optional<Tag>{};
    VL_TRY_ASSIGN(std::string trimmed, tag::validate_name(name));
    if (trimmed == current->name) return std::optional<Tag>{};
    log_info("update_tag_name", "API update tag name", {{"id", id}, {"name", trimmed}});
    VL_TRY_ASSIGN(std::optional<Tag> same, find_tag_by_name(ctx.database(), current->group_id, trimmed));
    if (same) return err(Error::user("名称修改失败 当前标签组下已存在同名标签",
                                        "Rename failed: a tag of the same name already exists in this tag group"));
    VL_TRY_ASSIGN(std::optional<Tag> stored,
                  fe::run_expect<fe::reply::MaybeTag>(ctx.database(), fe::op::UpdateTag{id, std::move(trimmed)}));
    if (!stored) return stored;
    VL_TRY(record_remote_event(ctx, stored->revision, rop::UpdateTagName{id, stored->name}));
    return stored;
}

// With keep_name the trimmed name goes to the write as it is, even if another group holds it;
// otherwise a taken name is swapped for a free one.
ApiResult<TagGroup> create_tag_group(Stores& ctx, TagGroup group, bool fresh_id, bool keep_name) {
    log_info("create_tag_group", "API create tag group", {{"id", group.id}});
    VL_TRY_ASSIGN(std::string trimmed, tag::validate_name(group.name));
    std::string name = std::move(trimmed);
    if (!keep_name) {
        VL_TRY_ASSIGN(name, free_group_name(ctx, name, std::nullopt));
    }
    if (name != group.name) {
        group.pinyin = db::tags::pinyin_form(name);
        group.name = std::move(name);
    }
    VL_TRY_ASSIGN(TagGroup stored,
                  fe::run_expect<fe::reply::TagGroup>(ctx.database(), fe::op::CreateTagGroup{std::move(group), fresh_id}));
    VL_TRY(record_remote_event(ctx, stored.revision,
                               rop::CreateTagGroup{stored.id, stored.revision, stored.name, stored.color, stored.ranking}));
    return stored;
}

// A clash with another group gives a numbered form, so the stored name can differ from the one
// asked for; the event sends the stored one.
ApiResult<std::optional<TagGroup>> update_tag_group_name(Stores& ctx, std::int64_t id, std::string name) {
    VL_TRY_ASSIGN(std::optional<TagGroup> current, fetch_group(ctx, id));
    if (!current) return current;
    VL_TRY_ASSIGN(std::string trimmed, tag::validate_name(name));
    if (trimmed == current->name) return std::optional<TagGroup>{};
    log_info("update_tag_group_name", "API update tag group name", {{"id", id}, {"name", trimmed}});
    VL_TRY_ASSIGN(std::string free, free_group_name(ctx, trimmed, id));
    VL_TRY_ASSIGN(std::optional<TagGroup> stored, fe::run_expect<fe::reply::MaybeTagGroup>(
                                                      ctx.database(), fe::op::UpdateTagGroupName{id, std::move(free)}));
    if (!stored) return stored;
    VL_TRY(record_remote_event(ctx, stored->revision, rop::UpdateTagGroupName{id, stored->name}));
    return stored;
}

ApiResult<std::optional<TagGroup>> update_tag_group_color(Stores& ctx, std::int64_t id, std::optional<std::string> color) {
    log_info("update_tag_group_color", "API update tag group color", {{"id", id}, {"color", opt_text(color)}});
    VL_TRY_ASSIGN(std::optional<TagGroup> stored, fe::run_expect<fe::reply::MaybeTagGroup>(
                                                      ctx.database(), fe::op::UpdateTagGroupColor{id, std::move(color)}));
    if (!stored) return stored;
    VL_TRY(record_remote_event(ctx, stored->revision, rop::UpdateTagGroupColor{id, stored->color}));
    return stored;
}

// Also the renumbering step of sort_tag_groups, where each call means a write and an event of its
// own.
ApiResult<std::optional<TagGroup>> update_tag_group_ranking(Stores& ctx, std::int64_t id, std::int64_t ranking) {
    log_info("update_tag_group_ranking", "API update tag group ranking", {{"id", id}, {"ranking", ranking}});
    VL_TRY_ASSIGN(std::optional<TagGroup> stored, fe::run_expect<fe::reply::MaybeTagGroup>(
                                                      ctx.database(), fe::op::UpdateTagGroupRanking{id, ranking}));
    if (!stored) return stored;
    VL_TRY(record_remote_event(ctx, stored->revision, rop::UpdateTagGroupRanking{id, ranking}));
    return stored;
}

// Pending writes are committed before the load, so that tags just put into the group are found.
ApiResult<std::vector<Tag>> move_group_tags_out(Stores& ctx, std::int64_t group_id) {
    VL_TRY(commit_pending(ctx));
    VL_TRY_ASSIGN(std::vector<Tag> all, db::tags::load_all_tags(ctx.database()));
    std::vector<Tag> members;
    for (auto& t : all)
        if (t.group_id == group_id) members.push_back(std::move(t));
    return move_tags_to_group(ctx, std::move(members), std::nullopt);
}

// The members leave first, so the tags outlive the group; if that move fails, the group is not
// deleted.
ApiResult<std::optional<TagGroup>> delete_tag_group(Stores& ctx, std::int64_t id) {
    VL_TRY(move_group_tags_out(ctx, id));
    log_info("delete_tag_group", "API delete tag group", {{"id", id}});
    VL_TRY_ASSIGN(std::optional<TagGroup> gone,
                  fe::run_expect<fe::reply::MaybeTagGroup>(ctx.database(), fe::op::DeleteTagGroup{id}));
    if (gone) VL_TRY(record_remote_event(ctx, gone->revision, rop::DeleteTagGroup{id}));
    return gone;
}

// Works out rankings for `ids`, in the order given, and returns them as id and ranking pairs
// without writing them. Only the renumbering path writes, and only to the other groups.
ApiResult<std::vector<std::pair<std::int64_t, std::int64_t>>> sort_tag_groups(Stores& ctx,
                                                                              std::vector<std::int64_t> ids,
                                                                              std::optional<std::int64_t> target,
                                                                              bool before) {
    using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
    VL_TRY(commit_pending(ctx));
    VL_TRY_ASSIGN(std::vector<TagGroup> groups, db::tags::load_all_tag_groups(ctx.database()));
    if (ids.empty()) return Pairs{};
    std::unordered_set<std::int64_t> moving(ids.begin(), ids.end());
    // The code below takes the entries next to the target as its neighbours by ranking, so the
    // loaded order, kept here, has to be ascending.
    std::vector<TagGroup> rest;
    for (auto& g : groups)
        if (!moving.count(g.id)) rest.push_back(std::move(g));
    const auto n = static_cast<std::int64_t>(ids.size());

    // Stays empty when there is no target, when it is unknown or when it is itself being moved;
    // the ids then go to the end.
    std::optional<std::size_t> pos;
    if (target)
        for (std::size_t i = 0; i < rest.size(); ++i)
            if (rest[i].id == *target) pos = i;

    std::int64_t base = 0, step = kStep;
    if (!pos) {
        // With a last ranking of 3e9, two ids get 4e9 and 5e9; with no other groups they get 1e9
        // and 2e9.
        base = rest.empty() ? 0 : rest.back().ranking;
    } else {
        std::size_t i = *pos;
        std::optional<std::int64_t> lower;
        std::int64_t upper = 0;
        if (before) {
            upper = rest[i].ranking;
            if (i > 0) lower = rest[i - 1].ranking;
        } else {
            lower = rest[i].ranking;
            upper = i + 1 < rest.size() ? rest[i + 1].ranking : kTagsMax;
        }
        std::int64_t gap = 0;
        bool room = true;
        // For ordered neighbours an overflow means the span exceeds int64, so full steps fit. This
        // happens before a first group at 1e9, where the lower bound is taken as -kTagsMax.
        if (__builtin_sub_overflow(upper, lower.value_or(-kTagsMax), &gap)) {
            step = kStep;
        } else {
            // n ids split the gap into n + 1 parts. Between 1e9 and 2e9, three ids get a step of
            // 2.5e8 and land on 1.25e9, 1.5e9 and 1.75e9. Between 5 and 6, one id gets 1 / 2 = 0,
            // so there is no room.
            step = std::min(gap / (n + 1), kStep);
            room = step > 0;
        }
        if (room) {
            // With no lower neighbour the ids are counted down from `upper`: for two ids before
            // 1e9 the base is 1e9 - 3e9 = -2e9, giving -1e9 and 0.
            base = (!lower || *lower > upper) ? upper - saturating_mul(n + 1, step) : *lower;
        } else {
            // No room between the neighbours: renumber the others from 0, leaving
            // n free steps next to the target.
            std::int64_t r = 0;
            // Take A, B, C with target B and two ids. Before B: A gets 0, B 3e9, C 4e9 and base is
            // 0, leaving 1e9 and 2e9 for the ids. After B: A gets 0, B 1e9, C 4e9 and base is 1e9,
            // leaving 2e9 and 3e9.
            for (const auto& g : rest) {
                if (g.id == *target) {
                    if (before) {
                        VL_TRY(update_tag_group_ranking(ctx, g.id, r + n * kStep));
                        base = r - kStep;
                    } else {
                        VL_TRY(update_tag_group_ranking(ctx, g.id, r));
                        base = r;
                    }
                    r += (n + 1) * kStep;
                } else {
                    VL_TRY(update_tag_group_ranking(ctx, g.id, r));
                    r += kStep;
                }
            }
            // The step found above was zero or negative, so it is reset for the result loop.
            step = kStep;
        }
    }
    Pairs out;
    // k starts at 1 because `base` lies one step before the first free place. Near the int64
    // limits the results clamp instead of overflowing.
    for (std::int64_t k = 1; k <= n; ++k) out.emplace_back(ids[static_cast<std::size_t>(k - 1)], saturating_add(base, saturating_mul(k, step)));
    return out;
}

}  // namespace vellora::core::api
