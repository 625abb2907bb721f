#include "vellora_core/db/flake.h"

#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace vellora::core::db {
namespace {

using namespace std::chrono;

system_clock::time_point at_ms(int64_t ms) { return system_clock::time_point(milliseconds(ms)); }
int64_t to_millis(system_clock::time_point t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// A wall clock that never moves by itself, not even while sleeping; only
// steady time passes. Stands for a clock that stays behind.
class StuckClock : public Clock {
public:
    explicit StuckClock(system_clock::time_point t) : sys_(t) {}
    system_clock::time_point now() const override { return sys_; }
    steady_clock::time_point steady_now() const override { return steady_; }
    void sleep_for(nanoseconds d) override { steady_ += duration_cast<steady_clock::duration>(d); }
    void set(system_clock::time_point t) { sys_ = t; }

private:
    system_clock::time_point sys_;
    steady_clock::time_point steady_{};
};

std::shared_ptr<Flake> make(int64_t node, Clock& clock) {
    auto f = Flake::create(node, clock);
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : nullptr;
}

TEST(FlakeTest, IdLayout) {
    ManualClock clock(at_ms(Flake::kEpoch + 1));
    auto flake = make(1001, clock);
    EXPECT_EQ(*flake->next_id(), 5219328);  // (1 << 22) | (1001 << 10)
    EXPECT_EQ(*flake->next_id(), 5219329);  // same millisecond: only the sequence differs
    clock.advance(milliseconds(1));
    EXPECT_EQ(*flake->next_id(), (int64_t{2} << 22) | (1001 << 10));
}

TEST(FlakeTest, SequenceExhaustedMovesToTheNextMillisecond) {
    ManualClock clock(at_ms(Flake::kEpoch + 100));
    auto flake = make(7, clock);
    int64_t prev = 0;
    for (int i = 0; i < 1024; ++i) {
        int64_t id = *flake->next_id();
        EXPECT_GT(id, prev);
        prev = id;
    }
    EXPECT_EQ(prev & 0x3FF, 1023);
    int64_t id = *flake->next_id();  // the 1025th
    EXPECT_EQ(id & 0x3FF, 0);
    EXPECT_EQ(id >> 22, 101);
    EXPECT_EQ(to_millis(clock.now()), Flake::kEpoch + 101);
}

TEST(FlakeTest, ClockSetBackIsWaitedOut) {
    ManualClock clock(at_ms(Flake::kEpoch + 1000));
    auto flake = make(1, clock);
    int64_t first = *flake->next_id();
    clock.set(at_ms(Flake::kEpoch + 995));
    auto steady_before = clock.steady_now();
    int64_t second = *flake->next_id();
    EXPECT_GT(second, first);
    EXPECT_EQ(duration_cast<milliseconds>(clock.steady_now() - steady_before).count(), 5);
}

// A clock set back far (a correction by a minute and a half) or before the
// generator's epoch is not waited for: ids go on from the last one at once,
// strictly increasing, and follow the clock again once it has passed them.
TEST(FlakeTest, AClockSetBackFarGoesOnFromTheLastIdWithoutWaiting) {
    for (int64_t back : {int64_t{90'000}, int64_t{5 * 365LL * 86'400'000}}) {
        StuckClock clock(at_ms(Flake::kEpoch + 100'000));
        auto flake = make(1, clock);
        int64_t prev = *flake->next_id();
        clock.set(at_ms(Flake::kEpoch + 100'000 - back));
        for (int i = 0; i < 3000; ++i) {  // past one millisecond's sequence
            auto id = flake->next_id();
            ASSERT_TRUE(id.ok()) << id.error().message();
            ASSERT_GT(*id, prev);
            prev = *id;
        }
        EXPECT_EQ(clock.steady_now().time_since_epoch(), nanoseconds(0)) << back;
        clock.set(at_ms(Flake::kEpoch + 100'010));
        const int64_t after = *flake->next_id();
        EXPECT_GT(after, prev);
        EXPECT_EQ(after >> 22, 100'010);
    }
}

TEST(FlakeTest, AClockThatDoesNotMoveDelaysAnIdOnlyByTheBoundedWait) {
    StuckClock clock(at_ms(Flake::kEpoch + 5000));
    auto flake = make(1, clock);
    int64_t first = *flake->next_id();
    clock.set(at_ms(Flake::kEpoch + 4990));  // 10 ms behind: waited for, in vain
    auto r = flake->next_id();
    ASSERT_TRUE(r.ok());
    EXPECT_GT(*r, first);
    EXPECT_EQ(clock.steady_now().time_since_epoch(), Flake::kMaxClockWait);
}

TEST(FlakeTest, ClockBeforeUnixEpochIsRefused) {
    StuckClock clock(system_clock::time_point(milliseconds(-1)));
    auto flake = make(1, clock);
    auto r = flake->next_id();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("Now should be later than UNIX EPOCH!"), std::string::npos);
}

TEST(FlakeTest, AUsedUpSequenceOnAStuckClockRepeatsNoId) {
    StuckClock clock(at_ms(Flake::kEpoch + 10));
    auto flake = make(3, clock);
    std::set<int64_t> ids;
    for (int i = 0; i < 1024; ++i) ids.insert(*flake->next_id());
    const int64_t next = *flake->next_id();  // sequence used up and the clock does not move
    EXPECT_GT(next, *ids.rbegin());
    EXPECT_EQ(next & 0x3FF, 0);
    EXPECT_EQ(next >> 22, 11);
    clock.set(at_ms(Flake::kEpoch + 12));
    int64_t id = *flake->next_id();
    EXPECT_GT(id, next);
    EXPECT_EQ(id & 0x3FF, 0);
}

// A generator made after a restart and told the largest stored id makes only
// larger ids, whatever the clock read when the stored ids were made: ahead of
// today's (corrected since), before the generator epoch (a dead clock battery
// both times), or another device's clock far ahead. It does not wait for the
// clock to catch up, and a stored id older than the clock changes nothing.
TEST(FlakeTest, AGeneratorToldTheLargestStoredIdMakesOnlyLargerOnes) {
    const int64_t now = Flake::kEpoch + 100'000'000;
    const int64_t year = 365LL * 86'400'000;
    struct Case {
        const char* what;
        int64_t stored_at_ms;
        int64_t stored_node;
        int stored_count;
        int64_t clock_ms;
    };
    const Case cases[] = {
        {"clock 40 s fast, then corrected", now + 40'000, 1001, 3000, now},
        {"clock before the generator epoch both times", Flake::kEpoch - 20 * year, 1001, 3000,
         Flake::kEpoch - 20 * year},
        {"another device's clock a year ahead", now + year, 7, 10, now},
        {"a used-up millisecond of another device, clock there", now, 4095, 1024, now},
        {"stored ids older than the clock", now - 60'000, 1001, 3000, now},
    };
    for (const Case& c : cases) {
        StuckClock before(at_ms(c.stored_at_ms));
        auto first = make(c.stored_node, before);
        std::set<int64_t> stored;
        for (int i = 0; i < c.stored_count; ++i) stored.insert(*first->next_id());
        const int64_t largest = *stored.rbegin();

        StuckClock clock(at_ms(c.clock_ms));
        auto again = make(1001, clock);
        again->continue_after(largest);
        int64_t prev = largest;
        for (int i = 0; i < 3000; ++i) {
            auto id = again->next_id();
            ASSERT_TRUE(id.ok()) << c.what << ": " << id.error().message();
            ASSERT_GT(*id, prev) << c.what;
            ASSERT_EQ(stored.count(*id), 0u) << c.what;
            if (i == 0 && c.clock_ms - Flake::kEpoch > (largest >> 22)) {
                EXPECT_EQ(*id >> 22, c.clock_ms - Flake::kEpoch) << c.what;  // follows the clock
            }
            prev = *id;
        }
        EXPECT_LE(clock.steady_now().time_since_epoch(), Flake::kMaxClockWait) << c.what;
    }
}

// A wall clock that does not move while steady time does (stuck at the last
// id's millisecond, or a little behind it) is waited for once: the ids after
// that go on at once over many used-up sequences, and follow the clock again
// once it moves.
TEST(FlakeTest, AClockThatDoesNotMoveIsWaitedForOnlyOnce) {
    for (int64_t back : {int64_t{0}, int64_t{10}}) {
        StuckClock clock(at_ms(Flake::kEpoch + 5000));
        auto flake = make(1, clock);
        int64_t prev = *flake->next_id();
        clock.set(at_ms(Flake::kEpoch + 5000 - back));
        for (int i = 0; i < 5 * 1024; ++i) {
            auto id = flake->next_id();
            ASSERT_TRUE(id.ok()) << id.error().message();
            ASSERT_GT(*id, prev);
            prev = *id;
        }
        EXPECT_EQ(clock.steady_now().time_since_epoch(), Flake::kMaxClockWait) << back;
        clock.set(at_ms(Flake::kEpoch + 6000));
        const int64_t moved = *flake->next_id();
        EXPECT_GT(moved, prev);
        EXPECT_EQ(moved >> 22, 6000) << back;
    }
}

// Ids hold 41 bits of milliseconds after the epoch (until July 2091): a later
// clock, or a stored id at the very end of the range, gives an error, never a
// negative id or one that comes round to today's again.
TEST(FlakeTest, TimesBeyondTheIdRangeAreRefused) {
    const int64_t last = Flake::kEpoch + (int64_t{1} << 41) - 1;
    const int64_t year = 365LL * 86'400'000;
    struct Case {
        int64_t clock_ms;
        std::optional<int64_t> stored;
        int asked;
        int made;
    };
    const Case cases[] = {
        {last, std::nullopt, 1025, 1024},  // the last millisecond's sequence, then no more
        {last + 1, std::nullopt, 1, 0},
        {Flake::kEpoch + (int64_t{1} << 42) + 1000, std::nullopt, 1, 0},  // 2161: would repeat 2021's ids
        {Flake::kEpoch + 178 * year, std::nullopt, 1, 0},                  // 2200
        {Flake::kEpoch + 1000, std::numeric_limits<int64_t>::max(), 1, 0},
    };
    for (const Case& c : cases) {
        StuckClock clock(at_ms(c.clock_ms));
        auto flake = make(4095, clock);
        if (c.stored) flake->continue_after(*c.stored);
        int made = 0;
        int64_t prev = 0;
        for (int i = 0; i < c.asked; ++i) {
            auto id = flake->next_id();
            if (!id.ok()) {
                EXPECT_EQ(id.error().kind(), ErrorKind::Time) << c.clock_ms;
                EXPECT_NE(id.error().message().find("id range"), std::string::npos) << id.error().message();
                continue;
            }
            EXPECT_GT(*id, prev) << c.clock_ms;
            prev = *id;
            ++made;
        }
        EXPECT_EQ(made, c.made) << c.clock_ms;
    }
}

TEST(FlakeTest, NodeIdRange) {
    ManualClock clock;
    for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{4096}, int64_t{65535}}) {
        EXPECT_FALSE(Flake::create(bad, clock).ok()) << bad;
    }
    EXPECT_EQ(Flake::create(4096, clock).error().message(), "node_id must be less than or equal to 4095");
    auto flake = make(1, clock);
    EXPECT_TRUE(flake->set_node_id(4095).ok());
    EXPECT_EQ(flake->node_id(), 4095);
    auto refused = flake->set_node_id(4096);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "node_id must be less than or equal to 4095");
    EXPECT_FALSE(flake->set_node_id(0).ok());
    EXPECT_EQ(flake->node_id(), 4095);  // kept
}

TEST(FlakeTest, NodeIdChangeIsLoggedOnce) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::set_sinks({sink});
    ManualClock clock(at_ms(Flake::kEpoch + 1));
    auto flake = make(1001, clock);
    ASSERT_TRUE(flake->set_node_id(1001).ok());
    EXPECT_TRUE(sink->records().empty());
    ASSERT_TRUE(flake->set_node_id(1002).ok());
    auto records = sink->records();
    log::set_sinks({log::stderr_sink()});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Update Flake node_id to 1002");
    EXPECT_EQ(records[0].target, "vellora_core::db::flake");
    EXPECT_EQ(records[0].level, log::Level::info);
    EXPECT_EQ((*flake->next_id() >> 10) & 0xFFF, 1002);
}

TEST(FlakeTest, ConcurrentCallersGetDistinctIncreasingIds) {
    auto flake = make(1001, system_clock());
    constexpr int kThreads = 4, kPerThread = 3000;
    std::vector<std::vector<int64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) got[t].push_back(*flake->next_id());
        });
    }
    for (auto& th : threads) th.join();
    std::set<int64_t> all;
    for (const auto& ids : got) {
        for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
    EXPECT_GT(*all.begin(), 10000);
}

}  // namespace
}  // namespace vellora::core::db
