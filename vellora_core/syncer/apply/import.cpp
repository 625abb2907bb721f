#include "vellora_core/syncer/apply/import.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/log.h"
#include "libs/paths/validate.h"
#include "vellora_core/api/tags.h"
#include "vellora_core/context/context.h"
#include "vellora_core/db/errors.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/sql_op.h"
#include "vellora_core/db/tags.h"
#include "vellora_core/entry_state/remote_conversions.h"
#include "vellora_core/http/client.h"
#include "vellora_core/syncer/apply/operation/local_steps.h"
#include "vellora_core/syncer/apply/operation/move_entry.h"
#include "vellora_core/util/pinyin.h"
#include "vellora_core/util/time.h"

namespace vellora::core::syncer::remote::import {

namespace {

constexpr std::string_view kImportTarget = "vellora_core::syncer::remote::import";
using Conn = db::sqlite::Connection;

std::string elapsed_text(std::chrono::steady_clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    return std::to_string(ms.count()) + "ms";
}

// The login the import began with: once it is gone or another took its
// place, the import asks the cloud nothing more in its name and stops.
class LoginWatch {
public:
    explicit LoginWatch(const CloudSide& cloud_side) : auth_(cloud_side.authenticator) {
        if (auth_) start_ = identity(auth_->get_auth());
    }
    Result<void, Error> check() const {
        if (start_ && identity(auth_->get_auth()) != start_)
            return err(Error::user("The login ended while the library was imported"));
        return {};
    }

private:
    static std::optional<std::pair<std::int64_t, std::int64_t>> identity(const std::optional<records::Auth>& a) {
        if (!a) return std::nullopt;
        return std::make_pair(a->account.user_id, a->device.id);
    }
    std::shared_ptr<Authenticator> auth_;
    std::optional<std::pair<std::int64_t, std::int64_t>> start_;
};

Result<void, Error> exec(Conn& c, std::string_view sql) {
    auto r = c.exec(sql);
    if (!r.ok()) return err(db::sql_error(r.error()));
    return {};
}

// One SQL transaction around `body` on the attached connection.
Result<void, Error> in_transaction(Conn& c, const std::function<Result<void, Error>()>& body) {
    // The write lock is taken at once, under the busy wait: a page that read
    // first would be refused at its first write, without waiting, while
    // another connection (the writer, another program) writes.
    VL_TRY(exec(c, "BEGIN IMMEDIATE"));
    auto r = body();
    if (!r.ok()) {
        (void)c.exec("ROLLBACK");
        return r;
    }
    return exec(c, "COMMIT");
}

// A page step: attached connection, the writer's batch committed first,
// one transaction around the page.
Result<void, Error> run_page(Stores& ctx, const std::function<Result<void, Error>()>& body) {
    auto r = ctx.database().run_attached<bool>([&](Conn& c) -> Result<bool, Error> {
        VL_TRY(in_transaction(c, body));
        return true;
    });
    if (!r.ok()) return err(std::move(r).error());
    return {};
}

// Pages of 500 in ascending id order; a page whose last id does not go past
// the since_id it was asked with ends the phase (a cloud that repeats itself
// would otherwise be read for ever).
template <class T>
Result<void, Error> paged(
    const std::function<http::client::ApiResult<std::vector<T>>(std::optional<std::int64_t>)>& fetch,
    const std::function<Result<void, Error>(const std::vector<T>&)>& write, std::string_view progress,
    const LoginWatch& login) {
    std::optional<std::int64_t> since_id;
    std::uint64_t count = 0;
    for (;;) {
        VL_TRY(login.check());
        auto page = fetch(since_id);
        if (!page.ok()) return err(page.error().to_core());
        if (page->empty()) return {};
        const std::int64_t last = page->back().id;
        if (since_id && last <= *since_id)
            return err(Error::user("The cloud's page does not advance past id " + std::to_string(*since_id)));
        since_id = last;
        VL_TRY(write(*page));
        count += page->size();
        std::string line(progress);
        line.replace(line.find("{}"), 2, std::to_string(count));
        line.replace(line.find("{}"), 2, std::to_string(last));
        log::info(kImportTarget, line);
        if (page->size() < kImportPageSize) return {};
    }
}

Result<void, Error> write_tag_groups(Stores& ctx, const std::vector<RemoteTagGroup>& page) {
    for (const auto& g : page) {
        db::TagGroup group{g.id, g.revision, g.name, db::tags::pinyin_form(g.name), g.color, g.ranking};
        // A name a local create would refuse is not stored from the cloud either.
        if (auto named = api::tag::check_cloud_name(g.name); !named.ok()) {
            log::warn(kImportTarget, "Import failed to create tag group", {{"id", g.id}, {"error", named.error().log_text()}});
            continue;
        }
        auto r = db::fe::run_expect<db::fe::reply::TagGroup>(ctx.database(), db::fe::op::CreateTagGroup{group});
        if (!r.ok()) log::warn(kImportTarget, "Import failed to create tag group", {{"id", g.id}, {"error", r.error().log_text()}});
    }
    return {};
}

Result<void, Error> write_tags(Stores& ctx, const std::vector<RemoteTag>& page) {
    for (const auto& t : page) {
        if (auto named = api::tag::check_cloud_name(t.name); !named.ok()) {
            log::warn(kImportTarget, "Import failed to create tag", {{"id", t.id}, {"error", named.error().log_text()}});
            continue;
        }
        auto r = db::tags::create_tag(ctx.database(), t.to_tag());
        if (!r.ok()) log::warn(kImportTarget, "Import failed to create tag", {{"id", t.id}, {"error", r.error().log_text()}});
    }
    return {};
}

// What a page of entries leaves for the passes after the last page.
struct WrittenEntries {
    std::vector<std::int64_t> created;
    // Entries the disk holds that the cloud has under another name or folder.
    std::vector<RemoteEntry> moved;
};

bool moved_in_cloud(const db::Entry& local, const RemoteEntry& remote) {
    return local.parent_id != remote.parent_id || local.name != remote.name;
}

Result<WrittenEntries, Error> write_entries(Stores& ctx, const std::vector<RemoteEntry>& page) {
    WrittenEntries written;
    std::vector<std::int64_t>& created = written.created;
    for (const auto& remote : page) {
        // Reserved entries belong to this library: never created or written over.
        if (operation::is_reserved(remote.id)) {
            log::warn(kImportTarget, "Import skip reserved entry", {{"id", remote.id}});
            continue;
        }
        VL_TRY_ASSIGN(operation::MaybeEntry local, operation::fetch_entry(ctx, remote.id));
        if (!local) {
            db::Entry e = entry_from_remote(remote);
            if (e.parent_id > db::RESERVE_ID) {
                if (auto parent = ctx.cache().get(e.parent_id)) {
                    if (parent->entry.is_hidden == db::SyncMode::OnlyLocal) {
                        log::info(kImportTarget, "Import skip creating entry in only-local folder",
                                  {{"id", e.id}, {"parent_id", e.parent_id}});
                        continue;
                    }
                    if (parent->entry.is_hidden == db::SyncMode::OnlyOnline) e.is_hidden = db::SyncMode::OnlyOnline;
                }
            }
            created.push_back(e.id);
            auto r = db::fe::fe_impl::create_entry(ctx.store, std::move(e));
            if (!r.ok()) log::warn(kImportTarget, "Import failed to create entry", {{"id", remote.id}, {"error", r.error().log_text()}});
            continue;
        }
        // One an import wrote before it ended short of its finishing pass
        // (no inode yet): finished now, so its folder still reaches the disk.
        if (!local->inode) created.push_back(remote.id);
        if (same_as_remote(*local, remote)) continue;
        // Its file or folder is on disk: the row alone must not take the new
        // place, or the next scan finds the old one new and the cloud's gone.
        // Moved with the disk once every folder of the import exists.
        if (local->inode && moved_in_cloud(*local, remote)) {
            written.moved.push_back(remote);
            continue;
        }
        auto r = db::fe::fe_inner::update_entry(ctx.database(), remote.id, remote_payload::entry_from_remote_payload(remote));
        if (!r.ok()) {
            log::warn(kImportTarget, "Import failed to update entry", {{"id", remote.id}, {"error", r.error().log_text()}});
        } else if (*r && (*r)->kind == db::EntryKind::Folder) {
            ctx.cache().update_entry(**r);
        }
    }
    return written;
}

Result<void, Error> finish_entries(LocalSide& ctx, const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids) {
        if (operation::is_reserved(id)) continue;
        VL_TRY_ASSIGN(operation::MaybeEntry e, operation::fetch_entry(ctx, id));
        if (!e) {
            log::warn(kImportTarget, "Import entry but not found", {{"id", id}});
            continue;
        }
        // Joined as text, so that a name that is not one path component is
        // caught below instead of failing the path.
        auto p = operation::child_path(ctx, e->parent_id, e->name);
        if (!p.ok()) {
            log::warn(kImportTarget, "Import failed to get entry path", {{"id", id}});
            continue;
        }
        const std::filesystem::path path = *p;
        if (!operation::is_valid_target(ctx, e->name, path, e->parent_id)) {
            log::info(kImportTarget, "Import entry with invalid path", {{"id", id}, {"path", path.string()}});
            VL_TRY_ASSIGN(operation::MaybeEntry marked, db::fe::fe_inner::update_entry_only_online(ctx.database(), id));
            if (marked && marked->kind == db::EntryKind::Folder) ctx.cache().set_subtree_only_online(id);
            continue;
        }
        if (e->kind != db::EntryKind::Folder || e->is_hidden == db::SyncMode::OnlyOnline) continue;
        VL_TRY_ASSIGN(const platform::FsStat st, operation::make_folder_at(ctx, "import", path));
        VL_TRY(db::fe::fe_inner::update_entry_inode(ctx.database(), id, static_cast<std::int64_t>(st.inode),
                                                    util::time::to_millis(st.modified)));
    }
    return {};
}

// The row of `id` and of the folders cached below it, as the database holds
// them after a move that was rolled back.
void reload_cached_subtree(Stores& ctx, std::int64_t id) {
    std::vector<std::int64_t> ids{id};
    for (std::int64_t d : ctx.cache().descendant_folder_ids(id)) ids.push_back(d);
    for (std::int64_t f : ids) {
        auto e = operation::fetch_entry(ctx, f);
        if (e.ok() && *e) ctx.cache().update_entry(**e);
    }
}

// Moves an entry the disk holds to the cloud's name and folder as a pulled
// move does, then writes the rest of the cloud copy. The holder of the name
// makes room in a step of its own, being renamed on disk as well; the move is
// one transaction, so one that cannot be made on disk leaves the row where
// the disk still has the entry.
Result<void, Error> follow_move(LocalSide& ctx, const RemoteEntry& remote) {
    VL_TRY(run_page(ctx, [&]() -> Result<void, Error> {
        VL_TRY_ASSIGN(operation::MaybeEntry local, operation::fetch_entry(ctx, remote.id));
        if (!local || !moved_in_cloud(*local, remote)) return {};
        auto folder = ctx.cache().get(remote.parent_id);
        if (!folder || folder->entry.is_hidden == db::SyncMode::OnlyLocal) return {};
        const auto ancestors = ctx.cache().ancestor_ids(remote.parent_id);
        if (std::find(ancestors.begin(), ancestors.end(), remote.id) != ancestors.end()) return {};
        VL_TRY(operation::settle_name(ctx, "move_entry", "RE move entry to target but find already existing one",
                                      remote.parent_id, remote.name, remote.id));
        return {};
    }));
    bool folder = false;
    auto r = run_page(ctx, [&]() -> Result<void, Error> {
        VL_TRY_ASSIGN(operation::MaybeEntry local, operation::fetch_entry(ctx, remote.id));
        if (!local) return {};
        folder = local->kind == db::EntryKind::Folder;
        if (moved_in_cloud(*local, remote))
            VL_TRY(operation::move_entry::apply(ctx, *local, remote.parent_id, remote.name, std::nullopt, remote.updated_at));
        VL_TRY_ASSIGN(operation::MaybeEntry now, operation::fetch_entry(ctx, remote.id));
        if (!now) return {};
        // Where the move left it stands (a refused move, a free name taken).
        db::fe::EntryChanges changes = remote_payload::entry_from_remote_payload(remote);
        changes.parent_id = now->parent_id;
        if (now->name != remote.name) {
            changes.name_pinyin = util::pinyin::maybe_to_pinyin(now->name);
            changes.name = now->name;
        }
        auto w = db::fe::fe_inner::update_entry(ctx.database(), remote.id, std::move(changes));
        if (!w.ok()) {
            log::warn(kImportTarget, "Import failed to update entry", {{"id", remote.id}, {"error", w.error().log_text()}});
        } else if (*w && (*w)->kind == db::EntryKind::Folder) {
            ctx.cache().update_entry(**w);
        }
        return {};
    });
    if (!r.ok() && folder) reload_cached_subtree(ctx, remote.id);
    return r;
}

Result<void, Error> write_folders(Stores& ctx, const std::vector<RemoteFolder>& page) {
    for (const auto& f : page) {
        db::fe::FolderChanges c;
        c.revision = f.revision;
        c.ranking = f.ranking;
        c.layout = f.layout;
        c.sort_by = f.sort_by;
        c.sort_order = f.sort_order;
        auto r = db::fe::fe_inner::update_folder(ctx.database(), f.id, c);
        if (!r.ok()) {
            log::warn(kImportTarget, "Import failed to update folder", {{"id", f.id}, {"error", r.error().log_text()}});
        } else if (*r) {
            ctx.cache().update_folder(**r);
        }
    }
    return {};
}

Result<void, Error> write_media_metadata(Stores& ctx, const std::vector<RemoteMediaMetadata>& page) {
    for (const auto& m : page) {
        auto r = db::fe::fe_inner::update_media_metadata(ctx.database(), m.id, m.metadata);
        if (!r.ok())
            log::warn(kImportTarget, "Import failed to update media metadata", {{"id", m.id}, {"error", r.error().log_text()}});
    }
    return {};
}

Result<void, Error> import_entries(LocalSide& ctx, const http::ApiClient& api, const LoginWatch& login) {
    log::info(kImportTarget, "Importing entries ...");
    const auto started = std::chrono::steady_clock::now();
    VL_TRY(login.check());
    auto total = http::client::count_entries(api);
    if (!total.ok()) return err(total.error().to_core());
    db::ImportStatus status{db::ImportProgress{*total, 0}, ctx.config.import_status().fs};
    VL_TRY(ctx.config.set_import_status(ctx.database(), status));
    std::vector<std::int64_t> created;
    std::vector<RemoteEntry> moved;
    std::optional<std::int64_t> since_id;
    for (;;) {
        VL_TRY(login.check());
        auto page = http::client::get_entries(api, since_id, kImportPageSize, false);
        if (!page.ok()) return err(page.error().to_core());
        if (page->empty()) break;
        const std::int64_t last = page->back().id;
        if (since_id && last <= *since_id)
            return err(Error::user("The cloud's page does not advance past id " + std::to_string(*since_id)));
        since_id = last;
        WrittenEntries written;
        VL_TRY(run_page(ctx, [&]() -> Result<void, Error> {
            VL_TRY_ASSIGN(written, write_entries(ctx, *page));
            return {};
        }));
        created.insert(created.end(), written.created.begin(), written.created.end());
        moved.insert(moved.end(), written.moved.begin(), written.moved.end());
        status.remote.done += page->size();
        VL_TRY(run_page(ctx, [&] { return ctx.config.set_import_status(ctx.database(), status); }));
        log::info(kImportTarget, "Import " + std::to_string(status.remote.done) + "/" + std::to_string(*total) +
                                     " entries, current id: " + std::to_string(last));
        if (page->size() < kImportPageSize) break;
    }
    VL_TRY(login.check());
    if (!created.empty()) VL_TRY(run_page(ctx, [&] { return finish_entries(ctx, created); }));
    for (const RemoteEntry& remote : moved) {
        if (auto r = follow_move(ctx, remote); !r.ok())
            log::warn(kImportTarget, "Import failed to update entry", {{"id", remote.id}, {"error", r.error().log_text()}});
    }
    log::info(kImportTarget, "Finish importing remote entries, entries imported: " + std::to_string(created.size()) +
                                 ", time used: " + elapsed_text(started));
    return {};
}

}  // namespace

Result<void, Error> import_remote(LocalSide& ctx, const CloudSide& cloud_side) {
    log::info(kImportTarget, "Start importing remote ...");
    const auto started = std::chrono::steady_clock::now();
    const auto* api = dynamic_cast<const http::ApiClient*>(cloud_side.cloud.get());
    if (!api) return err(Error::user("This library has no cloud client"));
    const LoginWatch login(cloud_side);
    auto phase_failed = [](std::string_view message, const Result<void, Error>& r) {
        if (!r.ok()) log::warn(kImportTarget, message, {{"error", r.error().log_text()}});
    };
    // What was written stays; the rest waits for the next import.
    auto stopped = [&]() -> Result<void, Error> {
        auto lost = login.check();
        if (lost.ok()) return {};
        (void)ctx.database().commit();
        return lost;
    };

    log::info(kImportTarget, "Importing tag groups ...");
    phase_failed("Failed to import tag groups",
                 paged<RemoteTagGroup>([&](auto since) { return http::client::get_tag_groups(*api, since, kImportPageSize, false); },
                                       [&](const auto& page) { return run_page(ctx, [&] { return write_tag_groups(ctx, page); }); },
                                       "Import {} tag groups, current id: {}", login));
    VL_TRY(stopped());
    log::info(kImportTarget, "Importing tags ...");
    phase_failed("Failed to import tags",
                 paged<RemoteTag>([&](auto since) { return http::client::get_tags(*api, since, kImportPageSize, false); },
                                  [&](const auto& page) { return run_page(ctx, [&] { return write_tags(ctx, page); }); },
                                  "Import {} tags, current id: {}", login));
    VL_TRY(stopped());
    phase_failed("Failed to import entries", import_entries(ctx, *api, login));
    VL_TRY(stopped());
    log::info(kImportTarget, "Importing folders ...");
    phase_failed("Failed to import folders",
                 paged<RemoteFolder>([&](auto since) { return http::client::get_folders(*api, since, kImportPageSize, false); },
                                     [&](const auto& page) { return run_page(ctx, [&] { return write_folders(ctx, page); }); },
                                     "Import {} folders, current id: {}", login));
    VL_TRY(stopped());
    log::info(kImportTarget, "Importing media metadata ...");
    phase_failed("Failed to import media metadata",
                 paged<RemoteMediaMetadata>(
                     [&](auto since) { return http::client::list_media_metadata(*api, since, kImportPageSize, false); },
                     [&](const auto& page) { return run_page(ctx, [&] { return write_media_metadata(ctx, page); }); },
                     "Import {} media metadata, current id: {}", login));
    VL_TRY(stopped());
    VL_TRY(ctx.database().commit());
    log::info(kImportTarget, "Finish importing remote, time used: " + elapsed_text(started));
    return {};
}

}  // namespace vellora::core::syncer::remote::import
