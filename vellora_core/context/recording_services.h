// Recording stand-ins for the services a library's context holds, for tests
// of the context, the core event loop and the library. Each keeps what it was asked,
// under a lock, since the core event loop calls them from its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vellora_core/context/services.h"

namespace vellora::core::testing {

// A task runner channel's requests, with their kinds.
struct RecordingScheduler : TaskScheduler {
    // Guards requests; a test that reads the list directly, not through take(), must hold it too.
    std::mutex mu;
    std::vector<std::pair<std::uint8_t, JobRun>> requests;
    // Goes through send_command so that both ways in fill one list, here with kind 2. The base
    // class's send_command calls schedule, so without the override below the two would call each
    // other without end.
    Result<void, Error> schedule(JobRun run) override { return send_command(kScheduleUnique, std::move(run)); }
    Result<void, Error> send_command(std::uint8_t kind, JobRun run) override {
        std::lock_guard lock(mu);
        requests.emplace_back(kind, std::move(run));
        return {};
    }
    std::vector<std::pair<std::uint8_t, JobRun>> take() {
        std::lock_guard lock(mu);
        // Leaves an empty list behind, so a second take() returns only what came after the first.
        return std::exchange(requests, {});
    }
};

struct RecordingSyncer : SyncerWorker {
    std::mutex mu;
    std::uint8_t byte = 0;
    std::vector<SyncerCommand> commands;
    std::vector<SyncerCommand> requests;
    std::vector<HashTreeEvent> hash_tree;
    std::vector<FsEventPtr> fs_events;
    // When false, a request is still recorded and reported as delivered, but its reply sender is
    // destroyed unused. It is read outside the lock, so set it before another thread can send
    // requests.
    bool answer_requests = true;

    SyncerActivity activity() const override {
        // The method is const and mu is not mutable, hence the cast; the recorder itself must not
        // be a const object.
        std::lock_guard lock(const_cast<std::mutex&>(mu));
        return syncer_activity_of(byte);
    }
    bool send(SyncerCommand c) override {
        std::lock_guard lock(mu);
        commands.push_back(c);
        return true;
    }
    bool send_request(SyncerCommand kind, OneshotSender<SyncerReply> reply) override {
        {
            // The lock ends with this block, before the reply goes out: a test woken by the answer
            // finds the request already recorded and mu free.
            std::lock_guard lock(mu);
            requests.push_back(kind);
        }
        // An empty reply carries no failure text, so the caller sees success.
        if (answer_requests) (void)reply.send(SyncerReply{});
        return true;
    }
    bool send_hash_tree(HashTreeEvent change) override {
        std::lock_guard lock(mu);
        hash_tree.push_back(std::move(change));
        return true;
    }
    bool send_fs_event(FsEventPtr event) override {
        std::lock_guard lock(mu);
        fs_events.push_back(std::move(event));
        return true;
    }
    void store_activity(std::uint8_t b) override {
        std::lock_guard lock(mu);
        byte = b;
    }
    std::vector<HashTreeEvent> take_hash_tree() {
        std::lock_guard lock(mu);
        return std::exchange(hash_tree, {});
    }
    // Holds only what came through send(); kinds given to send_request stay in requests.
    std::vector<SyncerCommand> take_commands() {
        std::lock_guard lock(mu);
        return std::exchange(commands, {});
    }
};

struct RecordingProcessor : EntryStateProcessor {
    std::mutex mu;
    std::vector<std::int64_t> queued;
    int starts = 0;
    int shutdowns = 0;
    records::BlockSyncState block_sync_state() const override { return records::block_sync::Finished{}; }
    void recompute_block_sync_state() override {}
    // The flag is ignored and duplicates are kept: queueing 7 twice makes take() return {7, 7}.
    void enqueue(std::int64_t id, bool = false) override {
        std::lock_guard lock(mu);
        queued.push_back(id);
    }
    // Only counts the call; started() stays false until set_started() is called.
    void start(const Context&) override { ++starts; }
    void shutdown() override { ++shutdowns; }
    void set_started() override { started_flag = true; }
    bool started() const override { return started_flag; }
    std::atomic<bool> started_flag{false};
    std::vector<std::int64_t> take() {
        std::lock_guard lock(mu);
        return std::exchange(queued, {});
    }
};

// A login the test sets; the setters change only memory.
struct FixedAuth : Authenticator {
    std::optional<records::Auth> auth;
    std::optional<records::Auth> get_auth() const override { return auth; }
    std::optional<records::Token> token() const override {
        return auth ? std::optional<records::Token>(auth->token) : std::nullopt;
    }
    std::optional<records::Device> device() const override {
        return auth ? std::optional<records::Device>(auth->device) : std::nullopt;
    }
    Result<void, Error> set_token(records::Token t) override {
        // With no login the token is dropped and the call still succeeds, so token() stays empty;
        // set_device and set_account do the same. Only save_auth creates a login.
        if (auth) auth->token = std::move(t);
        return {};
    }
    Result<void, Error> set_device(records::Device d) override {
        if (auth) auth->device = d;
        return {};
    }
    Result<void, Error> set_account(records::Account a) override {
        if (auth) auth->account = std::move(a);
        return {};
    }
    Result<void, Error> save_auth(records::Auth a) override {
        auth = std::move(a);
        return {};
    }
    Result<void, Error> delete_auth() override {
        auth.reset();
        return {};
    }
};

struct CountingConnection : CloudConnection {
    std::mutex mu;
    // Counted apart from stops, with no pairing enforced: two start() calls in a row give 2 and 0.
    int starts = 0;
    int stops = 0;
    void start() override {
        std::lock_guard lock(mu);
        ++starts;
    }
    void stop() override {
        std::lock_guard lock(mu);
        ++stops;
    }
};

// Polls `done` until it holds or a generous limit passes (for work another
// thread does).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The steady clock keeps the limit unaffected by changes to the system time.
    auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the time, so it runs at least once, even with a zero limit,
    // and once more after the last sleep. With a limit of 12 ms and a quick condition, polls fall
    // near 0, 5, 10 and 15 ms, and the last can still succeed. Since it is called repeatedly, a
    // condition that empties a recorder with take() loses what earlier polls took.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vellora::core::testing
