// A real library in a temporary folder with the file server running over
// it: main.db and thumbs.db on disk, the thumbnail store and the design
// readers installed, and a content fetcher that holds each fetch until the
// test lets it end (the content-blocks fetcher stands outside these tests).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/file_server/file_server.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/library/library_impl.h"
#include "libs/system_api/services.h"
#include "vellora_core/library/providers.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/thumbs/store.h"

namespace vellora::core::file_server::testing {

using Bytes = std::vector<std::uint8_t>;

// Each fetch waits until release(); then it writes the content to the
// entry's cache path (through a temporary name) or fails.
class HeldFetcher : public Fetcher {
public:
    explicit HeldFetcher(db::fe::FeStore store) : store_(std::move(store)) {}

    // Returns at once: it counts the fetch, and the blocking happens later in the handle's
    // `wait()` or `recv_timeout()`.
    Result<std::shared_ptr<FetchHandle>, Error> fetch(const db::Entry& entry) override {
        {
            std::lock_guard l(mu_);
            ++fetches_;
        }
        // `await_fetch()` and the handles wait on the same condition variable for different
        // conditions, so all are woken and each checks its own predicate.
        cv_.notify_all();
        // The handle keeps a plain pointer to this fetcher, which must therefore outlive it.
        return std::shared_ptr<FetchHandle>(std::make_shared<Handle>(this, entry));
    }
    // False even while a handle is being held, so a caller cannot learn of a held fetch here;
    // `fetches()` tells a test.
    bool is_fetching(std::int64_t) const override { return false; }

    // The release is lasting: fetches started afterwards finish without waiting, with the same
    // outcome. A second call replaces the outcome for handles that finish later.
    void release(bool ok, std::string content) {
        std::lock_guard l(mu_);
        released_ = true;
        ok_ = ok;
        content_ = std::move(content);
        cv_.notify_all();
    }
    // Fails what is still held, but leaves an outcome already set by `release()` alone.
    void release_if_held() {
        std::lock_guard l(mu_);
        if (released_) return;
        released_ = true;
        ok_ = false;
        cv_.notify_all();
    }
    int fetches() {
        std::lock_guard l(mu_);
        return fetches_;
    }
    // Counts from construction, so it returns at once if a fetch was ever started; it cannot be
    // used to await a second one. There is no time limit.
    void await_fetch() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return fetches_ > 0; });
    }

private:
    struct Handle : FetchHandle {
        Handle(HeldFetcher* f, db::Entry e) : owner(f), entry(std::move(e)) {}
        std::int64_t entry_id() const override { return entry.id; }
        std::filesystem::path path() const override {
            auto p = db::fe::fe_impl::entry_cache_path(owner->store_, entry.id, entry.name);
            return p ? p->to_path_buf() : std::filesystem::path();
        }
        // With a limit of 50 ms and no release, this gives the timeout error after 50 ms, and the
        // handle can be asked again.
        Result<std::filesystem::path, Error> recv_timeout(std::chrono::milliseconds limit) override {
            {
                // The inner scope gives up the lock before `wait()` takes it again; the mutex is
                // not recursive. `released_` never returns to false, so that second wait does not
                // block.
                std::unique_lock l(owner->mu_);
                if (!owner->cv_.wait_for(l, limit, [&] { return owner->released_; }))
                    return err(Error::channel_recv_timeout(true));
            }
            return wait();
        }
        Result<std::filesystem::path, Error> wait() override {
            // Held through the write and the rename, so that two handles for one entry do not
            // write the same temporary file at once and `content_` cannot change midway.
            std::unique_lock l(owner->mu_);
            owner->cv_.wait(l, [&] { return owner->released_; });
            if (!owner->ok_) return err(Error::with_text(ErrorKind::Files, "the object store refused the fetch"));
            auto p = db::fe::fe_impl::entry_cache_path(owner->store_, entry.id, entry.name);
            if (!p) return err(p.error());
            const auto target = p->to_path_buf();
            auto partial = target;
            partial += ".partial";
            // The unnamed stream is closed at the end of this statement, so the content is flushed
            // before the rename puts it under its final name.
            std::ofstream(partial, std::ios::binary) << owner->content_;
            std::filesystem::rename(partial, target);
            return target;
        }
        HeldFetcher* owner;
        db::Entry entry;
    };

    db::fe::FeStore store_;
    std::mutex mu_;
    std::condition_variable cv_;
    int fetches_ = 0;
    bool released_ = false;
    bool ok_ = true;
    std::string content_;
};

class ServedLibrary {
public:
    explicit ServedLibrary(ServerSettings settings = defaults(), bool with_fetcher = true,
                           std::shared_ptr<platform::FileSystem> files = nullptr) {
        // Must come first: the design readers and the system services below are built from this
        // file system. Null keeps the one the providers came with.
        if (files) providers_.file_system = files;
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        events_tx_ = std::move(tx);
        events_ = std::move(rx);
        thumbs::install(providers_);
        img::make_thumbnail::install(providers_);
        providers_.design_readers = media::library_design_readers(providers_.file_system);
        providers_.sources.system = system_api::linux_services(providers_.file_system);
        install(providers_, std::move(settings));
        if (with_fetcher) {
            // Captures `this`, so the fixture must stay where it is while the library lives.
            // `fetcher_` stays null until this factory is called.
            providers_.make_fetcher = [this](Sender<FetcherEvent>, const Context& parts) -> std::shared_ptr<Fetcher> {
                fetcher_ = std::make_shared<HeldFetcher>(parts.store);
                return fetcher_;
            };
        }
        // The providers must be complete by now, since opening the library is what puts them to
        // use.
        lib_ = test_support::open_test_library(root(), providers_, events_tx_);
        const std::string url = lib_ ? lib_->file_server_url() : "";
        const std::string prefix = "http://127.0.0.1:";
        // The prefix is 17 characters long; a rest such as "40123/" gives 40123, because `stoi`
        // stops at the first non-digit. A URL that does not match leaves the port at 0.
        if (url.rfind(prefix, 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size())));
    }
    ~ServedLibrary() {
        // Before the shutdown: a request held in `wait()` has no time limit of its own and would
        // otherwise stay blocked.
        if (fetcher_) fetcher_->release_if_held();
        if (lib_) lib_->shutdown();
    }

    static ServerSettings defaults() {
        ServerSettings s;
        s.allowed_origins = {"https://app.example/"};
        s.local_server_port = std::make_shared<std::atomic<std::uint16_t>>(22999);
        s.head_deadline = std::chrono::milliseconds(600);
        // Fixed, so that a test can send the stop command itself; the server draws a random token
        // only when this is empty.
        s.stop_token = "0123456789abcdef0123456789abcdef";
        return s;
    }

    std::uint16_t port() const { return port_; }
    // Valid until `shutdown()`, which empties `lib_`; `lib()`, `add()` and the path helpers depend
    // on it too.
    Context& ctx() { return context_of(*lib_); }
    library::Library& lib() { return *lib_; }
    // Needs `with_fetcher` and a library that has already called the factory.
    HeldFetcher& fetcher() { return *fetcher_; }
    std::filesystem::path root() const { return tmp_.root() / "lib"; }
    const test_support::TempDir& tmp() const { return tmp_; }
    void shutdown() {
        if (lib_) lib_->shutdown();
        lib_.reset();
    }

    // A failure is recorded without ending the test, and the caller goes on with a default entry.
    db::Entry add(const std::string& name, Bytes data) {
        auto e = api::create_entry::create_from_data(ctx(), db::ROOT_ID, name, std::nullopt, std::nullopt,
                                                     std::nullopt, std::move(data), std::nullopt);
        EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
        return e.ok() ? *e : db::Entry{};
    }
    db::Entry add_text(const std::string& name, const std::string& text) { return add(name, Bytes(text.begin(), text.end())); }
    std::filesystem::path path_of(const db::Entry& e) {
        auto p = db::fe::fe_impl::entry_path(ctx().store, e);
        return p ? p->to_path_buf() : std::filesystem::path();
    }
    // The same path a released `HeldFetcher` writes to, so a test can look for the fetched content
    // here.
    std::filesystem::path cache_of(const db::Entry& e) {
        auto p = db::fe::fe_impl::entry_cache_path(ctx().store, e.id, e.name);
        return p ? p->to_path_buf() : std::filesystem::path();
    }
    // Cloud-only with its content in the cloud; the local file is gone.
    void make_cloud_only(const db::Entry& e) {
        std::filesystem::remove(path_of(e));
        // A failed assertion leaves only this helper, not the calling test. The changes go to the
        // database; the caller's `e` keeps its old state.
        ASSERT_TRUE(db::fe::fe_impl::set_entry_only_online(ctx().store, e.id).ok());
        ASSERT_TRUE(db::fe::fe_inner::subtract_entry_status(ctx().database(), e.id, db::EntryFlags{db::EntryFlags::LOCAL_BLOB}).ok());
        ASSERT_TRUE(db::fe::fe_inner::add_entry_status(ctx().database(), e.id, db::EntryFlags{db::EntryFlags::REMOTE_BLOB}).ok());
    }

private:
    // Declared first and so destroyed last: the folder outlasts the library opened in it.
    test_support::TempDir tmp_;
    Sender<records::LibraryEvent> events_tx_;
    Receiver<records::LibraryEvent> events_;
    library::Providers providers_;
    std::shared_ptr<HeldFetcher> fetcher_;
    std::optional<library::Library> lib_;
    std::uint16_t port_ = 0;
};

}  // namespace vellora::core::file_server::testing
