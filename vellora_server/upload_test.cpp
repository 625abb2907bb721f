/*
 * Checks how an upload form is read, by calling parse_multipart and upload_request directly with
 * no server or socket. The upload tests build their parts by hand and look at both the returned
 * optional and the log, since a refused form gives its reason there. The capturing sink must
 * therefore be in place before upload_request runs. The multipart tests feed raw bodies to the
 * parser and compare the names and bytes it returns.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "vellora_server/handlers.h"
#include "vellora_server/multipart.h"

namespace vellora::server {
namespace {

FormPart part(std::string name, std::string_view data) {
    // Copies the bytes unchanged, so a part may hold text that is not UTF-8. A literal passed as
    // `data` ends at its first NUL.
    return FormPart{std::move(name), std::vector<std::uint8_t>(data.begin(), data.end())};
}

// Captures log lines for one scope and puts the stderr sink back at its end. Instances must not
// overlap, as the inner one's end would cut off the outer one's capture.
struct Captured {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    Captured() { log::set_sinks({sink}); }
    ~Captured() { log::set_sinks({log::stderr_sink()}); }
    std::vector<std::string> lines(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : sink->records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
};

TEST(Upload, FormsAndTheirOutcome) {
    // `warns` is the complete list of warnings in order, so an empty list asserts that none was
    // logged.
    struct Case {
        std::string name;
        std::vector<FormPart> parts;
        bool forwarded;
        std::vector<std::string> warns;
    };
    // A form without parent_id gets parent 1, as the expected texts show. In "second file wins"
    // the sizes are 3 and 5 with file_size 5: the later part replaces the earlier, as appending
    // would give 8. In "bad parent stops the walk" the empty name would earn a warning of its own,
    // so a single warning proves that the walk ended. A missing name is accepted, an empty one
    // refused.
    const std::vector<Case> cases = {
        {"five bytes, no parent", {part("file", "abcde"), part("file_size", "5"), part("file_name", "a.png")}, true, {}},
        {"size mismatch",
         {part("file", "abcde"), part("file_size", "6"), part("file_name", "a.png")},
         false,
         {"Invalid file size: 6, data size: 5, parent_id: 1, file name: a.png"}},
        {"no file, size 0",
         {part("file_size", "0"), part("file_name", "a.png")},
         false,
         {"Invalid file size: 0, data size: 0, parent_id: 1, file name: a.png"}},
        {"plus sign", {part("file", "abcde"), part("file_size", "+5"), part("file_name", "a")}, true, {}},
        {"space", {part("file", "abcde"), part("file_size", " 5")}, false, {"Invalid file_size"}},
        {"minus", {part("file", "abcde"), part("file_size", "-5")}, false, {"Invalid file_size"}},
        {"bad parent stops the walk",
         {part("parent_id", "abc"), part("file_name", "")},
         false,
         {"Invalid parent_id"}},
        {"parent past the id range", {part("parent_id", "18446744073709551615")}, false, {"Invalid parent_id"}},
        {"empty name", {part("file", "abcde"), part("file_size", "5"), part("file_name", "")}, false, {"Empty file_name"}},
        {"name not UTF-8", {part("file_name", "\xff\xfe")}, false, {"Invalid file_name"}},
        {"no name at all", {part("file", "abcde"), part("file_size", "5")}, true, {}},
        {"second file wins",
         {part("file", "abc"), part("file", "abcde"), part("file_size", "5"), part("file_name", "a")},
         true,
         {}},
        {"capital File is unknown",
         {part("File", "abcde"), part("file_size", "5"), part("file_name", "a")},
         false,
         {"Invalid file size: 5, data size: 0, parent_id: 1, file name: a"}},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps one case's warnings out of the next comparison.
        Captured cap;
        auto up = upload_request(c.parts);
        EXPECT_EQ(up.has_value(), c.forwarded) << c.name;
        EXPECT_EQ(cap.lines(log::Level::warn), c.warns) << c.name;
    }
}

TEST(Upload, ForwardedRequestCarriesTheParts) {
    Captured cap;
    auto up = upload_request({part("file", "abcde"), part("file_size", "5"), part("file_name", "a.png"),
                              part("parent_id", "12"), part("thumb", "T"), part("url", "\xff"),
                              part("link", "https://x"), part("description", "d"), part("extra", "?")});
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->parent_id, 12);
    EXPECT_EQ(up->file_name, "a.png");
    EXPECT_EQ(up->file_data.size(), 5u);
    EXPECT_EQ(up->thumb_data, std::vector<std::uint8_t>{'T'});
    EXPECT_EQ(up->url, std::nullopt);  // not UTF-8: dropped without a word
    EXPECT_EQ(up->link, "https://x");
    EXPECT_EQ(up->description, "d");
    // An unknown part is logged and skipped without refusing the form. Its line comes first, as
    // the upload line is written once the parts have been walked. The exact list also shows that
    // the dropped url leaves no info line.
    EXPECT_EQ(cap.lines(log::Level::info), (std::vector<std::string>{
                                               "Unknown part: extra",
                                               "Server uploading new file, parent_id: 12, file name: a.png"}));
}

TEST(Multipart, ReadsPartsInOrderAndRefusesBrokenBodies) {
    // The first part's data holds a CRLF of its own: only one followed by the delimiter ends a
    // part, so "ab\r\ncd" must come back whole. The second part has a lower-case header name and
    // an unquoted value.
    const std::string body =
        "preamble\r\n--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
        "Content-Type: image/png\r\n\r\nab\r\ncd\r\n--XX\r\ncontent-disposition: form-data; name=file_size\r\n\r\n5"
        "\r\n--XX--\r\n";
    auto parts = parse_multipart(body, "XX");
    ASSERT_TRUE(parts.ok()) << parts.error();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "file");
    EXPECT_EQ(std::string((*parts)[0].data.begin(), (*parts)[0].data.end()), "ab\r\ncd");
    EXPECT_EQ((*parts)[1].name, "file_size");

    // In turn: no delimiter at all, a part that is never closed, a part without a
    // Content-Disposition, and a delimiter followed by neither CRLF nor "--".
    for (const std::string& bad : {std::string("no boundary here"), std::string("--XX\r\nContent-Disposition: form-data; name=a\r\n\r\nunterminated"),
                                  std::string("--XX\r\nContent-Type: text/plain\r\n\r\nx\r\n--XX--"),
                                  std::string("--XXjunk")}) {
        EXPECT_FALSE(parse_multipart(bad, "XX").ok()) << bad;
    }
    // A closing delimiter alone is a valid form with no parts, unlike a body with no delimiter.
    auto empty = parse_multipart("--XX--\r\n", "XX");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(Multipart, APartIsNamedByItsDispositionWhateverItsQuotedValuesHold) {
    // Searching for "name=" would also hit the tail of "filename=" or text inside quotes, so the
    // order of parameters varies here. In the backslash case the quote right after the backslash
    // closes the filename, and name="file" is then read as the next parameter.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(form-data; name="file"; filename="a;b.png")", "file"},
        {R"(form-data; filename="a;b.png"; name="file")", "file"},
        {R"(form-data; filename="x; name=thumb"; name="file")", "file"},
        {R"(form-data; filename="x;name=\"; name="file")", "file"},  // a backslash is the name's own
        {R"(form-data; name="a;b")", "a;b"},
        {R"(form-data; name=file_size)", "file_size"},
        {R"(form-data;name="thumb";filename="t.png")", "thumb"},
    };
    for (const auto& [disposition, name] : cases) {
        const std::string body = "--XX\r\nContent-Disposition: " + disposition + "\r\n\r\nv\r\n--XX--\r\n";
        auto parts = parse_multipart(body, "XX");
        ASSERT_TRUE(parts.ok()) << disposition << ": " << parts.error();
        // Stops the test here if there is no single part, since the next line indexes the first
        // one.
        ASSERT_EQ(parts->size(), 1u) << disposition;
        EXPECT_EQ((*parts)[0].name, name) << disposition;
    }
}

}  // namespace
}  // namespace vellora::server
