/*
 * Answers requests that must wait for an entry's content, sharing one fetch among those queued for
 * the same entry. enqueue files a request under its entry id, and the first in a list puts run on
 * the pool. run finds the file in the cache or through the fetcher, then take removes the whole
 * list and its requests are answered one after another. The lists and their count change under one
 * mutex; fetching and answering happen outside it.
 */
#include <sys/stat.h>

#include <map>
#include <vector>

#include "base/dynamic_thread_pool.h"
#include "base/log.h"
#include "vellora_core/file_server/routes.h"

namespace vellora::core::file_server {

namespace {

constexpr std::string_view kWaitTarget = "vellora_core::file_server";
// Each waiter holds one entry's fetch; more entries queue behind them.
constexpr std::size_t kWaiterThreads = 4;

struct Waiting {
    Context ctx;
    FileRequest request;
};

// The target is looked up anew for each waiter, since it may vanish while earlier ones are being
// answered; that waiter then gets the not-found page.
void answer_fetched(Waiting w, const db::Entry& entry, const std::filesystem::path& target) {
    if (!w.ctx.files().stat(target).ok()) {
        (void)write_not_found(*w.request.connection);
        return;
    }
    auto r = serve_master_file(w.ctx, std::move(w.request), entry.content_type, target.string());
    r = ignore_disconnect(std::move(r));
    if (!r) log::error(kWaitTarget, "error serving static file: " + target.string(), {{"error", r.error().log_debug()}});
}

}  // namespace

struct MasterWaiters::Impl {
    std::size_t limit;
    task::DynamicThreadPool pool;
    mutable std::mutex mu;
    std::map<std::int64_t, std::vector<Waiting>> by_entry;
    std::size_t waiting = 0;

    explicit Impl(std::size_t l)
        : limit(l),
          pool(task::dynamic_thread_pool::Builder()
                   .name("file-server-fetch")
                   .max_threads(kWaiterThreads)
                   .min_threads(0)
                   .keep_alive(std::chrono::seconds(30))
                   .build()) {}

    // List and count go in one locked step, so a request is handed to one caller only. With three
    // queued for entry 7, waiting falls by 3, and the next request for 7 starts a new fetch. An id
    // without a list yields an empty vector.
    std::vector<Waiting> take(std::int64_t id) {
        std::lock_guard l(mu);
        auto it = by_entry.find(id);
        if (it == by_entry.end()) return {};
        std::vector<Waiting> out = std::move(it->second);
        by_entry.erase(it);
        waiting -= out.size();
        return out;
    }

    void fail_all(std::int64_t id, const Error& e) {
        log::error(kWaitTarget, "error fetching master for entry: " + std::to_string(id), {{"error", e.log_debug()}});
        for (Waiting& w : take(id)) (void)write_server_error(*w.request.connection);
    }

    // One fetch of the entry; every request queued for it meanwhile gets the outcome.
    void run(const Context& ctx, const db::Entry& entry) {
        // A fetch that ended between a request's look at the cache and its
        // queueing left the copy there: the request is answered from it.
        if (entry.is_hidden == db::SyncMode::OnlyOnline) {
            Context c = ctx;
            if (auto cache = cache_copy_path(c, entry); cache && ctx.files().stat(cache->to_path_buf()).ok()) {
                const auto target = cache->to_path_buf();
                for (Waiting& w : take(entry.id)) answer_fetched(std::move(w), entry, target);
                return;
            }
        }
        if (!ctx.fetcher) {
            fail_all(entry.id, Error::with_text(ErrorKind::UserError, "no content fetcher is installed"));
            return;
        }
        auto handle = ctx.fetcher->fetch(entry);
        if (!handle) {
            fail_all(entry.id, handle.error());
            return;
        }
        auto done = (*handle)->wait();
        if (!done) {
            fail_all(entry.id, done.error());
            return;
        }
        // Taken only after the wait, so requests that came during the fetch share its result. Each
        // way out of run must take the list: with one left behind, enqueue would only append to it
        // and start no fetch.
        for (Waiting& w : take(entry.id)) answer_fetched(std::move(w), entry, *done);
    }
};

MasterWaiters::MasterWaiters(std::size_t limit) : impl_(std::make_unique<Impl>(limit)) {}
MasterWaiters::~MasterWaiters() = default;

std::size_t MasterWaiters::waiting() const {
    std::lock_guard l(impl_->mu);
    return impl_->waiting;
}

bool MasterWaiters::enqueue(const Context& ctx, const db::Entry& entry, FileRequest& request) {
    bool start = false;
    {
        std::lock_guard l(impl_->mu);
        // Checked before the request is moved from, so on false the caller still has it to answer.
        if (impl_->waiting >= impl_->limit) return false;
        auto& list = impl_->by_entry[entry.id];
        start = list.empty();
        list.push_back(Waiting{ctx, std::move(request)});
        ++impl_->waiting;
    }
    if (!start) return true;
    try {
        // self keeps this object alive until run returns.
        impl_->pool.execute([self = shared_from_this(), ctx, entry] { self->impl_->run(ctx, entry); });
    } catch (const std::exception& e) {
        // The request has already been moved into the list, so it is answered here and the result
        // stays true. take locks mu itself, so the lock above must be released by now.
        impl_->fail_all(entry.id, Error::with_text(ErrorKind::System, std::string("the fetch waiter could not start: ") + e.what()));
    }
    return true;
}

}  // namespace vellora::core::file_server
