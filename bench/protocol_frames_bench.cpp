// Decoding and encoding a mixed stream of protocol frames, as one session of
// the desktop application sees it: requests and their answers, interface
// events, user actions and state patches. Reports messages per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vellora_protocol/frame.h"

namespace vellora::protocol {
namespace {

std::string entry_json(int i) {
    const std::string id = std::to_string(1000000 + i);
    return R"({"id":")" + id + R"(","parent_id":"1","name":"picture )" + std::to_string(i) +
           R"(.png","name_pinyin":null,"description":null,"link":null,"tag_ids":["12","13"],"rating":3,)"
           R"("size":204800,"content_type":"image/png","content_hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
           R"("created_at":"2024-01-02T03:04:05.678Z","updated_at":"2024-01-02T03:04:05.678Z","creation":null,)"
           R"("modification":null,"source_path":null,"mtime":"1704164645","is_folder":false,"file_type":"png",)"
           R"("media_type":"image","image_width":1920,"image_height":1080,"thumb_width":480,"thumb_height":270,)"
           R"("colors":[16777215,0,255],"has_alpha":false,"only_online":false,"only_local":false,"has_thumb":true,)"
           R"("thumb_hash":null,"sync_status":"finished","is_deleted":false})";
}

// Incoming frames, in the proportions of an interactive session.
std::vector<std::string> incoming() {
    std::vector<std::string> f;
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        f.push_back(R"([94,{"ns":"view","type":"scroll","data":{"page_id":1,"view_id":2,"x":0,"y":)" + n + "}}]\r\n");
        f.push_back(R"([94,{"ns":"page","type":"update_selection","data":{"op":"toggle","ids":[")" + n + R"("]}}])" "\r\n");
        f.push_back("[63," + n + R"(,{"type":"get_tags","tag_name":"re"}])" "\r\n");
        f.push_back("[63," + n + R"(,{"type":"ping"}])" "\r\n");
        if (i % 4 == 0) {
            f.push_back(R"([58,{"type":"action","action":{"type":"create","data":[)" + n +
                        R"(,{"type":"update_entry_tags","data":{"entry_ids":["12","13"],"tags":[{"type":"id","value":"7"},{"type":"name","value":{"temp_id":"t1","name":"red"}}]}}]}}])" "\r\n");
            f.push_back(R"([94,{"ns":"router","type":"push","data":{"route":{"id":3,"page":"files_folder","params":{"folder_id":"12","ancestor_ids":["1","5"]},"modal":false}}}])" "\r\n");
            f.push_back(R"([94,{"ns":"window","type":"resize","data":{"width":1280,"height":800}}])" "\r\n");
        }
    }
    return f;
}

// Outgoing frames: answers, library events and state patches.
std::vector<ProtocolFrame> outgoing() {
    std::vector<ProtocolFrame> f;
    std::string entries = "[";
    for (int i = 0; i < 10; ++i) entries += (i ? "," : "") + entry_json(i);
    entries += "]";
    auto result = codec::parse_frame(entries);
    for (int i = 0; i < 20; ++i) {
        const auto seq = static_cast<std::uint64_t>(i);
        f.push_back(frame_kind::Response{seq, response::Ok{i % 2 ? result.value() : codec::Value("pong")}});
        f.push_back(frame_kind::StatePatch{{Patch{PatchKind::Assoc, "/~:entries|all/~n" + std::to_string(i), entry_json(i)},
                                            Patch{PatchKind::Merge, "/selection", R"({"ids":["12"],"anchor":"12"})"},
                                            Patch{PatchKind::Dissoc, "/fetching/~n12", std::nullopt}}});
        f.push_back(frame_kind::Event{ViewEvent(view::ExpandFolder{12, true})});
        f.push_back(frame_kind::Event{core::records::LibraryEvent(core::records::library_event::FileFetchProgress{12, 100, seq})});
    }
    return f;
}

void BM_DecodeMixedStream(benchmark::State& state) {
    const auto frames = incoming();
    std::int64_t n = 0;
    for (auto _ : state) {
        for (const auto& t : frames) {
            auto r = frame::decode(t);
            if (!r.ok()) state.SkipWithError(r.error().text.c_str());
            benchmark::DoNotOptimize(r);
        }
        n += static_cast<std::int64_t>(frames.size());
    }
    state.counters["messages_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeMixedStream);

void BM_EncodeMixedStream(benchmark::State& state) {
    const auto frames = outgoing();
    std::int64_t n = 0;
    for (auto _ : state) {
        for (const auto& f : frames) {
            auto r = frame::encode(f);
            benchmark::DoNotOptimize(r);
        }
        n += static_cast<std::int64_t>(frames.size());
    }
    state.counters["messages_per_second"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeMixedStream);

}  // namespace
}  // namespace vellora::protocol

BENCHMARK_MAIN();
