/*
 * Turns jobs and the runs that follow them into JSON text and back, and builds the task row for
 * one run. One table, indexed by the variant index of Job, supplies the names and field counts
 * that writers and readers share. Reading goes from parsed text to a kind index, then to an empty
 * job of that kind, then field by field; the first error ends it. Runs nest through their
 * cascades, so the run writer and the run readers are recursive. make_task combines the two
 * writers: it stores both texts and hashes them into the task's key.
 */
#include "vellora_core/jobs/model.h"

#include <openssl/sha.h>

#include <array>
#include <limits>

#include "libs/codec/codec.h"
#include "libs/codec/json_id.h"
#include "libs/codec/json_text.h"
#include "vellora_core/util/time.h"

namespace vellora::core::task::jobs {

namespace {

// Per kind, in the order of the Job alternatives: stored name, name in texts,
// number of fields.
struct KindInfo {
    std::string_view wire;
    std::string_view camel;
    // The readers branch on this count: 1 means the single field is "id", 2 means the two texts of
    // Cleanup. A kind with another shape needs changes in model_read_field and model_field_name
    // too.
    std::size_t fields;
};
// A row's position is its job's variant index, and job_name and the readers rely on that. Two
// swapped rows would still compile but store jobs under each other's names.
constexpr std::array<KindInfo, 13> kModelKinds{{
    {"check_entry_state", "CheckEntryState", 0},
    {"index_add", "IndexAdd", 1},
    {"index_commit", "IndexCommit", 0},
    {"index_delete", "IndexDelete", 1},
    {"index_update_all", "IndexUpdateAll", 1},
    {"index_rebuild", "IndexRebuild", 0},
    {"initialize", "Initialize", 0},
    {"periodic", "Periodic", 0},
    {"thumbs_remake", "ThumbsRemake", 0},
    {"update_folder_counters", "UpdateFolderCounters", 1},
    {"delete_entry", "DeleteEntry", 1},
    {"cleanup", "Cleanup", 2},
    {"recycling", "Recycling", 0},
}};
// Catches a job added without a row, or the reverse; it compares the counts only, not the order.
static_assert(kModelKinds.size() == std::variant_size_v<Job>);

// The stored names alone, as a contiguous array, because the unknown-variant error takes a pointer
// and a count.
constexpr std::array<std::string_view, kModelKinds.size()> kModelWireNames = [] {
    std::array<std::string_view, kModelKinds.size()> out{};
    for (std::size_t i = 0; i < kModelKinds.size(); ++i) out[i] = kModelKinds[i].wire;
    return out;
}();

// Turns a runtime index into a default-built alternative by trying I = 0, 1, 2 and so on. For i =
// 3 it fails three comparisons, then builds alternative 3. The callers pass an index from
// model_kind_of_name, so the final fallback only ends the recursion.
template <std::size_t I = 0>
Job model_job_of_index(std::size_t i) {
    if constexpr (I < std::variant_size_v<Job>) {
        if (i == I) return Job(std::in_place_index<I>);
        return model_job_of_index<I + 1>(i);
    } else {
        return Job{};
    }
}

// Finds the id by testing at compile time whether the alternative has a member `id`, so a new job
// with such a member is covered without a change here. Kinds without one give nullopt.
std::optional<std::int64_t> model_id_of(const Job& job) {
    return std::visit(
        [](const auto& j) -> std::optional<std::int64_t> {
            if constexpr (requires { j.id; }) return j.id;
            return std::nullopt;
        },
        job);
}

// Does nothing for a job without an `id` member.
void model_set_id(Job& job, std::int64_t id) {
    std::visit(
        [id](auto& j) {
            if constexpr (requires { j.id; }) j.id = id;
        },
        job);
}

void model_opt_text(codec::Writer& w, const std::optional<std::string>& s) {
    if (s) w.string(*s);
    else w.null();
}

std::optional<std::string> model_opt_path(const std::optional<std::filesystem::path>& p) {
    if (!p) return std::nullopt;
    return p->string();
}

// Writes the job object; `sorted` puts "type" last (every field key sorts before it).
void model_write_job(codec::Writer& w, const Job& job, bool sorted) {
    w.begin_object();
    // Exactly one of the two "type" blocks runs. The fields between them are written in
    // alphabetical order, cache_path before file_hash, which keeps the sorted form sorted.
    if (!sorted) {
        w.key("type");
        w.string(job_name(job));
    }
    if (auto id = model_id_of(job)) {
        w.key("id");
        codec::json_id::write(w, *id);
    }
    if (const auto* c = std::get_if<job::Cleanup>(&job)) {
        w.key("cache_path");
        model_opt_text(w, model_opt_path(c->cache_path));
        w.key("file_hash");
        model_opt_text(w, c->file_hash);
    }
    if (sorted) {
        w.key("type");
        w.string(job_name(job));
    }
    w.end_object();
}

// Jobs inside runs are written with "type" first, unlike the sorted text of a task's own job. Both
// forms go into the task key, so changing either order changes the keys of otherwise equal tasks.
void model_write_runs(codec::Writer& w, const std::vector<JobRun>& runs) {
    w.begin_array();
    for (const JobRun& r : runs) {
        w.begin_object();
        w.key("job");
        model_write_job(w, r.job, false);
        w.key("priority");
        w.integer(r.priority);
        w.key("delay");
        if (r.delay) {
            // A negative delay is written as zero, since the cast to unsigned below would turn it
            // into a huge number. The value is split into seconds and nanoseconds: 1500 ms becomes
            // secs 1 and nanos 500000000.
            const auto ms = r.delay->count() < 0 ? 0 : r.delay->count();
            w.begin_object();
            w.key("secs");
            w.uinteger(static_cast<std::uint64_t>(ms / 1000));
            w.key("nanos");
            w.uinteger(static_cast<std::uint64_t>(ms % 1000) * 1'000'000u);
            w.end_object();
        } else {
            w.null();
        }
        w.key("is_transient");
        w.boolean(r.transient);
        w.key("cascades");
        model_write_runs(w, r.cascades);
        w.end_object();
    }
    w.end_array();
}

// Null is a valid absent text; anything else that is not a string is an error.
Result<std::optional<std::string>, codec::Error> model_read_opt_text(const codec::Value& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return err(codec::invalid_type(v, "a string"));
    return std::optional<std::string>(v.as_string());
}

// Field `k` of kind `kind` from value `v` into `job`.
codec::Status model_read_field(Job& job, std::size_t kind, std::size_t k, const codec::Value& v) {
    if (kModelKinds[kind].fields == 1) {
        VL_TRY_ASSIGN(std::int64_t id, codec::json_id::deserialize(v));
        model_set_id(job, id);
        return {};
    }
    // Only Cleanup gets here: kinds with one field returned above, and kinds with none never enter
    // the callers' field loops. For any other alternative std::get would throw.
    auto& c = std::get<job::Cleanup>(job);
    VL_TRY_ASSIGN(std::optional<std::string> s, model_read_opt_text(v));
    if (k == 0) c.file_hash = std::move(s);
    else if (s) c.cache_path = std::filesystem::path(*s);
    else c.cache_path.reset();
    return {};
}

// Must agree with the positions in model_read_field: for Cleanup 0 is file_hash and 1 is
// cache_path. This is also the order of the array form, though the writer emits the two keys the
// other way round.
std::string_view model_field_name(std::size_t kind, std::size_t k) {
    if (kModelKinds[kind].fields == 1) return "id";
    return k == 0 ? "file_hash" : "cache_path";
}

// The match is exact and case-sensitive. The index returned is valid both for kModelKinds and for
// model_job_of_index.
Result<std::size_t, codec::Error> model_kind_of_name(const codec::Value& v) {
    if (!v.is_string()) return err(codec::invalid_type(v, "variant identifier"));
    for (std::size_t i = 0; i < kModelKinds.size(); ++i) {
        if (kModelKinds[i].wire == v.as_string()) return i;
    }
    return err(codec::unknown_variant(v.as_string(), kModelWireNames.data(), kModelWireNames.size()));
}

// Reads the positional form: the kind's name first, then its fields in order. ["cleanup", null,
// "x"] gives a Cleanup without file_hash and with cache_path "x"; ["index_add"] fails, with 0
// fields given where 1 is needed.
Result<Job, codec::Error> model_read_job_array(const codec::Array& a) {
    if (a.empty()) return err(codec::invalid_length(0, "internally tagged enum Job"));
    VL_TRY_ASSIGN(std::size_t kind, model_kind_of_name(a[0]));
    const KindInfo& info = kModelKinds[kind];
    // Cannot wrap around, because the empty array was refused above.
    const std::size_t given = a.size() - 1;
    if (given < info.fields) {
        return err(codec::invalid_length(given, "struct variant Job::" + std::string(info.camel) + " with " +
                                                    codec::elements(info.fields)));
    }
    if (given > info.fields) return err(codec::invalid_length(given, codec::elements(info.fields) + " in sequence"));
    Job job = model_job_of_index(kind);
    for (std::size_t k = 0; k < info.fields; ++k) VL_TRY(model_read_field(job, kind, k, a[k + 1]));
    return job;
}

Result<Job, codec::Error> model_read_job_object(const codec::Object& o) {
    // The kind is looked up in a pass of its own because "type" may stand anywhere in the object;
    // job_data_text puts it last. The pass covers the whole object so that a second "type" is
    // noticed.
    const codec::Value* type = nullptr;
    for (const auto& m : o) {
        if (m.key != "type") continue;
        if (type) return err(codec::duplicate_field("type"));
        type = &m.value;
    }
    if (!type) return err(codec::missing_field("type"));
    VL_TRY_ASSIGN(std::size_t kind, model_kind_of_name(*type));
    const KindInfo& info = kModelKinds[kind];
    Job job = model_job_of_index(kind);
    // One flag per field, sized for the largest count in kModelKinds; a kind with three fields
    // would need a longer array.
    bool seen[2] = {false, false};
    // Keys that are not fields of this kind are skipped without an error, "type" among them.
    for (const auto& m : o) {
        for (std::size_t k = 0; k < info.fields; ++k) {
            if (m.key != model_field_name(kind, k)) continue;
            if (seen[k]) return err(codec::duplicate_field(m.key));
            seen[k] = true;
            VL_TRY(model_read_field(job, kind, k, m.value));
        }
    }
    // The texts of a cleanup may be left out; an id may not.
    if (info.fields == 1 && !seen[0]) return err(codec::missing_field("id"));
    return job;
}

// Accepts null for no delay, a pair [secs, nanos], or an object in which both keys are required
// and others are ignored.
Result<std::optional<std::chrono::milliseconds>, codec::Error> model_read_delay(const codec::Value& v) {
    using R = std::optional<std::chrono::milliseconds>;
    if (v.is_null()) return R();
    std::uint64_t secs = 0, nanos = 0;
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() != 2) return err(codec::invalid_length(a.size(), "struct Duration with 2 elements"));
        VL_TRY(codec::detail::read_unsigned(a[0], std::numeric_limits<std::uint64_t>::max(), "u64", secs));
        VL_TRY(codec::detail::read_unsigned(a[1], std::numeric_limits<std::uint32_t>::max(), "u32", nanos));
    } else if (v.is_object()) {
        bool has_secs = false, has_nanos = false;
        for (const auto& m : v.as_object()) {
            if (m.key == "secs") {
                if (has_secs) return err(codec::duplicate_field("secs"));
                has_secs = true;
                VL_TRY(codec::detail::read_unsigned(m.value, std::numeric_limits<std::uint64_t>::max(), "u64", secs));
            } else if (m.key == "nanos") {
                if (has_nanos) return err(codec::duplicate_field("nanos"));
                has_nanos = true;
                VL_TRY(codec::detail::read_unsigned(m.value, std::numeric_limits<std::uint32_t>::max(), "u32", nanos));
            }
        }
        if (!has_secs) return err(codec::missing_field("secs"));
        if (!has_nanos) return err(codec::missing_field("nanos"));
    } else {
        return err(codec::invalid_type(v, "struct Duration"));
    }
    // Delays of this system are at most an hour; larger ones are refused
    // rather than overflowing the time arithmetic.
    constexpr std::uint64_t kMaxSecs = 100ull * 365 * 86400;
    if (secs > kMaxSecs) return err(codec::invalid_value("a duration of " + std::to_string(secs) + " s", "a delay of at most 100 years"));
    // Anything below a millisecond is cut off. Nanos may exceed one second and simply add up: secs
    // 2 with nanos 1500000000 gives 3500 ms.
    return R(std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000 + nanos / 1'000'000)));
}

// Declared ahead because runs and their cascades are read by two functions that call each other.
Result<std::vector<JobRun>, codec::Error> model_read_runs_value(const codec::Value& v);

Result<JobRun, codec::Error> model_read_run(const codec::Value& v) {
    JobRun run;
    // Both input forms fill these pointers, in the order of kKeys, so that the values are checked
    // and converted in one place below. They point into `v` and own nothing.
    const codec::Value* slots[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    static constexpr std::string_view kKeys[5] = {"job", "priority", "delay", "is_transient", "cascades"};
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() < 5) return err(codec::invalid_length(a.size(), "struct Run with 5 elements"));
        if (a.size() > 5) return err(codec::invalid_length(a.size(), "5 elements in sequence"));
        for (int i = 0; i < 5; ++i) slots[i] = &a[static_cast<std::size_t>(i)];
    } else if (v.is_object()) {
        for (const auto& m : v.as_object()) {
            for (int i = 0; i < 5; ++i) {
                if (m.key != kKeys[i]) continue;
                if (slots[i]) return err(codec::duplicate_field(m.key));
                slots[i] = &m.value;
            }
        }
        for (int i = 0; i < 5; ++i) {
            // Slot 2 is the delay, the one key an object may leave out; a missing delay and a null
            // one both end as no delay. The array form needs all five elements.
            if (!slots[i] && i != 2) return err(codec::missing_field(kKeys[i]));
        }
    } else {
        return err(codec::invalid_type(v, "struct Run"));
    }
    VL_TRY_ASSIGN(run.job, read_job_value(*slots[0]));
    std::int64_t priority = 0;
    VL_TRY(codec::detail::read_signed(*slots[1], std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max(), "i32", priority));
    // Loses nothing, since read_signed was given the int32 limits.
    run.priority = static_cast<std::int32_t>(priority);
    if (slots[2]) {
        VL_TRY_ASSIGN(run.delay, model_read_delay(*slots[2]));
    }
    if (!slots[3]->is_bool()) return err(codec::invalid_type(*slots[3], "a boolean"));
    run.transient = slots[3]->as_bool();
    VL_TRY_ASSIGN(run.cascades, model_read_runs_value(*slots[4]));
    return run;
}

// An empty array gives an empty list, which ends the recursion. One bad run at any depth fails the
// whole read, and no partial list is returned.
Result<std::vector<JobRun>, codec::Error> model_read_runs_value(const codec::Value& v) {
    if (!v.is_array()) return err(codec::invalid_type(v, "a sequence"));
    std::vector<JobRun> out;
    for (const auto& e : v.as_array()) {
        VL_TRY_ASSIGN(JobRun r, model_read_run(e));
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

std::string job_error_json(const JobError& e) {
    codec::Writer w;
    w.begin_object();
    w.key("error");
    // The message is written only for the other kinds; a worker panic drops whatever e.message
    // holds.
    if (e.kind == JobError::Kind::WorkerPanic) {
        w.string("worker_panic");
    } else {
        w.string("custom");
        w.key("message");
        w.string(e.message);
    }
    w.end_object();
    return w.take();
}

// The view points into the static table, so it outlives the job.
std::string_view job_name(const Job& job) { return kModelKinds[job.index()].wire; }

// Uses the table's second name, not the stored one: an IndexDelete with id 7 gives "IndexDelete {
// id: 7 }", and a kind without fields gives its bare name.
std::string job_debug(const Job& job) {
    std::string out(kModelKinds[job.index()].camel);
    if (auto id = model_id_of(job)) out += " { id: " + std::to_string(*id) + " }";
    if (const auto* c = std::get_if<job::Cleanup>(&job)) {
        auto opt = [](const std::optional<std::string>& s) { return s ? "Some(" + debug_quote(*s) + ")" : std::string("None"); };
        out += " { file_hash: " + opt(c->file_hash) + ", cache_path: " + opt(model_opt_path(c->cache_path)) + " }";
    }
    return out;
}

// The sorted form, which make_task stores as the task's data and hashes into its key.
std::string job_data_text(const Job& job) {
    codec::Writer w;
    model_write_job(w, job, true);
    return w.take();
}

std::string runs_text(const std::vector<JobRun>& runs) {
    codec::Writer w;
    model_write_runs(w, runs);
    return w.take();
}

// Serves both whole job texts and the "job" value inside a run, so both accept the object and the
// array form.
Result<Job, codec::Error> read_job_value(const codec::Value& v) {
    if (v.is_object()) return model_read_job_object(v.as_object());
    if (v.is_array()) return model_read_job_array(v.as_array());
    return err(codec::invalid_type(v, "internally tagged enum Job"));
}

Result<Job, codec::Error> read_job(std::string_view text) {
    VL_TRY_ASSIGN(codec::Value v, codec::parse(text));
    return read_job_value(v);
}

Result<std::vector<JobRun>, codec::Error> read_runs(std::string_view text) {
    VL_TRY_ASSIGN(codec::Value v, codec::parse(text));
    return model_read_runs_value(v);
}

// Fails only when no id can be drawn. The run's own transient flag is not carried into the task,
// whereas those of its cascades are kept in the cascades text.
Result<db::Task, Error> make_task(const JobRun& run, db::Flake& ids, const Clock& clock) {
    db::Task t;
    VL_TRY_ASSIGN(t.id, ids.next_id());
    t.created_at = util::time::now(clock);
    t.run_at = t.created_at;
    t.data = job_data_text(run.job);
    t.cascades = runs_text(run.cascades);
    t.name = std::string(job_name(run.job));
    // The key covers the job and its cascades only. Two runs that differ just in priority or delay
    // therefore get the same key, while a different cascade gives a different text to hash. No
    // separator is needed, as the first text is one complete JSON object and the second an array.
    const std::string keyed = t.data + t.cascades;
    unsigned char digest[SHA_DIGEST_LENGTH];
    // The plain SHA-1 functions, not the one-shot SHA1() or EVP: those set up
    // the crypto library's providers first, about a millisecond of CPU on the
    // first task of every start, while the server is still coming up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA_CTX sha;
    SHA1_Init(&sha);
    SHA1_Update(&sha, keyed.data(), keyed.size());
    SHA1_Final(digest, &sha);
#pragma GCC diagnostic pop
    static constexpr char kHex[] = "0123456789abcdef";
    // Each byte becomes two lowercase hex digits, high half first: 0xAF gives "af", and the 20
    // bytes give 40 characters.
    t.key.reserve(2 * SHA_DIGEST_LENGTH);
    for (unsigned char b : digest) {
        t.key += kHex[b >> 4];
        t.key += kHex[b & 0xF];
    }
    t.priority = run.priority;
    // Has to follow the plain assignments above, as it replaces two of them. Any delay, even zero,
    // sets the priority to 1: a run with priority 5 and a delay of 1500 ms is stored with priority
    // 1. The clock is read again, so run_at may lie slightly more than the delay after created_at.
    if (run.delay) {
        t.run_at = util::time::now(clock) + *run.delay;
        t.priority = 1;
    }
    return t;
}

}  // namespace vellora::core::task::jobs
