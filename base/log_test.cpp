/*
 * Checks the filter, the path of an event from emit through a sink to the formatted line, the
 * cutting of thread names and the passing on of errors by Result. The tests that emit events
 * replace the process-wide sinks and filter, read the records back from a CaptureSink and finally
 * install a stderr sink again. The filter is left at info, which is also the level the registry
 * starts with.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/result.h"
#include "base/thread_name.h"

namespace vellora::log {
namespace {

TEST(LogFilter, LongestTargetPrefixOnModuleBoundaries) {
    std::vector<std::string> bad;
    // "x=loud" names no level, so it lands in `bad` as a whole and adds no directive.
    Filter f = Filter::parse("warn,vellora_core=info,vellora_core::db=trace,x=loud", &bad);
    // Two directives cover this target; the longer one decides.
    EXPECT_EQ(f.level_for("vellora_core::db::writer"), Level::trace);
    EXPECT_EQ(f.level_for("vellora_core::library"), Level::info);
    EXPECT_EQ(f.level_for("vellora_core"), Level::info);
    EXPECT_EQ(f.level_for("vellora_corex"), Level::warn);  // not under vellora_core
    EXPECT_EQ(f.level_for("curl_http"), Level::warn);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0], "x=loud");
}

TEST(LogEmit, CarriesFieldsSpansAndThreadName) {
    auto sink = std::make_shared<CaptureSink>();
    set_sinks({sink});
    set_filter(Filter::parse("info"));
    // Runs on a thread of its own so that the name does not stick to the test's thread. The join
    // makes sure the events are recorded before they are read.
    std::thread([] {
        thread::set_current_name("a-very-long-worker-name-7");
        Span outer("create_entry");
        // The values go through three Field constructors: number, C string and bool.
        info("vellora_core::api", "Created", {{"id", 42}, {"name", "a.png"}, {"ok", true}});
        debug("vellora_core::api", "hidden");
    }).join();
    auto recs = sink->records();
    // Only one record, since debug is below the info filter.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].thread, "a-very-long-worker-name-7");
    EXPECT_EQ(recs[0].spans, std::vector<std::string>{"create_entry"});
    std::string line = format_line(recs[0]);
    EXPECT_NE(line.find("create_entry: vellora_core::api: Created id=42 name=a.png ok=true"), std::string::npos)
        << line;
    set_sinks({stderr_sink()});
}

TEST(LogEmit, ControlCharactersInMessagesAndValuesAreEscaped) {
    // The text with a zero byte is given its length, 3 + 1 + 3 = 7, because a plain C string would
    // end at the zero. The em dash shares its first two bytes with the separators, and the last
    // case breaks off after those two.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain name.png", "plain name.png"},
        {"a\nINFO forged", "a\\nINFO forged"},
        {"cr\rlf", "cr\\rlf"},
        {"tab\t", "tab\\t"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"esc\x1b[31m", "esc\\x1b[31m"},
        {"del\x7f", "del\\x7f"},
        {"line\xe2\x80\xa8sep", "line\\u2028sep"},
        {"para\xe2\x80\xa9sep", "para\\u2029sep"},
        {"other \xe2\x80\x94 dash", "other \xe2\x80\x94 dash"},  // an em dash stays as it is
        {"cut \xe2\x80", "cut \xe2\x80"},
    };
    auto sink = std::make_shared<CaptureSink>();
    set_sinks({sink});
    set_filter(Filter::parse("info"));
    for (const auto& [raw, escaped] : cases) {
        // Without this, the records of earlier cases would still be counted below.
        sink->clear();
        info("t", "name: " + raw, {{"name", raw}});
        auto recs = sink->records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].message, "name: " + escaped);
        ASSERT_EQ(recs[0].fields.size(), 1u);
        EXPECT_EQ(recs[0].fields[0].value, escaped);
        EXPECT_EQ(format_line(recs[0]).find('\n'), std::string::npos);
    }
    set_sinks({stderr_sink()});
}

TEST(ThreadName, OsNameCutTo15BytesOnCharBoundary) {
    EXPECT_EQ(thread::os_name("async-runtime-worker"), "async-runtime-w");
    EXPECT_EQ(thread::os_name("short"), "short");
    // 14 ASCII bytes then a 3-byte character: the character is dropped whole.
    EXPECT_EQ(thread::os_name("abcdefghijklmn\xe4\xb8\xad"), "abcdefghijklmn");
}

Result<int, std::string> half(int v) {
    if (v % 2) return err(std::string("odd"));
    return v / 2;
}

Result<int, std::string> quarter(int v) {
    // Leaves quarter at once with the error of half when there is one; otherwise `h` holds the
    // value.
    VL_TRY_ASSIGN(int h, half(v));
    return half(h);
}

TEST(ResultType, PropagatesErrors) {
    // 8 becomes 4 and then 2. 6 becomes 3 and fails in the second step, while 3 fails in the
    // first, so both ways out of quarter are covered.
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error(), "odd");
    EXPECT_EQ(quarter(3).error(), "odd");
}

}  // namespace
}  // namespace vellora::log
