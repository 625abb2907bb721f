/*
 * Checks the logging from its parts up to the whole: the exact file line, pruning and midnight
 * rollover, the bounded queue, the directive filter, and then complete installations that write
 * real files in a temporary folder. Manual clocks fix the date where a file name or rollover
 * depends on it, and a console callback captures or discards the terminal output. Tests that
 * install logging change state shared by the whole process, so they use a fixture that puts the
 * defaults back. Most of them drop the guards before reading a file, because lines pass through a
 * background queue first.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/file_system.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <sstream>

#include "base/clock.h"
#include "base/log.h"
#include "libs/settings/test_support.h"
#include "vellora_server/setup/init_logging.h"
#include "vellora_server/setup/log_files.h"
#include "vellora_server/setup/log_format.h"
#include "vellora_server/setup/log_writer.h"

using namespace vellora;
using namespace vellora::server;
using settings::testing::read_file;
using settings::testing::TempRoot;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// 2023-06-01T08:00:00.123456Z
const system_clock::time_point kMorning = system_clock::time_point(seconds(1685606400)) + microseconds(123456);

// Time, target and thread are the same for each record, so the expected strings can be written out
// in full and a case differs just in level, message, fields and spans.
log::Record record(log::Level level, std::string message, std::vector<log::Field> fields = {},
                   std::vector<std::string> spans = {}) {
    return log::Record{kMorning, level, "vellora_server::http", std::move(message), std::move(fields),
                       std::move(spans), "async-runtime-worker"};
}

// Puts the process's logging back to its default after each test.
class Logging : public ::testing::Test {
protected:
    // Sinks and filter belong to the process, not to the test. Some installed console sinks refer
    // to strings local to a test body, which are gone by the time this runs, so the sinks have to
    // be replaced before anything else logs.
    void TearDown() override {
        log::set_sinks({log::stderr_sink()});
        log::set_filter(log::Filter());
    }
    TempRoot root;
    // A path and nothing more: tests that need old files in the folder create it themselves, the
    // others leave that to install_logging.
    fs::path dir() const { return root.root() / "logs"; }
    settings::Settings make_settings(bool dev_mode = false) {
        settings::Settings s;
        s.log_path = dir();
        s.dev_mode = dev_mode;
        // Listed explicitly because install_logging is called without the settings loader that
        // would add default directives, and a target without a directive is not recorded.
        s.log_levels = {"vellora_core=info", "vellora_uix=info", "vellora_server=info", "vellora_tray=info",
                        "curl_http=info"};
        return s;
    }
};

std::vector<std::string> lines_of(const fs::path& p) {
    // A final newline yields no extra empty entry: "a\nb\n" gives two lines, so the line counts in
    // the tests are counts of records.
    std::istringstream in(read_file(p));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The part after "yyyy-mm-ddThh:mm:ss.ffffffZ ", or "?" when the stamp is malformed.
std::string after_stamp(const std::string& line) {
    // In this pattern 'd' stands for any digit and other characters must match themselves. The 28
    // characters include the one space after the stamp, so the result starts with the padded
    // level: " INFO ..." but "DEBUG ...".
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    if (line.size() < shape.size()) return "?";
    for (size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) return "?";
    }
    return line.substr(shape.size());
}

// "<name> <digits>" with the given name.
bool folded(const std::string& line, const std::string& name) {
    // The length check rejects a name with no number after it, which all_of would accept because
    // it is true for an empty range. The number is a timing that differs from run to run, so its
    // value is not compared.
    if (line.rfind(name + " ", 0) != 0 || line.size() == name.size() + 1) return false;
    return std::all_of(line.begin() + name.size() + 1, line.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Compares whole lines, which also proves that the target and thread set by record() stay out of
// the file form. The cases cover both level widths, fields with and without spans, and one span
// against two.
TEST(LogFormat, FileLineIsExact) {
    struct Case {
        log::Record rec;
        std::string want;
    };
    const Case cases[] = {
        {record(log::Level::info, "HTTP Server listening on port: 22510"),
         "2023-06-01T08:00:00.123456Z  INFO HTTP Server listening on port: 22510"},
        {record(log::Level::error, "boom"), "2023-06-01T08:00:00.123456Z ERROR boom"},
        {record(log::Level::warn, "w", {{"error", "denied"}, {"n", 3}}), "2023-06-01T08:00:00.123456Z  WARN w error=denied n=3"},
        {record(log::Level::trace, "deep", {{"id", 7}}, {"sync", "upload"}),
         "2023-06-01T08:00:00.123456Z TRACE sync:upload: deep id=7"},
        {record(log::Level::debug, "one", {}, {"span"}), "2023-06-01T08:00:00.123456Z DEBUG span: one"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_file_line(c.rec), c.want);
    // The last microsecond of a UTC day: the fraction must not be rounded up, which would carry
    // the stamp into the next date.
    EXPECT_EQ(rfc3339_micros(system_clock::time_point(seconds(1685663999)) + microseconds(999999)),
              "2023-06-01T23:59:59.999999Z");
    EXPECT_EQ(rfc3339_micros(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

TEST(LogFiles, PruningKeepsTheNewestFifteen) {
    struct Case {
        const char* name;
        int dated;
        bool bare;
        std::vector<std::string> others;
        std::vector<std::string> deleted;  // in deletion order
    };
    // In the first case 21 names match and 15 stay, so six go. The bare name is a prefix of the
    // dated ones and sorts before them, which makes it the last to be deleted, after days 05 down
    // to 01. The tray's log and other.log do not begin with the prefix and are not counted. With
    // 14 dated files the bare name makes exactly 15, so nothing goes.
    const Case cases[] = {
        {"20 dated and the bare name", 20, true, {"other.log", "vellora-tray.log.2023-01-01"},
         {"vellora-server.log.2023-01-05", "vellora-server.log.2023-01-04", "vellora-server.log.2023-01-03",
          "vellora-server.log.2023-01-02", "vellora-server.log.2023-01-01", "vellora-server.log"}},
        {"exactly 15", 15, false, {}, {}},
        {"14 and the bare name", 14, true, {"a", "b", "c"}, {}},
        {"16", 16, false, {}, {"vellora-server.log.2023-01-01"}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        std::vector<std::string> all;
        for (int i = 1; i <= c.dated; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "vellora-server.log.2023-01-%02d", i);
            all.push_back(name);
        }
        if (c.bare) all.push_back("vellora-server.log");
        for (auto& o : c.others) all.push_back(o);
        for (auto& n : all) std::ofstream(root.root() / n) << "x";

        // Called with the default prefix and count and no current file, so the fifteen kept are
        // simply the last by name.
        auto notes = prune_log_files(*vellora::platform::linux_file_system(), root.root());
        std::vector<std::string> removed;
        for (auto& n : notes) {
            // A removal is noted before the unlink, so the notes give the deletion order. A
            // warning here would mean an unlink or the listing failed, and the path could not be
            // cut out of the message.
            ASSERT_EQ(n.level, log::Level::info) << c.name << ": " << n.message;
            removed.push_back(fs::path(n.message.substr(std::string("Removing staled log file: ").size()))
                                  .filename()
                                  .string());
        }
        EXPECT_EQ(removed, c.deleted) << c.name;
        // The notes tell what was attempted; comparing the folder itself shows that the files are
        // gone and the rest untouched.
        std::vector<std::string> want;
        for (auto& n : all)
            if (std::find(c.deleted.begin(), c.deleted.end(), n) == c.deleted.end()) want.push_back(n);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(root.root()), want) << c.name;
    }
}

// A clock that once ran days ahead leaves dated names that sort after the
// present day's; the file about to be written, with the day's earlier runs,
// stays whatever sorts after it, and the rest is pruned by the count as ever.
TEST_F(Logging, StartUpPruningNeverRemovesThePresentDaysFile) {
    struct Case {
        const char* name;
        int old_days;     // 2023-05-01 onwards
        int future_days;  // 2023-06-11 onwards
        bool today;       // 2023-06-10, holding an earlier run's line
        std::vector<std::string> deleted;
    };
    // Today's file takes one of the fifteen places if it exists. In the first case that leaves 14
    // for the 18 other names, so four go: the three old days and then the earliest future one. In
    // the third case today's file does not exist yet when pruning runs, so all 15 places go to the
    // 16 others and one is deleted; the folder then ends up with sixteen files.
    const Case cases[] = {
        {"fifteen days ahead, then put back", 3, 15, true,
         {"vellora-server.log.2023-05-01", "vellora-server.log.2023-05-02", "vellora-server.log.2023-05-03",
          "vellora-server.log.2023-06-11"}},
        {"ahead, under the count", 2, 5, true, {}},
        {"fifteen days ahead, first start of the day", 1, 15, false,
         {"vellora-server.log.2023-05-01"}},
        {"no future names", 16, 0, true,
         {"vellora-server.log.2023-05-01", "vellora-server.log.2023-05-02"}},
    };
    const auto noon = system_clock::time_point(seconds(1686398400));  // 2023-06-10T12:00:00Z
    const std::string today = "vellora-server.log.2023-06-10";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's one folder, so leftovers of the previous case would change
        // the count.
        fs::remove_all(dir());
        fs::create_directories(dir());
        std::vector<std::string> all;
        char name[64];
        for (int i = 1; i <= c.old_days; ++i) {
            std::snprintf(name, sizeof name, "vellora-server.log.2023-05-%02d", i);
            all.push_back(name);
        }
        for (int i = 0; i < c.future_days; ++i) {
            std::snprintf(name, sizeof name, "vellora-server.log.2023-06-%02d", 11 + i);
            all.push_back(name);
        }
        for (auto& n : all) std::ofstream(dir() / n) << "x\n";
        if (c.today) std::ofstream(dir() / today) << "earlier run\n";
        // Expected in each case, whether or not it was there before, because the installation
        // creates it.
        all.push_back(today);

        ManualClock clock(noon);
        LoggingOptions opts;
        opts.clock = &clock;
        opts.read_env = false;
        opts.console = [](std::string_view) {};
        {
            // The guards live in this inner block so that the queue is written out before the
            // folder and the file are read.
            auto guards = install_logging(make_settings(), vellora::platform::linux_file_system(), opts);
            ASSERT_TRUE(guards.ok());
        }
        std::vector<std::string> want;
        for (auto& n : all)
            if (std::find(c.deleted.begin(), c.deleted.end(), n) == c.deleted.end()) want.push_back(n);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(names_in(dir()), want);
        const auto lines = lines_of(dir() / today);
        ASSERT_FALSE(lines.empty());
        // The earlier run's line still comes first, so the file was appended to and neither
        // truncated nor deleted and made again.
        if (c.today) {
            EXPECT_EQ(lines.front(), "earlier run");
        }
        // The start-up message follows the notes about removed files, which makes it the last line
        // however many were pruned.
        EXPECT_EQ(after_stamp(lines.back()), " INFO Initialized logging: " + dir().string());
        // The clock ends with this iteration while the sinks outlive it, so the installed ones are
        // taken out before it goes.
        log::set_sinks({log::stderr_sink()});
    }
}

// A failed listing ends the pruning with a single warning. Pruning does not create the folder
// either; that is left to RollingFileWriter.
TEST(LogFiles, PruningAMissingFolderOnlyNotes) {
    TempRoot root;
    auto notes = prune_log_files(*vellora::platform::linux_file_system(), root.root() / "nope");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].level, log::Level::warn);
    EXPECT_EQ(notes[0].message, "Failed to read log directory: " + (root.root() / "nope").string());
    EXPECT_FALSE(fs::exists(root.root() / "nope"));
}

TEST(LogFiles, RollsOverAtUtcMidnight) {
    TempRoot root;
    // One second before midnight, so the two steps below, 999 ms and then 1 ms, land on the last
    // millisecond of the day and on the first instant of the next.
    ManualClock clock(system_clock::time_point(seconds(1685663999)));  // 2023-06-01T23:59:59Z
    RollingFileWriter w(root.root() / "a" / "b", "vellora-server.log", clock, *vellora::platform::linux_file_system());
    ASSERT_TRUE(w.open().ok());
    w.write("first\n");
    clock.advance(milliseconds(999));
    w.write("second\n");
    clock.advance(milliseconds(1));  // 2023-06-02T00:00:00Z
    // The date is compared on each write, so this line causes the switch. The first two are still
    // in the writer's memory then, and open_for writes them to the old file before it takes the
    // new one; in the other order they would end up under the wrong date.
    w.write("third\n");
    w.flush();
    EXPECT_EQ(names_in(root.root() / "a" / "b"),
              (std::vector<std::string>{"vellora-server.log.2023-06-01", "vellora-server.log.2023-06-02"}));
    EXPECT_EQ(read_file(root.root() / "a/b/vellora-server.log.2023-06-01"), "first\nsecond\n");
    EXPECT_EQ(read_file(root.root() / "a/b/vellora-server.log.2023-06-02"), "third\n");
    EXPECT_EQ(w.current_path(), root.root() / "a/b/vellora-server.log.2023-06-02");

    // Appends to an existing file of the day.
    RollingFileWriter again(root.root() / "a" / "b", "vellora-server.log", clock, *vellora::platform::linux_file_system());
    ASSERT_TRUE(again.open().ok());
    // The first writer still has this file open, but it has flushed, and opening with O_APPEND
    // puts this line after "third".
    again.write("fourth\n");
    again.flush();
    EXPECT_EQ(read_file(root.root() / "a/b/vellora-server.log.2023-06-02"), "third\nfourth\n");
}

// A regular file stands where a parent folder is needed. open_for ignores the result of making the
// folders, so the error comes from opening the log file below that path.
TEST(LogFiles, OpenFailsWhenTheFolderCannotBeMade) {
    TempRoot root;
    std::ofstream(root.root() / "file") << "x";
    RollingFileWriter w(root.root() / "file" / "logs", "vellora-server.log", vellora::system_clock(), *vellora::platform::linux_file_system());
    EXPECT_FALSE(w.open().ok());
}

// Holds the writer thread inside its first write so that the queue fills in a known way. The
// promise `entered` tells the test that the thread is there, and `release` lets it go on. The
// vector `written` needs no lock: the writer thread alone appends to it, and the test reads it
// after that thread has been joined.
TEST(NonBlockingWriter, FullQueueDropsAndGuardDrains) {
    std::promise<void> entered;
    std::promise<void> release;
    auto release_f = release.get_future().share();
    std::vector<std::string> written;
    bool first = true;
    auto writer = std::make_shared<NonBlockingWriter>(
        [&](std::string_view text) {
            // Just the first batch blocks. Setting the promise a second time would throw, and the
            // writer would swallow that exception together with the batch.
            if (first) {
                first = false;
                entered.set_value();
                release_f.wait();
            }
            written.emplace_back(text);
        },
        [] {}, 3);
    ASSERT_TRUE(writer->push("a\n"));
    // Without this wait "a" might still be in the queue and take one of the three places, and "d"
    // would be refused. Once the sink has been entered, "a" has left the queue and b, c and d fill
    // it exactly.
    entered.get_future().wait();  // the writer thread holds "a" and is stuck in the file write
    EXPECT_TRUE(writer->push("b\n"));
    EXPECT_TRUE(writer->push("c\n"));
    EXPECT_TRUE(writer->push("d\n"));
    EXPECT_FALSE(writer->push("e\n"));  // dropped, the caller does not wait
    // Must come before the guard is dropped: its destructor joins the writer thread, which would
    // otherwise wait for this promise for good.
    release.set_value();
    { WriterGuard guard(writer); }
    // Joined before comparing because the split into calls is not fixed by the interface: here b,
    // c and d can arrive as one batch.
    std::string all;
    for (auto& w : written) all += w;
    EXPECT_EQ(all, "a\nb\nc\nd\n");
    // The queue is empty by now; the line is refused because the writer has stopped.
    EXPECT_FALSE(writer->push("late\n"));
}

TEST(LogFilter, DirectivesAsConfigured) {
    auto f = build_filter(std::nullopt, {"vellora_core=debug", "vellora_server=info"});
    ASSERT_TRUE(f.ok());
    // A directive covers the modules below its target, so "vellora_core" decides for
    // "vellora_core::syncer::worker".
    EXPECT_EQ(f->level_for("vellora_core::syncer::worker"), log::Level::debug);
    EXPECT_EQ(f->level_for("vellora_server::http"), log::Level::info);
    EXPECT_EQ(f->level_for("netlib::server"), log::Level::off);  // nothing covers it

    // Environment first; the settings' entries win for the same target.
    auto g = build_filter("netlib=warn,vellora_core=trace,junk=loud,=info", {"vellora_core=error"});
    ASSERT_TRUE(g.ok());
    // From the environment string, "junk=loud" has no known level and "=info" no target; both are
    // skipped and the rest still counts. vellora_core gets trace first and then error from the
    // settings, and the later directive replaces the earlier one.
    EXPECT_EQ(g->level_for("netlib::proto"), log::Level::warn);
    EXPECT_EQ(g->level_for("vellora_core::db"), log::Level::error);
    EXPECT_EQ(g->level_for("junk"), log::Level::off);

    // The same unknown level that is skipped in the environment is an error in the settings, and
    // the message repeats the whole entry.
    auto bad = build_filter(std::nullopt, {"vellora_core=loud"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, LoggingErrorKind::Directive);
    EXPECT_EQ(bad.error().message(), "Invalid log directive: vellora_core=loud");
}

// Follows records from the log calls through filter, queue and daily file, with pruning at the
// start and a rollover at the end.
TEST_F(Logging, WritesTheDailyFileThroughTheQueue) {
    ManualClock clock(system_clock::time_point(seconds(1685663998)));  // 2023-06-01T23:59:58Z
    // Sixteen old files and none for the clock's date: one more than the fifteen kept, so just the
    // oldest is pruned.
    for (int i = 1; i <= 16; ++i) {
        fs::create_directories(dir());
        char name[64];
        std::snprintf(name, sizeof name, "vellora-server.log.2023-05-%02d", i);
        std::ofstream(dir() / name) << "old\n";
    }
    std::string console;
    LoggingOptions opts;
    opts.clock = &clock;
    opts.read_env = false;
    opts.console = [&](std::string_view t) { console += t; };
    auto s = make_settings();
    // Comes after "vellora_core=info" in the list and replaces it, so debug records of that
    // component pass and trace records do not.
    s.log_levels.push_back("vellora_core=debug");
    auto guards = install_logging(s, vellora::platform::linux_file_system(), opts);
    ASSERT_TRUE(guards.ok()) << guards.error().message();

    log::info("vellora_server::http", "HTTP Server listening on port: 22510");
    log::debug("vellora_core::syncer::worker", "debug kept");
    log::trace("vellora_core::syncer::worker", "trace dropped");
    log::info("netlib::server", "foreign dropped");
    {
        // The span is open just for this block, so its name appears on the error line and not on
        // the record logged afterwards.
        log::Span in_step("make_file_thumbnail");
        log::error("vellora_tray", "went wrong", {{"code", 5}});
    }
    // The file's date is taken when the writer thread writes, not when the record is made. Without
    // this flush, lines still queued when the clock moves would go into the next day's file.
    log::flush();
    clock.advance(seconds(2));  // past UTC midnight
    log::info("vellora_uix", "next day");
    { auto gone = std::move(guards).value(); }

    EXPECT_FALSE(fs::exists(dir() / "vellora-server.log.2023-05-01"));
    EXPECT_TRUE(fs::exists(dir() / "vellora-server.log.2023-05-02"));
    auto day1 = lines_of(dir() / "vellora-server.log.2023-06-01");
    // Two start-up lines and three of the five records logged before the flush; the trace record
    // and the one from an uncovered target were filtered out.
    ASSERT_EQ(day1.size(), 5u) << read_file(dir() / "vellora-server.log.2023-06-01");
    std::vector<std::string> tails;
    for (auto& l : day1) tails.push_back(after_stamp(l));
    EXPECT_EQ(tails, (std::vector<std::string>{
                         " INFO Removing staled log file: " + (dir() / "vellora-server.log.2023-05-01").string(),
                         " INFO Initialized logging: " + dir().string(),
                         " INFO HTTP Server listening on port: 22510", "DEBUG debug kept",
                         "ERROR make_file_thumbnail: went wrong code=5"}));
    // The guards were dropped without another flush, so this line also shows that dropping them
    // writes out the queue.
    auto day2 = lines_of(dir() / "vellora-server.log.2023-06-02");
    ASSERT_EQ(day2.size(), 1u);
    EXPECT_NE(day2[0].find(" INFO next day"), std::string::npos);

    // Outside development mode the console shows errors only.
    EXPECT_EQ(console.find("HTTP Server listening"), std::string::npos);
    EXPECT_NE(console.find("went wrong"), std::string::npos) << console;
    // The console form names the target, which the file line leaves out.
    EXPECT_NE(console.find("vellora_tray"), std::string::npos);
    // One record, one line, and no colour codes when the console is not a terminal.
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
    EXPECT_NE(console.find("in make_file_thumbnail"), std::string::npos) << console;
}

TEST_F(Logging, AFirstStartMakesTheFolderBeforeReadingIt) {
    ManualClock clock(system_clock::time_point(seconds(1685663998)));  // 2023-06-01
    LoggingOptions opts;
    opts.clock = &clock;
    opts.read_env = false;
    opts.console = [](std::string_view) {};
    auto s = make_settings();
    // Two levels deep and neither exists, so the parent folder has to be created as well.
    s.log_path = root.root() / "fresh" / "logs";
    ASSERT_FALSE(fs::exists(s.log_path));
    {
        auto guards = install_logging(s, vellora::platform::linux_file_system(), opts);
        ASSERT_TRUE(guards.ok()) << guards.error().message();
        log::flush();
    }
    auto lines = lines_of(s.log_path / "vellora-server.log.2023-06-01");
    // Exactly one line: listing the folder before it was made would have added a warning about the
    // log directory.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_stamp(lines[0]), " INFO Initialized logging: " + s.log_path.string());
}

TEST_F(Logging, TheLogFolderFilesAndProfilingFileGoThroughTheGivenFileSystem) {
    ManualClock clock(system_clock::time_point(seconds(1685663998)));  // 2023-06-01
    auto faulty = std::make_shared<platform::FaultyFileSystem>();
    LoggingOptions opts;
    opts.clock = &clock;
    opts.read_env = false;
    opts.console = [](std::string_view) {};
    auto s = make_settings();
    s.tracing = (root.root() / "trace.folded").string();
    // With opens failing in the given file system, the installation must fail too; it would
    // succeed if the files were opened some other way.
    faulty->fail_every("open", EACCES);
    EXPECT_FALSE(install_logging(s, faulty, opts).ok());
    faulty->reset();
    {
        auto guards = install_logging(s, faulty, opts);
        ASSERT_TRUE(guards.ok()) << guards.error().message();
        log::info("vellora_server", "through the seam");
        log::flush();
    }
    const std::string file = (s.log_path / "vellora-server.log.2023-06-01").string();
    auto calls = faulty->calls();
    // A recorded call reads as the operation, a space and the path. The four cover the listing for
    // pruning, the opening and writing of the log file, and the opening of the profiling file.
    for (const std::string& call : {"list_dir " + s.log_path.string(), "open " + file, "write " + file, "open " + *s.tracing})
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    // The lines are read back from disk, so this file system passes its calls on to the real one
    // once it is reset.
    auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_stamp(lines[1]), " INFO through the seam");
}

TEST_F(Logging, DevModeConsoleShowsEverythingAdmitted) {
    std::string console;
    LoggingOptions opts;
    opts.read_env = false;
    opts.console = [&](std::string_view t) { console += t; };
    auto s = make_settings(true);
    // Development mode widens what the console shows, not what the filter admits: with this single
    // directive, vellora_uix is not covered and its record is dropped.
    s.log_levels = {"vellora_core=trace"};
    auto guards = install_logging(s, vellora::platform::linux_file_system(), opts);
    ASSERT_TRUE(guards.ok());
    log::trace("vellora_core::db", "tiny detail");
    log::info("vellora_uix", "not admitted");
    // No flush comes before this check, so it relies on the console callback having run by the
    // time the log call returns.
    EXPECT_NE(console.find("tiny detail"), std::string::npos);
    EXPECT_EQ(console.find("not admitted"), std::string::npos);
}

// Each part starts from working settings and spoils one value, so the error kind can be traced to
// that value. The regular file "file" again serves as a parent folder that cannot exist.
TEST_F(Logging, StartUpFailures) {
    std::ofstream(root.root() / "file") << "x";
    LoggingOptions opts;
    opts.read_env = false;
    opts.console = [](std::string_view) {};

    auto s = make_settings();
    s.log_path = root.root() / "file" / "logs";
    auto no_file = install_logging(s, vellora::platform::linux_file_system(), opts);
    ASSERT_FALSE(no_file.ok());
    EXPECT_EQ(no_file.error().kind, LoggingErrorKind::LogFile);

    auto t = make_settings();
    // The log folder is usable this time, so the installation gets past the log file and fails at
    // the profiling file.
    t.tracing = (root.root() / "file" / "trace.folded").string();
    auto no_trace = install_logging(t, vellora::platform::linux_file_system(), opts);
    ASSERT_FALSE(no_trace.ok());
    EXPECT_EQ(no_trace.error().kind, LoggingErrorKind::ProfilingFile);

    auto d = make_settings();
    d.log_levels = {"vellora_core=verbose"};
    auto bad = install_logging(d, vellora::platform::linux_file_system(), opts);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, LoggingErrorKind::Directive);
}

TEST_F(Logging, ProfilingFileGetsFoldedStacks) {
    fs::path trace = root.root() / "trace.folded";
    // Old content that must disappear: were the file appended to, three lines would be found below
    // instead of two.
    std::ofstream(trace) << "stale content\n";
    LoggingOptions opts;
    opts.read_env = false;
    opts.console = [](std::string_view) {};
    auto s = make_settings();
    s.tracing = trace.string();
    auto guards = install_logging(s, vellora::platform::linux_file_system(), opts);
    ASSERT_TRUE(guards.ok());
    ASSERT_TRUE(guards->profiling.has_value());
    {
        // A line is written when its span ends, so the inner span comes first. Its stack is joined
        // from the outermost name inwards, as "sync;upload".
        log::Span outer("sync");
        { log::Span inner("upload"); }
    }
    { auto gone = std::move(guards).value(); }
    // Read after the guards are gone, because dropping the profiling guard is what flushes this
    // file.
    auto lines = lines_of(trace);
    ASSERT_EQ(lines.size(), 2u) << read_file(trace);
    EXPECT_TRUE(folded(lines[0], "sync;upload")) << lines[0];
    EXPECT_TRUE(folded(lines[1], "sync")) << lines[1];
}

TEST_F(Logging, InstalledOncePerProcess) {
    LoggingOptions opts;
    opts.read_env = false;
    opts.console = [](std::string_view) {};
    // The first call of the process installs; a repeated test run finds it installed.
    auto first = init_logging(make_settings(), vellora::platform::linux_file_system(), opts);
    // Either outcome is accepted here, since the process may already have installed logging; the
    // second call below has to fail in both cases.
    if (!first.ok()) {
        EXPECT_EQ(first.error().kind, LoggingErrorKind::AlreadyInstalled);
    }
    auto second = init_logging(make_settings(), vellora::platform::linux_file_system(), opts);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, LoggingErrorKind::AlreadyInstalled);
}
