/*
 * Applies one operation pulled from the cloud to the local library. apply_operation skips
 * operations on reserved entries, then visits the variant with an Applier, which has one overload
 * per kind. Most entry kinds go through with_entry, which reads the local entry, reports a missing
 * one and logs a stale revision before the write. Failures travel as Error values: to_error writes
 * a RevisionError into the debug text and revision_error_of parses it back, so the two must change
 * together. hash_tree_needed is the one result an overload leaves behind, and it reaches the
 * caller through Applied.
 */
#include "vellora_core/syncer/apply/apply.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "vellora_core/api/tags.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/entry_state/remote_conversions.h"
#include "vellora_core/syncer/apply/operation/local_steps.h"
#include "vellora_core/syncer/apply/operation/create_entry.h"
#include "vellora_core/syncer/apply/operation/delete_entry.h"
#include "vellora_core/syncer/apply/operation/entry_attrs.h"
#include "vellora_core/syncer/apply/operation/move_entry.h"
#include "vellora_core/syncer/apply/operation/trash.h"
#include "vellora_core/syncer/apply/operation/update_entry_name.h"
#include "vellora_core/util/pinyin.h"

namespace vellora::core::syncer::remote::event::pull {

namespace {

constexpr std::string_view kPullTarget = "vellora_core::syncer::remote::event::pull";
using MaybeEntry = std::optional<db::Entry>;

Error local_not_exists(std::int64_t id) { return to_error({RevisionError::Kind::LocalNotExists, id, 0, 0}); }

// The entry id an entry kind names; none for the tag, group and folder kinds.
std::optional<std::int64_t> entry_id_of(const Operation& op) {
    // A new entry kind has to be added to this list by hand. Without it the last branch still
    // compiles and gives no id, and apply_operation would then let the operation through without
    // asking whether the entry is reserved.
    return std::visit(
        [](const auto& o) -> std::optional<std::int64_t> {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::CreateEntry>) {
                return o.entry.id;
            } else if constexpr (std::is_same_v<T, op::DeleteEntry> || std::is_same_v<T, op::MoveEntry> ||
                                 std::is_same_v<T, op::UpdateEntryName> || std::is_same_v<T, op::UpdateEntryDescription> ||
                                 std::is_same_v<T, op::UpdateEntryLink> || std::is_same_v<T, op::UpdateEntryRating> ||
                                 std::is_same_v<T, op::AddEntryTags> || std::is_same_v<T, op::RemoveEntryTags> ||
                                 std::is_same_v<T, op::UpdateEntryTags> || std::is_same_v<T, op::AddEntryMetadata> ||
                                 std::is_same_v<T, op::UpdateEntryContent> || std::is_same_v<T, op::UpdateMediaMetadata> ||
                                 std::is_same_v<T, op::MoveEntryToTrash> || std::is_same_v<T, op::RestoreTrashEntry> ||
                                 std::is_same_v<T, op::UpdateEntryMetadata>) {
                return o.id;
            } else {
                return std::nullopt;
            }
        },
        static_cast<const OperationVariant&>(op));
}

// One attribute write of the store, with the cache refresh of a folder.
Result<void, Error> refreshed(Stores& ctx, Result<MaybeEntry, Error> written) {
    if (!written.ok()) return err(std::move(written).error());
    // Only folder rows go to the cache. An empty result skips the refresh and still counts as
    // success.
    if (*written && (*written)->kind == db::EntryKind::Folder) ctx.cache().update_entry(**written);
    return {};
}

// Turns a Result of any type into one without a value, so that overloads whose callees return
// different rows share one return type. The error passes on unchanged.
template <class R>
Result<void, Error> dropped(R r) {
    if (!r.ok()) return err(std::move(r).error());
    return {};
}

// Visitor for a single operation, built anew by each apply_operation call. The revision is the one
// the operation arrived with, to be compared with the entry's own. An operation kind without an
// overload here does not compile.
struct Applier {
    Context& ctx;
    std::int32_t revision;
    bool hash_tree_needed = false;

    // Reads the entry; `missing` logs and gives the result for a missing one.
    Result<MaybeEntry, Error> read(std::int64_t id) { return operation::fetch_entry(ctx, id); }
    Result<void, Error> missing(std::int64_t id, log::Level level, std::string_view message) {
        log::emit(kPullTarget, level, message, {{"id", id}});
        return err(local_not_exists(id));
    }

    // The shared path of the entry overloads. The entry is read first, so apply gets the row as it
    // stands now and may take it by move. A missing entry ends the operation with LocalNotExists
    // and apply is not called; a stale revision is logged and apply still runs.
    template <class F>
    Result<void, Error> with_entry(std::int64_t id, std::string_view missing_message, F&& apply) {
        VL_TRY_ASSIGN(MaybeEntry e, read(id));
        if (!e) return missing(id, log::Level::error, missing_message);
        VL_TRY(check_revision(id, e->revision, revision));
        return apply(std::move(*e));
    }

    Result<void, Error> operator()(op::CreateEntry o) {
        return dropped(operation::create_entry::apply(ctx, std::move(o.entry)));
    }
    Result<void, Error> operator()(const op::DeleteEntry& o) {
        VL_TRY_ASSIGN(MaybeEntry e, read(o.id));
        if (!e) {
            log::warn(kPullTarget, "Pull delete entry failed, local not exist", {{"id", o.id}});
            // An entry already gone is what the operation wanted, so this is a success and not
            // LocalNotExists. The local and remote sides had differed all the same, and the flag
            // lets the caller know that the hash tree is needed.
            hash_tree_needed = true;
            return {};
        }
        VL_TRY(check_revision(o.id, e->revision, revision));
        return dropped(operation::delete_entry::apply(ctx, std::move(*e)));
    }
    Result<void, Error> operator()(op::MoveEntry o) {
        return with_entry(o.id, "Pull move entry failed, local not exist", [&](db::Entry e) {
            return dropped(operation::move_entry::apply(ctx, std::move(e), o.to_parent_id, o.name, o.ranking, o.updated_at));
        });
    }
    Result<void, Error> operator()(op::UpdateEntryName o) {
        return with_entry(o.id, "Pull update entry name failed, local not exist", [&](db::Entry e) {
            return dropped(operation::update_entry_name::apply(ctx, std::move(e), o.name, o.updated_at));
        });
    }
    // The write goes by id, so the entry is read only for the checks in with_entry. refreshed()
    // then puts the written row into the cache if it is a folder; the link and rating overloads
    // work alike.
    Result<void, Error> operator()(op::UpdateEntryDescription o) {
        return with_entry(o.id, "Pull update entry description failed, local not exist", [&](db::Entry) {
            return refreshed(ctx, db::fe::fe_inner::update_entry_description(ctx.database(), o.id, o.description, o.updated_at));
        });
    }
    Result<void, Error> operator()(op::UpdateEntryLink o) {
        return with_entry(o.id, "Pull update entry link failed, local not exist", [&](db::Entry) {
            return refreshed(ctx, db::fe::fe_inner::update_entry_link(ctx.database(), o.id, o.link, o.updated_at));
        });
    }
    Result<void, Error> operator()(op::UpdateEntryRating o) {
        return with_entry(o.id, "Update entry rating failed, local not exist", [&](db::Entry) {
            return refreshed(ctx, db::fe::fe_inner::update_entry_rating(ctx.database(), o.id, o.rating, o.updated_at));
        });
    }
    Result<void, Error> operator()(op::AddEntryTags o) {
        return with_entry(o.id, "Pull update entry tags failed, local not exist", [&](db::Entry e) {
            return dropped(operation::update_entry_tags::apply_add(ctx, std::move(e), o.tag_ids, o.updated_at));
        });
    }
    Result<void, Error> operator()(op::RemoveEntryTags o) {
        return with_entry(o.id, "Pull remove entry tags failed, local not exist", [&](db::Entry e) {
            // The apply step takes the complete set of tags, so the ones that remain are worked
            // out here: {4, 7, 9} less {7, 8} writes {4, 9}. An id the entry does not carry
            // changes nothing.
            std::vector<std::int64_t> ids = operation::update_entry_tags::ids_of(e.tags);
            ids.erase(std::remove_if(ids.begin(), ids.end(),
                                     [&](std::int64_t id) {
                                         return std::find(o.tag_ids.begin(), o.tag_ids.end(), id) != o.tag_ids.end();
                                     }),
                      ids.end());
            return dropped(operation::update_entry_tags::apply(ctx, std::move(e), ids, o.updated_at));
        });
    }
    Result<void, Error> operator()(op::UpdateEntryTags o) {
        return with_entry(o.id, "Pull update entry tags failed, local not exist", [&](db::Entry e) {
            return dropped(operation::update_entry_tags::apply(ctx, std::move(e), o.tag_ids, o.updated_at));
        });
    }
    Result<void, Error> operator()(op::AddEntryMetadata o) {
        return with_entry(o.id, "Pull add entry metadata failed, local not exist", [&](db::Entry e) {
            return dropped(core::pull::merge_remote_metadata(ctx, e, std::move(o.metadata)));
        });
    }
    Result<void, Error> operator()(op::UpdateEntryMetadata o) {
        return with_entry(o.id, "Pull update entry metadata failed, local not exist", [&](db::Entry e) {
            return dropped(core::pull::replace_remote_metadata(ctx, e, std::move(o.content_type), std::move(o.metadata)));
        });
    }
    Result<void, Error> operator()(op::UpdateEntryContent o) {
        VL_TRY_ASSIGN(MaybeEntry e, read(o.id));
        if (!e) return missing(o.id, log::Level::error, "Pull update entry content failed, local not exist");
        // The one overload that refuses a stale revision. With a local revision of 5, an operation
        // at 5 or below is an error and one at 6 goes through. with_entry would log and carry on,
        // so it cannot be used here.
        if (e->revision >= revision) {
            log::error(kPullTarget, "Invalid revision",
                       {{"id", o.id}, {"local_revision", e->revision}, {"remote_revision", revision}});
            return err(to_error({RevisionError::Kind::InvalidRevision, o.id, e->revision, revision}));
        }
        return dropped(operation::update_entry_content::apply(ctx, std::move(*e), o.size, std::move(o.content_type),
                                                              std::move(o.content_hash), std::move(o.metadata),
                                                              o.updated_at));
    }
    Result<void, Error> operator()(op::UpdateMediaMetadata o) {
        VL_TRY_ASSIGN(MaybeEntry e, read(o.id));
        if (!e) return missing(o.id, log::Level::error, "Pull update media metadata failed, local not exist");
        // No revision is compared in this overload, so the media metadata is written even when the
        // operation is older than the entry.
        return dropped(db::fe::fe_inner::update_media_metadata(ctx.database(), o.id, std::move(o.metadata)));
    }
    Result<void, Error> operator()(op::MoveEntryToTrash o) {
        return with_entry(o.id, "Pull move entry to trash failed, local not exist", [&](db::Entry e) {
            return dropped(operation::move_entry_to_trash::apply(ctx, std::move(e), o.to_parent_id, o.to_name,
                                                                 o.source_path, o.updated_at));
        });
    }
    Result<void, Error> operator()(op::RestoreTrashEntry o) {
        return with_entry(o.id, "Pull restore trash entry failed, local not exist", [&](db::Entry e) {
            return dropped(operation::restore_trash_entry::apply(ctx, ctx, std::move(e), o.to_parent_id, o.updated_at));
        });
    }
    // A tag or group name that a local create or rename would refuse (a NUL, a
    // line feed, nothing but white space) is not stored from the cloud either:
    // the event is skipped as one that cannot apply here.
    Result<void, Error> operator()(op::CreateTag o) {
        VL_TRY(api::tag::check_cloud_name(o.name));
        const RemoteTag tag{o.id, o.revision, std::move(o.name), o.group_id};
        return dropped(db::tags::create_tag(ctx.database(), tag.to_tag()));
    }
    Result<void, Error> operator()(const op::DeleteTag& o) {
        return dropped(db::fe::run_expect<db::fe::reply::MaybeTag>(ctx.database(), db::fe::op::DeleteTag{o.id}));
    }
    Result<void, Error> operator()(op::UpdateTagName o) {
        VL_TRY(api::tag::check_cloud_name(o.name));
        return dropped(db::fe::run_expect<db::fe::reply::MaybeTag>(ctx.database(), db::fe::op::UpdateTag{o.id, o.name}));
    }
    Result<void, Error> operator()(const op::MoveTagsToGroup& o) {
        // All names are checked before the move starts, so a single refused name stops the whole
        // operation with no tag changed.
        for (const auto& t : o.tags) VL_TRY(api::tag::check_cloud_name(t.name));
        return operation::move_tags_to_group::apply(ctx, o.tags, o.group_id);
    }
    Result<void, Error> operator()(op::CreateTagGroup o) {
        VL_TRY(api::tag::check_cloud_name(o.name));
        db::TagGroup g;
        g.id = o.id;
        g.revision = o.revision;
        g.name = o.name;
        // The pinyin form is not taken from the operation but derived here from the name it
        // belongs to.
        g.pinyin = db::tags::pinyin_form(o.name);
        g.color = o.color;
        g.ranking = o.ranking;
        return dropped(db::fe::run_expect<db::fe::reply::TagGroup>(ctx.database(), db::fe::op::CreateTagGroup{std::move(g)}));
    }
    Result<void, Error> operator()(const op::DeleteTagGroup& o) {
        // A tag put into the group here while another device deleted it was
        // not among the tags that device moved out first: it leaves the group
        // here as well (a free name among the ungrouped, sent to the cloud)
        // instead of staying in a group that is no more.
        if (auto moved = api::move_group_tags_out(ctx, o.id); !moved.ok())
            log::warn(kPullTarget, "Pull move tags out of a deleted tag group failed",
                      {{"id", o.id}, {"error", moved.error().log_text()}});
        // Runs even when the move above failed, since that failure is only logged.
        return dropped(db::fe::run_expect<db::fe::reply::MaybeTagGroup>(ctx.database(), db::fe::op::DeleteTagGroup{o.id}));
    }
    Result<void, Error> operator()(op::UpdateTagGroupName o) {
        VL_TRY(api::tag::check_cloud_name(o.name));
        return dropped(db::fe::run_expect<db::fe::reply::MaybeTagGroup>(ctx.database(),
                                                                        db::fe::op::UpdateTagGroupName{o.id, o.name}));
    }
    Result<void, Error> operator()(op::UpdateTagGroupColor o) {
        return dropped(db::fe::run_expect<db::fe::reply::MaybeTagGroup>(ctx.database(),
                                                                        db::fe::op::UpdateTagGroupColor{o.id, o.color}));
    }
    Result<void, Error> operator()(const op::UpdateTagGroupRanking& o) {
        return dropped(db::fe::run_expect<db::fe::reply::MaybeTagGroup>(ctx.database(),
                                                                        db::fe::op::UpdateTagGroupRanking{o.id, o.ranking}));
    }
    Result<void, Error> operator()(const op::UpdateFolderRanking& o) {
        VL_TRY_ASSIGN(auto f, db::fe::fe_inner::update_folder_ranking(ctx.database(), o.id, o.ranking));
        // When no folder comes back the cache is left as it is and the operation still succeeds.
        // The layout overload does the same.
        if (f) ctx.cache().update_folder(*f);
        return {};
    }
    Result<void, Error> operator()(op::UpdateFolderLayout o) {
        VL_TRY_ASSIGN(auto f, db::fe::fe_inner::update_folder_layout(ctx.database(), o.id, o.layout));
        if (f) ctx.cache().update_folder(*f);
        return {};
    }
};

}  // namespace

std::string RevisionError::text() const {
    switch (kind) {
        case Kind::OutOfReach:
            return "Out of reach";
        case Kind::InvalidRevision:
            return "Invalid revision, id: " + std::to_string(id) + ", local: " + std::to_string(local_revision) +
                   ", remote: " + std::to_string(remote_revision);
        case Kind::LocalNotExists:
            return "Local entry not exists, id: " + std::to_string(id);
    }
    return {};
}

// The debug text is more than a log aid, because revision_error_of reads it back. Its leading
// word, 'id: ' and the two revision keys must stay exactly as that function searches for them, or
// the kind or a number is lost.
Error to_error(const RevisionError& e) {
    std::string debug;
    switch (e.kind) {
        case RevisionError::Kind::OutOfReach:
            debug = "OutOfReach";
            break;
        case RevisionError::Kind::InvalidRevision:
            debug = "InvalidRevision { id: " + std::to_string(e.id) + ", local_revision: " +
                    std::to_string(e.local_revision) + ", remote_revision: " + std::to_string(e.remote_revision) + " }";
            break;
        case RevisionError::Kind::LocalNotExists:
            debug = "LocalNotExists { id: " + std::to_string(e.id) + " }";
            break;
    }
    return Error::wrap(ErrorKind::EventSync, e.text(), debug);
}

// Recovers the RevisionError that to_error put into an Error; an error of another kind gives none.
// The detail 'InvalidRevision { id: 12, local_revision: 5, remote_revision: 4 }' gives back 12, 5
// and 4.
std::optional<RevisionError> revision_error_of(const Error& e) {
    if (e.kind() != ErrorKind::EventSync) return std::nullopt;
    const std::string& d = e.debug_detail();
    // strtoll stops at the first character that is not part of the number, here the comma or space
    // after it. A key that is not found reads as 0. The search takes the first match, which for
    // 'id: ' is the entry id in both texts.
    auto number_after = [&](std::string_view key) -> std::int64_t {
        auto at = d.find(key);
        if (at == std::string::npos) return 0;
        return std::strtoll(d.c_str() + at + key.size(), nullptr, 10);
    };
    RevisionError r;
    if (d.rfind("InvalidRevision", 0) == 0) {
        r.kind = RevisionError::Kind::InvalidRevision;
        r.id = number_after("id: ");
        r.local_revision = static_cast<std::int32_t>(number_after("local_revision: "));
        r.remote_revision = static_cast<std::int32_t>(number_after("remote_revision: "));
    } else if (d.rfind("LocalNotExists", 0) == 0) {
        r.kind = RevisionError::Kind::LocalNotExists;
        r.id = number_after("id: ");
    }
    // An EventSync error with any other detail, 'OutOfReach' among them, comes back as a
    // default-constructed RevisionError and not as none.
    return r;
}

// Reports but does not refuse: a remote revision equal to or below the local one, say 7 against 7,
// logs a warning and still returns success. A caller that must stop on it has to compare for
// itself, as the UpdateEntryContent overload does.
Result<void, Error> check_revision(std::int64_t id, std::int32_t local_revision, std::int32_t remote_revision) {
    if (remote_revision > local_revision) return {};
    log::warn(kPullTarget, "Invalid revision",
              {{"id", id}, {"local_revision", local_revision}, {"remote_revision", remote_revision}});
    return {};
}

Result<Applied, Error> apply_operation(Context& ctx, std::int32_t revision, Operation operation) {
    // Reserved entries belong to the library: nothing from the cloud reaches them.
    if (auto id = entry_id_of(operation); id && operation::is_reserved(*id)) {
        // Skipping is a success with a default Applied, so the caller sees no error. The id has to
        // be looked up before the visit below, which moves the operation away.
        log::warn(kPullTarget, "Pull skip reserved entry", {{"id", *id}, {"kind", std::string(operation.wire_name())}});
        return Applied{};
    }
    Applier applier{ctx, revision};
    // The applier is passed as an lvalue, so that what an overload writes to hash_tree_needed can
    // be read on the next line. The cast hands over the variant as an rvalue, so overloads that
    // take their operation by value receive it by move. On an error the function returns here and
    // the flag is not passed on.
    VL_TRY(std::visit(applier, static_cast<OperationVariant&&>(std::move(operation))));
    return Applied{applier.hash_tree_needed};
}

// Tells errors that come from what an event says, such as a name that cannot be used, from other
// failures. EventSync falls to the default, so a missing local entry or a refused revision answers
// false here and has to be recognised through revision_error_of.
bool is_event_content_error(const Error& e) {
    switch (e.kind()) {
        case ErrorKind::EntryAlreadyExists:
        case ErrorKind::FolderNotExists:
        case ErrorKind::TagGroupNotExists:
        case ErrorKind::InvalidName:
        case ErrorKind::InvalidPath:
        case ErrorKind::Path:
            return true;
        case ErrorKind::Sql:
            // Of the database errors only a unique violation counts, because it means that the
            // event's data clashes with a stored row. Others, such as a full disk, say nothing
            // about the event.
            return e.is_unique_violation();
        default:
            return false;
    }
}

}  // namespace vellora::core::syncer::remote::event::pull
