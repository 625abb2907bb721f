// The library's handle on its search index: the live generation that
// searches read and writes go to, and while a rebuild runs a fresh one that
// takes every write until it replaces the live one. A generation that cannot
// be opened because it is damaged is started again empty, and the rebuild
// marker asks for a full rebuild from main.db.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "platform/file_system.h"
#include "vellora_core/context/search_services.h"

namespace vellora::core::library {
struct Providers;
}

namespace vellora::core::search {

struct IndexState;

class Indexing final : public SearchIndex {
public:
    // The clock times the engine part of each search (the slow-query line);
    // every file call of the index and its markers goes to `files`.
    static Result<std::shared_ptr<Indexing>, Error> open(std::shared_ptr<platform::FileSystem> files,
                                                         const std::filesystem::path& root,
                                                         Clock* clock = &system_clock());
    // Opens (or makes) the given generation rather than the largest one.
    static Result<std::shared_ptr<Indexing>, Error> open_generation(std::shared_ptr<platform::FileSystem> files,
                                                                    const std::filesystem::path& root,
                                                                    std::int32_t generation,
                                                                    Clock* clock = &system_clock());
    // The last reference commits what is pending; its error is dropped.
    ~Indexing() override;

    Result<query::QueryResult, Error> search(const query::Query& q) override;
    Result<std::map<std::string, std::uint64_t>, Error> facets(const query::Query& q, std::string_view root) override;
    Result<std::uint64_t, Error> count(const query::Query& q) override;
    // Commits, then releases the live and the rebuild state.
    void close() override;

    std::uint64_t index_entry(const EntryDoc& doc) override;
    void index_entries(const std::vector<EntryDoc>& docs) override;
    std::uint64_t delete_entries(std::int64_t id) override;
    Result<std::uint64_t, Error> commit() override;
    Result<void, Error> rebuild() override;
    Result<void, Error> finish_rebuild() override;
    void clear_rebuild_mark() override;
    bool needs_rebuild() const override;
    bool unclean_start() const override { return unclean_; }
    void clear_unclean_start() override { unclean_ = false; }
    // An index holding another number of documents than main.db has rows
    // (restored or copied from elsewhere beside it) is checked against
    // main.db as after an unclean stop. True when it differs.
    bool check_if_count_differs(std::uint64_t rows);
    // The mark the live generation's last commit carries; none for a commit
    // without one (an index made empty, or last written by an older program).
    std::optional<std::string> committed_mark() const;
    // An index whose commit mark is not the one main.db kept of the last
    // commit (`kept`, none when it holds none) was committed at another moment
    // or in another library: it is checked against main.db as after an
    // unclean stop. True when they differ.
    bool check_commit_mark(const std::string& mark, const std::optional<std::string>& kept);
    // From here every commit carries a mark of its own, a number after those
    // of `marks` and a random stamp, handed to `keep` once the commit is
    // durable. Called once, before the handle is shared.
    void mark_commits(std::function<Result<void, Error>(const std::string&)> keep,
                      const std::vector<std::string>& marks);
    bool take_dropped_writes() override { return dropped_.exchange(false); }
    Result<std::vector<std::pair<std::int64_t, std::uint64_t>>, Error> held_documents() override;
    std::uint64_t document_digest(const EntryDoc& doc) const override;

    const std::filesystem::path& root() const { return root_; }
    // The generation searches read, none once closed.
    std::optional<std::int32_t> live_generation() const;

private:
    Indexing(std::filesystem::path root, std::unique_ptr<IndexState> live, Clock* clock,
             std::shared_ptr<platform::FileSystem> files);
    // The state writes go to, with the locks that keep it; none once closed.
    template <class F>
    auto with_write_state(F&& f);
    void mark_once();
    // `mark` gets the number and text of the mark the commit carries, if any.
    Result<std::uint64_t, Error> commit_state(IndexState* state,
                                              std::optional<std::pair<std::uint64_t, std::string>>* mark);
    void keep_mark(std::uint64_t number, const std::string& mark);
    void note_damage(const Error& e);

    const std::filesystem::path root_;
    Clock* clock_;
    const std::shared_ptr<platform::FileSystem> files_;
    mutable std::shared_mutex live_mu_;
    std::unique_ptr<IndexState> live_;
    std::mutex rebuild_mu_;
    std::unique_ptr<IndexState> rebuild_;
    std::atomic<bool> marked_{false};
    std::atomic<bool> unclean_{false};
    std::atomic<bool> dropped_{false};
    // Commit marks: the number of the last one made (under rebuild_mu_, which
    // every commit holds), and their keeper with the number last kept.
    std::uint64_t marks_made_ = 0;
    std::atomic<bool> marking_{false};
    std::mutex keep_mu_;
    std::function<Result<void, Error>(const std::string&)> keep_;
    std::uint64_t marks_kept_ = 0;
};

namespace indexing {
// The largest generation folder's number in the root, at least 1.
std::int32_t current_generation(const std::filesystem::path& root, platform::FileSystem& files);
// True when the root does not exist or holds nothing.
bool is_absent_or_empty(const std::filesystem::path& root, platform::FileSystem& files);
// Writes "1" into the file "rebuild" of the root and flushes it.
Result<void, Error> mark_rebuild(const std::filesystem::path& root, platform::FileSystem& files);
}  // namespace indexing

// The composition root's entry: the index of a library folder, opened and
// brought to the current version against main.db.
void install(library::Providers& providers);

}  // namespace vellora::core::search
