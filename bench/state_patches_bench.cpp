// The client-state tree under a stream of 10,000 changes as a busy session
// makes them: entry records arriving and changing, fetch progress, page
// scrolling, layout merges, notices and tag updates. Changes are applied
// through StateSync with a client connected, flushed every 50 changes (one
// engine turn), and each batch is encoded as the WebSocket frame the local
// server writes. Reports changes and patches per second and the bytes of
// the frames; a second run does the same with no client connected, and a
// third makes the full-state frame a new client receives.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "libs/codec/json_text.h"
#include "vellora_protocol/frame.h"
#include "vellora_uix/state/sync.h"

namespace vellora::uix::state {
namespace {

// Sets the stop condition in stream(), the length it is cut to, and the item count in report(), so
// the three stay in step.
constexpr int kChanges = 10000;
// 10,000 / 50 gives 200 drains inside the loop of run().
constexpr int kPerFlush = 50;

// Parses a JSON text instead of pushing fields one by one. Only id, name and rating vary, so a
// second entry() for the same id differs from the first in its rating alone.
codec::Value entry(int id, int rating) {
    const std::string n = std::to_string(id);
    return codec::parse_frame(
               R"({"id":"~n)" + n + R"(","parent_id":"~n1","name":"picture )" + n +
               R"(.png","name_pinyin":null,"description":null,"link":null,"tag_ids":["~n12","~n13"],"rating":)" +
               std::to_string(rating) +
               R"(,"size":204800,"content_type":"image/png","content_hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
               R"("created_at":"2024-01-02T03:04:05.678Z","updated_at":"2024-01-02T03:04:05.678Z","creation":null,)"
               R"("modification":null,"source_path":null,"mtime":"1704164645","is_folder":false,"file_type":"png",)"
               R"("media_type":"image","image_width":1920,"image_height":1080,"thumb_width":480,"thumb_height":270,)"
               R"("colors":[16777215,0,255],"has_alpha":false,"only_online":false,"only_local":false,"has_thumb":true,)"
               R"("thumb_hash":null,"sync_status":"finished","is_deleted":false})")
        .value();
}

// Builds the same changes on every call, which lets runs be compared. One step makes 3 to 7
// changes, so the loop takes 2752 steps (i = 0 to 2751): the first 2000 add ids 100000 to 101999,
// and the last 752 set ids 100000 to 100751 again. At i = 2000 the id is 100000 once more, with
// rating 2 where it was 0.
std::vector<StateChange> stream() {
    std::vector<StateChange> out;
    out.reserve(kChanges);
    for (int i = 0; out.size() < kChanges; ++i) {
        const int id = 100000 + i % 2000;  // the first pass adds entries, later ones change them
        out.push_back(StateChange::set("/~:entries|all/~n" + std::to_string(id), entry(id, i % 6)));
        codec::Value progress = codec::Value::object();
        progress.push("file_id", "~n" + std::to_string(id));
        progress.push("total", std::uint64_t{1000});
        // Stays below the total of 1000: i = 1000 starts again at 0.
        progress.push("done", static_cast<std::uint64_t>(i % 1000));
        out.push_back(StateChange::set("/fetching/~n" + std::to_string(id), std::move(progress)));
        // Must follow the set of the same path. For i = 0, 3, 6 and so on the progress is gone
        // again by the end of the step; the others stay in the tree.
        if (i % 3 == 0) out.push_back(StateChange::remove("/fetching/~n" + std::to_string(id)));
        codec::Value scroll = codec::Value::object();
        scroll.push("y", static_cast<std::uint64_t>(i * 40));
        scroll.push("have_more", i % 7 != 0);
        out.push_back(StateChange::merge("/pages/~i1/waterfall", std::move(scroll)));
        // i is a multiple of 10 here, so i % 50 yields just 0, 10, 20, 30 and 40, and the tag sets
        // keep hitting the five ids 7, 17, 27, 37 and 47. Notices are pushed and not removed, 276
        // of them over the stream.
        if (i % 10 == 0) {
            codec::Value layout = codec::Value::object();
            layout.push("width", static_cast<std::uint64_t>(1000 + i % 300));
            layout.push("height", std::uint64_t{800});
            out.push_back(StateChange::merge("/settings/layout", std::move(layout)));
            codec::Value notice = codec::Value::object();
            notice.push("type", "info");
            notice.push("message", "已导入 " + std::to_string(i) + " 个文件");
            out.push_back(StateChange::push("/notifications", std::move(notice)));
            codec::Value tag = codec::Value::object();
            tag.push("id", "~n" + std::to_string(7 + i % 50));
            tag.push("name", "标签" + std::to_string(i % 50));
            tag.push("revision", static_cast<std::uint64_t>(i));
            out.push_back(StateChange::set("/~:tags|all/~n" + std::to_string(7 + i % 50), std::move(tag)));
        }
    }
    // The last step can overshoot: it brings the count to 10,002, and the cut drops its remove and
    // its scroll merge.
    out.resize(kChanges);
    return out;
}

struct Totals {
    std::size_t patches = 0;
    std::size_t frames = 0;
    std::size_t frame_bytes = 0;
};

// Moves the changes out of the vector, so a caller needs a fresh stream() for each run.
Totals run(std::vector<StateChange>& changes, bool connected) {
    auto [tx, rx] = Channel<protocol::Message>::unbounded();
    // The callback is empty because drain() calls flush itself, on this same thread.
    StateSync sync([] {}, tx);
    sync.set_connected(connected);
    Totals t;
    auto drain = [&] {
        sync.flush();
        while (auto m = rx.try_recv()) {
            auto& batch = std::get<protocol::message::Patch>(*m);
            // Count before the encode below, which moves the patches out of the batch.
            t.patches += batch.patches.size();
            auto text = protocol::frame::encode(protocol::ProtocolFrame(protocol::frame_kind::StatePatch{std::move(batch.patches)}));
            t.frame_bytes += text->size();
            ++t.frames;
        }
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        sync.update(std::move(changes[i]));
        // The first drain comes at i = 49, after 50 changes.
        if ((i + 1) % kPerFlush == 0) drain();
    }
    // Picks up a last group of fewer than 50, should the two constants stop dividing evenly.
    drain();
    benchmark::DoNotOptimize(sync.queued_patches());
    return t;
}

// Takes the totals of one run, the last. The stream is the same every time, so multiplying by the
// iterations gives the patches of the whole benchmark, and kIsRate divides that by the measured
// time. The plain counters stay per run.
void report(benchmark::State& state, const Totals& t) {
    state.SetItemsProcessed(state.iterations() * kChanges);
    state.counters["patches_per_s"] =
        benchmark::Counter(static_cast<double>(t.patches) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["patches"] = static_cast<double>(t.patches);
    state.counters["frames"] = static_cast<double>(t.frames);
    state.counters["frame_bytes"] = static_cast<double>(t.frame_bytes);
    // Guards the division for a run that yields no patches.
    state.counters["bytes_per_patch"] = t.patches ? static_cast<double>(t.frame_bytes) / static_cast<double>(t.patches) : 0;
}

void BM_PatchStreamConnected(benchmark::State& state) {
    Totals t;
    for (auto _ : state) {
        // Building the stream parses thousands of entry texts, which would otherwise be counted as
        // tree work.
        state.PauseTiming();
        auto changes = stream();
        state.ResumeTiming();
        t = run(changes, true);
    }
    report(state, t);
}
BENCHMARK(BM_PatchStreamConnected)->Unit(benchmark::kMillisecond);

// The same stream with nobody connected: the tree changes, no patch is kept.
void BM_PatchStreamNoClient(benchmark::State& state) {
    Totals t;
    for (auto _ : state) {
        state.PauseTiming();
        auto changes = stream();
        state.ResumeTiming();
        // drain() still runs every 50 changes, so the cost of flushing with nobody connected is
        // part of the time.
        t = run(changes, false);
    }
    report(state, t);
}
BENCHMARK(BM_PatchStreamNoClient)->Unit(benchmark::kMillisecond);

// The frame a client that connects after the stream receives.
void BM_FullStateFrame(benchmark::State& state) {
    auto changes = stream();
    auto [tx, rx] = Channel<protocol::Message>::unbounded();
    StateSync sync([] {}, tx);
    for (auto& c : changes) sync.update(std::move(c));
    // Comes after the updates, whereas run() sets the flag before the first one.
    sync.set_connected(true);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Has to be asked for again in every round, since the encode below moves the patches out.
        // try_recv does not wait, so flush must have put the Patch message in the channel before
        // it.
        sync.flush_all_state();
        sync.flush();
        auto m = rx.try_recv();
        auto& batch = std::get<protocol::message::Patch>(*m);
        auto text = protocol::frame::encode(protocol::ProtocolFrame(protocol::frame_kind::StatePatch{std::move(batch.patches)}));
        bytes = text->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullStateFrame)->Unit(benchmark::kMillisecond);

// The anchor for the frame above: nlohmann/json dumping the same frame.
void BM_FullStateFrameNlohmannDump(benchmark::State& state) {
    auto changes = stream();
    auto [tx, rx] = Channel<protocol::Message>::unbounded();
    StateSync sync([] {}, tx);
    for (auto& c : changes) sync.update(std::move(c));
    sync.set_connected(true);
    sync.flush_all_state();
    sync.flush();
    auto m = rx.try_recv();
    auto& batch = std::get<protocol::message::Patch>(*m);
    auto text = protocol::frame::encode(protocol::ProtocolFrame(protocol::frame_kind::StatePatch{std::move(batch.patches)}));
    // Parsed once, outside the timing. The loop measures the dump alone, while BM_FullStateFrame
    // also times gathering the state from the tree. nlohmann::json sorts object keys, so their
    // order may differ from the encoder's text.
    const nlohmann::json j = nlohmann::json::parse(*text);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = j.dump().size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullStateFrameNlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vellora::uix::state

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
