// JSON forms of the status records: what is written and what the readers take.
#include "vellora_core/config/status.h"

#include <gtest/gtest.h>

namespace vellora::core::config {
namespace {

struct Case {
    const char* text;
    const char* expect;  // "ok" or the error text
};

// T appears in no parameter, so each call has to name the record type it reads.
template <class T>
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto r = codec::read_text<T>(c.text);
        // Errors are compared as whole messages, so a change in wording or in the order of the
        // listed variants fails the row. The left side is a std::string, which makes this a
        // comparison of contents, not of pointers.
        EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message(), c.expect) << c.text;
    }
}

TEST(StatusJson, WrittenForms) {
    EXPECT_EQ(codec::write(LibraryStatus::Init), R"({"status":"init"})");
    EXPECT_EQ(codec::write(LibraryStatus::FinishLogin), R"({"status":"finish_login"})");
    EXPECT_EQ(codec::write(LibraryStatus::FinishSetting), R"({"status":"finish_setting"})");
    EXPECT_EQ(codec::write(LibraryStatus::FinishImport), R"({"status":"finish_import"})");
    EXPECT_EQ(codec::write(LibraryStatus::Ready), R"({"status":"ready"})");
    EXPECT_EQ(codec::write(ShutdownStatus::Crashed), R"({"status":"crashed"})");
    EXPECT_EQ(codec::write(ShutdownStatus::Graceful), R"({"status":"graceful"})");
    // An absent total is written as null, not left out, although the reader takes both forms.
    EXPECT_EQ(codec::write(ImportProgress{}), R"({"total":null,"done":0})");
    EXPECT_EQ(codec::write(ImportStatus{{5, 2}, {std::nullopt, 7}}),
              R"({"remote":{"total":5,"done":2},"fs":{"total":null,"done":7}})");
}

TEST(StatusJson, RoundTrips) {
    for (auto s : {LibraryStatus::Init, LibraryStatus::FinishLogin, LibraryStatus::FinishSetting,
                   LibraryStatus::FinishImport, LibraryStatus::Ready})
        EXPECT_EQ(*codec::read_text<LibraryStatus>(codec::write(s)), s);
    for (auto s : {ShutdownStatus::Crashed, ShutdownStatus::Graceful})
        EXPECT_EQ(*codec::read_text<ShutdownStatus>(codec::write(s)), s);
    // 18446744073709551615 is 2^64 - 1, the largest u64; passing through a signed integer or a
    // double on the way would change it. The other half pairs an absent total with a non-zero
    // done.
    ImportStatus st{{std::nullopt, 3}, {18446744073709551615u, 0}};
    EXPECT_EQ(*codec::read_text<ImportStatus>(codec::write(st)), st);
}

TEST(StatusJson, TaggedReaders) {
    // The tag may follow other keys, but its names are case-sensitive and a second tag is an error
    // even when both values are known. The number 4 is refused although it is Ready's value in the
    // enum.
    run<LibraryStatus>({
        {R"({"status":"finish_import"})", "ok"},
        {R"({"x":1,"status":"ready"})", "ok"},
        {R"({"status":"Ready"})",
         "unknown variant `Ready`, expected one of `init`, `finish_login`, `finish_setting`, `finish_import`, `ready`"},
        {R"({})", "missing field `status`"},
        {R"({"status":"ready","status":"init"})", "duplicate field `status`"},
        {R"({"status":4})", "invalid type: integer `4`, expected variant identifier"},
        {R"(["ready"])", "invalid type: sequence, expected internally tagged enum LibraryStatus"},
        {R"("ready")", "invalid type: string \"ready\", expected internally tagged enum LibraryStatus"},
    });
    run<ShutdownStatus>({
        {R"({"status":"crashed"})", "ok"},
        {R"({"status":"killed"})", "unknown variant `killed`, expected `crashed` or `graceful`"},
        {R"(null)", "invalid type: null, expected internally tagged enum ShutdownStatus"},
    });
}

TEST(StatusJson, ImportReaders) {
    // Only done is required in the object form. The array form goes by position, total then done,
    // and needs both elements, so [5] fails on its length and not on a missing field.
    run<ImportProgress>({
        {R"({"done":3})", "ok"},
        {R"({"total":null,"done":3,"other":[]})", "ok"},
        {R"([5,2])", "ok"},
        {R"({"total":5})", "missing field `done`"},
        {R"({"done":1,"done":2})", "duplicate field `done`"},
        {R"([5])", "invalid length 1, expected struct ImportProgress with 2 elements"},
        {R"({"done":-1})", "invalid value: integer `-1`, expected u64"},
    });
    // The rows above show only that a text is accepted; these two checks look at the values, with
    // 5 landing in total, 2 in done, and a missing total read as nullopt.
    auto p = codec::read_text<ImportProgress>("[5,2]");
    EXPECT_EQ(*p, (ImportProgress{5, 2}));
    EXPECT_EQ(*codec::read_text<ImportProgress>(R"({"done":3})"), (ImportProgress{std::nullopt, 3}));

    // The outer record and each half choose object or array form independently, so an object may
    // hold [null,2] for fs.
    run<ImportStatus>({
        {R"({"remote":{"done":1},"fs":[null,2]})", "ok"},
        {R"([{"done":1},{"done":2}])", "ok"},
        {R"({"remote":{"done":1}})", "missing field `fs`"},
        {R"({"remote":{"done":1},"fs":{"done":1},"fs":{"done":1}})", "duplicate field `fs`"},
    });
}

}  // namespace
}  // namespace vellora::core::config
