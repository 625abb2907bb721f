// Decoding and encoding a mixed stream of protocol frames, as one session of
// the desktop application sees it: requests and their answers, interface
// events, user actions and state patches; one large answer frame of about
// 1 MB; and the full-state frame a client gets when it connects (about 1.5 MB),
// made from the state tree as the engine makes it. The peers parse and dump
// the same texts with nlohmann/json and Boost.JSON. Rounds are interleaved;
// prints best and median messages per second (or milliseconds) of each and the
// ratio peer time / our time (higher is better for us).
#include <algorithm>
#include <boost/json/src.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vellora_protocol/frame.h"
#include "vellora_uix/state/sync.h"

namespace vellora::protocol {
namespace {

// The record is spliced from raw string pieces with nothing escaped, so any text put in must
// already be valid inside a JSON string. Only the id and the name vary: i = 3 gives id "1000003"
// and name "picture 3.png".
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
    // Twenty turns of four frames plus three more on turns 0, 4, 8, 12 and 16 make 80 + 15 = 95
    // frames. The closing \r\n sits in an ordinary literal because a raw string would keep the
    // backslashes as characters. It is JSON whitespace, so the peers can parse the same texts.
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
    // Four frames a turn for twenty turns, 80 in all. Odd turns answer with the ten-entry array
    // and even turns with "pong", so small and large answers alternate.
    std::vector<ProtocolFrame> f;
    std::string entries = "[";
    for (int i = 0; i < 10; ++i) entries += (i ? "," : "") + entry_json(i);
    entries += "]";
    // Parsed once here and copied into the ten odd-numbered answers, because a Response holds a
    // codec::Value. The patches below take their values as JSON text instead, and a Dissoc carries
    // none.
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

using Clock = std::chrono::steady_clock;

// Wall time of one call on a monotonic clock. Whatever f computes has to reach something
// observable, or the optimiser may drop the work being timed.
template <class F>
double seconds(F f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One sample in seconds per round for each contender. The three vectors must be non-empty before
// print, since both the minimum and the median read an element unconditionally.
struct Figures {
    std::vector<double> ours, anchor, boost;
    // per_round is the number of messages behind one sample and is used only when rate is true:
    // 19,000 messages in 0.0095 s print as 2,000,000 msg/s. Otherwise the sample itself is printed
    // in milliseconds.
    void print(const char* what, double per_round, bool rate) const {
        auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
        // Takes a copy, so sorting leaves the stored samples in round order. With 15 samples it
        // picks the eighth smallest; with an even count it picks the upper of the two middle ones,
        // v[2] of four.
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double ob = best(ours), om = median(ours);
        auto peer = [&](const char* name, const std::vector<double>& p) {
            // Ratios divide times even where rates are printed, so 0.03 s for the peer against
            // 0.01 s for ours gives 3.00. The two best times may come from different rounds.
            const double pb = best(p), pm = median(p);
            if (rate)
                std::printf(" | %s best %10.0f median %10.0f msg/s ratio best %.2f median %.2f", name, per_round / pb,
                            per_round / pm, pb / ob, pm / om);
            else
                std::printf(" | %s best %7.2f median %7.2f ms ratio best %.2f median %.2f", name, pb * 1e3, pm * 1e3,
                            pb / ob, pm / om);
        };
        if (rate)
            std::printf("%-26s ours best %10.0f median %10.0f msg/s", what, per_round / ob, per_round / om);
        else
            std::printf("%-26s ours best %7.2f median %7.2f ms", what, ob * 1e3, om * 1e3);
        peer("nlohmann", anchor);
        peer("Boost.JSON", boost);
        std::printf("\n");
    }
};

// Joins 1,500 records into one array text, with the comma put before each record but the first.
// The parse result is not tested, so entry_json has to stay valid JSON.
codec::Value big_answer() {
    std::string entries = "[";
    for (int i = 0; i < 1500; ++i) entries += (i ? "," : "") + entry_json(i);
    entries += "]";
    return codec::parse_frame(entries).value();
}

// The state tree after a busy session: 2,000 entry records, fetch progress,
// page scrolling, layout, notices and tags, as the engine holds them.
codec::Value state_entry(int id, int rating) {
    // Carries the same fields as entry_json, but ids are written with the "~n" prefix that the
    // state paths use. The rating is a parameter so that a second write of the same id can change
    // the record.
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

void fill_state(uix::state::StateSync& sync) {
    using uix::state::StateChange;
    std::vector<StateChange> changes;
    // The size is tested between turns, so the last turn can overshoot: 2,751 turns give 9,998
    // changes and the next adds four, making 10,002.
    for (int i = 0; changes.size() < 10000; ++i) {
        // Ids run from 100000 to 101999 and then repeat, so the first 752 entries are written
        // twice. Id 100000 gets rating 0 at i = 0 and rating 2 at i = 2000, which makes the second
        // write a real change.
        const int id = 100000 + i % 2000;
        changes.push_back(StateChange::set("/~:entries|all/~n" + std::to_string(id), state_entry(id, i % 6)));
        codec::Value progress = codec::Value::object();
        progress.push("file_id", "~n" + std::to_string(id));
        progress.push("total", std::uint64_t{1000});
        progress.push("done", static_cast<std::uint64_t>(i % 1000));
        changes.push_back(StateChange::set("/fetching/~n" + std::to_string(id), std::move(progress)));
        // Must follow the set for the same id, or the record would stay. Every third turn thus
        // ends its fetch, while the others leave their progress in the tree.
        if (i % 3 == 0) changes.push_back(StateChange::remove("/fetching/~n" + std::to_string(id)));
        codec::Value scroll = codec::Value::object();
        scroll.push("y", static_cast<std::uint64_t>(i * 40));
        scroll.push("have_more", i % 7 != 0);
        changes.push_back(StateChange::merge("/pages/~i1/waterfall", std::move(scroll)));
        // Runs on 276 of the turns. As i is a multiple of 10 here, i % 50 takes just five values,
        // so the tag ids are 7, 17, 27, 37 and 47, each rewritten with a newer revision.
        if (i % 10 == 0) {
            codec::Value layout = codec::Value::object();
            layout.push("width", static_cast<std::uint64_t>(1000 + i % 300));
            layout.push("height", std::uint64_t{800});
            changes.push_back(StateChange::merge("/settings/layout", std::move(layout)));
            codec::Value notice = codec::Value::object();
            notice.push("type", "info");
            notice.push("message", "已导入 " + std::to_string(i) + " 个文件");
            changes.push_back(StateChange::push("/notifications", std::move(notice)));
            codec::Value tag = codec::Value::object();
            tag.push("id", "~n" + std::to_string(7 + i % 50));
            tag.push("name", "标签" + std::to_string(i % 50));
            tag.push("revision", static_cast<std::uint64_t>(i));
            changes.push_back(StateChange::set("/~:tags|all/~n" + std::to_string(7 + i % 50), std::move(tag)));
        }
    }
    // Cuts the overshoot to exactly 10,000 by dropping the last turn's remove and scroll merge.
    // resize needs StateChange to be default constructible even though it shrinks here.
    changes.resize(10000);
    for (auto& c : changes) sync.update(std::move(c));
}

// What a connecting client costs: the tree's full state queued, flushed and
// written as the frame the server sends.
std::string full_state_frame(uix::state::StateSync& sync, Receiver<Message>& rx) {
    // Queueing has to come before the flush, and both before try_recv, which does not wait for a
    // message. The sync must already be marked connected.
    sync.flush_all_state();
    sync.flush();
    auto m = rx.try_recv();
    // std::get throws if the message is of another kind. One message is taken per call, so a
    // leftover in the channel would be read by the next call in place of its own batch.
    auto& batch = std::get<message::Patch>(*m);
    return frame::encode(ProtocolFrame(frame_kind::StatePatch{std::move(batch.patches)})).value();
}

}  // namespace
}  // namespace vellora::protocol

int main(int argc, char** argv) {
    using namespace vellora::protocol;
    // atoi yields 0 for text that is no number, and the maximum lifts that and negative values to
    // 1. At least one round therefore runs, which Figures::print relies on.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    constexpr int kRepeat = 200;  // stream passes per round

    const auto in = incoming();
    const auto out = outgoing();
    // The anchor dumps the same values: our encoded texts, parsed once.
    std::vector<nlohmann::json> out_json;
    // Parsing happens here, outside the timed part, so the peers' encode samples cover serialising
    // alone. nlohmann::json keeps object keys sorted, so its dumps may order members differently
    // from our texts.
    for (const auto& f : out) out_json.push_back(nlohmann::json::parse(frame::encode(f).value()));
    const ProtocolFrame big = frame_kind::Response{1, response::Ok{big_answer()}};
    const std::string big_text = frame::encode(big).value();
    const nlohmann::json big_json = nlohmann::json::parse(big_text);
    std::vector<boost::json::value> out_boost;
    for (const auto& f : out) out_boost.push_back(boost::json::parse(frame::encode(f).value()));
    const boost::json::value big_boost = boost::json::parse(big_text);

    // One thread both sends and receives, so the channel is unbounded: a full bounded one would
    // have nobody to drain it during a flush.
    auto [state_tx, state_rx] = vellora::Channel<Message>::unbounded();
    vellora::uix::state::StateSync state_sync([] {}, state_tx);
    fill_state(state_sync);  // nobody connected yet: no patches kept
    // Switched on after the fill, so that the first batch does not also carry the 10,000 single
    // changes.
    state_sync.set_connected(true);
    // Reference for the later rounds. The tree is not updated again, so each round's frame must
    // come out at this same length.
    const std::string full_text = full_state_frame(state_sync, state_rx);
    const nlohmann::json full_json = nlohmann::json::parse(full_text);
    const boost::json::value full_boost = boost::json::parse(full_text);

    Figures dec, enc, big_enc, big_dec, full_enc;
    // Collects a number from every timed call and feeds the exit status, so that the optimiser
    // cannot discard the work.
    std::size_t sink = 0;
    for (int r = 0; r < rounds; ++r) {
        dec.ours.push_back(seconds([&] {
            for (int k = 0; k < kRepeat; ++k)
                for (const auto& t : in) {
                    auto f = frame::decode(t);
                    // A rejected frame could return early and count as a fast decode, so the run
                    // stops instead. The peers' parsers throw on bad input.
                    if (!f.ok()) std::abort();
                    sink += f->index();
                }
        }));
        dec.anchor.push_back(seconds([&] {
            for (int k = 0; k < kRepeat; ++k)
                for (const auto& t : in) sink += nlohmann::json::parse(t).size();
        }));
        dec.boost.push_back(seconds([&] {
            for (int k = 0; k < kRepeat; ++k)
                for (const auto& t : in) sink += boost::json::parse(t).as_array().size();
        }));
        enc.ours.push_back(seconds([&] {
            for (int k = 0; k < kRepeat; ++k)
                for (const auto& f : out) sink += frame::encode(f).value().size();
        }));
        enc.anchor.push_back(seconds([&] {
            for (int k = 0; k < kRepeat; ++k)
                for (const auto& j : out_json) sink += j.dump().size();
        }));
        enc.boost.push_back(seconds([&] {
            for (int k = 0; k < kRepeat; ++k)
                for (const auto& j : out_boost) sink += boost::json::serialize(j).size();
        }));
        big_enc.ours.push_back(seconds([&] { sink += frame::encode(big).value().size(); }));
        big_enc.anchor.push_back(seconds([&] { sink += big_json.dump().size(); }));
        big_enc.boost.push_back(seconds([&] { sink += boost::json::serialize(big_boost).size(); }));
        big_dec.ours.push_back(seconds([&] { sink += frame::decode(big_text).value().index(); }));
        big_dec.anchor.push_back(seconds([&] { sink += nlohmann::json::parse(big_text).size(); }));
        big_dec.boost.push_back(seconds([&] { sink += boost::json::parse(big_text).as_array().size(); }));
        // Our sample covers queueing, flushing, receiving and encoding, while the peers below just
        // serialise a tree they already hold. The length check compares size, not content.
        full_enc.ours.push_back(seconds([&] {
            const std::string t = full_state_frame(state_sync, state_rx);
            if (t.size() != full_text.size()) std::abort();
            sink += t.size();
        }));
        full_enc.anchor.push_back(seconds([&] { sink += full_json.dump().size(); }));
        full_enc.boost.push_back(seconds([&] { sink += boost::json::serialize(full_boost).size(); }));
    }
    std::printf("%d interleaved rounds; %zu incoming and %zu outgoing frames per pass, %d passes a round; "
                "large frame %zu bytes, full-state frame %zu bytes\n",
                rounds, in.size(), out.size(), kRepeat, big_text.size(), full_text.size());
    // 95 frames times 200 passes is 19,000 messages per sample; the encode row has 80 times 200,
    // or 16,000.
    dec.print("decode mixed stream", static_cast<double>(in.size()) * kRepeat, true);
    enc.print("encode mixed stream", static_cast<double>(out.size()) * kRepeat, true);
    big_enc.print("encode large frame", 1, false);
    big_dec.print("decode large frame", 1, false);
    full_enc.print("full-state frame", 1, false);
    // FNV-1a of every text written, to show two builds write the same bytes.
    std::uint64_t digest = 14695981039346656037ull;
    auto mix = [&](const std::string& t) {
        // Read as unsigned char so that UTF-8 bytes above 127, such as those in the tag names, are
        // not sign-extended before the xor. The product wraps modulo 2^64, and the digest depends
        // on the order in which texts are mixed.
        for (unsigned char c : t) digest = (digest ^ c) * 1099511628211ull;
    };
    for (const auto& f : out) mix(frame::encode(f).value());
    mix(big_text);
    mix(full_text);
    std::printf("digest of the written frames %016llx\n", static_cast<unsigned long long>(digest));
    // Makes sink observable. It includes the full-state frame's length from each round, far above
    // 42, so the normal exit status is 0.
    return sink == 42 ? 1 : 0;
}
