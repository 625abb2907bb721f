// The entry record: its wire text, both reading forms with their refusals,
// and how it is built from a row.
#include "vellora_core/records/entry.h"

#include <gtest/gtest.h>

#include "vellora_core/records/test_support.h"

namespace vellora::core::records {
namespace {

using namespace testing;
using namespace std::chrono;

// Builds a UTC time point; the parts are simply added up, so the milliseconds may be left out.
DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// Mixes set and unset members so that one record covers both: the unset optionals must be written
// as null and three of the four sizes stay at 480. The quotes, backslash and line break in the
// texts exercise escaping, and the negative tag id exercises the sign.
UiEntry entry_sample() {
    UiEntry u;
    u.id = 42;
    u.parent_id = 1;
    u.name = "a \"b\"\\.png";
    u.description = "line\nnext";
    u.tag_ids = {3, -5};
    u.rating = 4;
    u.size = 1024;
    u.content_type = "image/png";
    u.created_at = at(2024, 1, 2, 3, 4, 5, 678);
    u.updated_at = at(2024, 1, 2, 3, 4, 5, 678);
    u.modification = at(2023, 12, 31, 23, 59, 59);
    u.mtime = 7;
    u.file_type = "PNG";
    u.media_type = media::MediaType::Image;
    u.image_width = 640;
    u.colors = {16711680, 255};
    u.has_alpha = true;
    u.has_thumb = true;
    u.thumb_hash = "abc";
    u.sync_status = EntrySyncStatus::Finished;
    return u;
}

// The exact text of `entry_sample()`; the two must be changed together. Ids and "mtime" are
// written as strings, while "size" and "rating" are plain numbers. Times carry three decimals even
// when they are zero, as in "23:59:59.000Z".
constexpr std::string_view kSampleText =
    R"({"id":"42","parent_id":"1","name":"a \"b\"\\.png","name_pinyin":null,"description":"line\nnext",)"
    R"("link":null,"tag_ids":["3","-5"],"rating":4,"size":1024,"content_type":"image/png","content_hash":null,)"
    R"("created_at":"2024-01-02T03:04:05.678Z","updated_at":"2024-01-02T03:04:05.678Z","creation":null,)"
    R"("modification":"2023-12-31T23:59:59.000Z","source_path":null,"mtime":"7","is_folder":false,)"
    R"("file_type":"PNG","media_type":"image","image_width":640,"image_height":480,"thumb_width":480,)"
    R"("thumb_height":480,"colors":[16711680,255],"has_alpha":true,"only_online":false,"only_local":false,)"
    R"("has_thumb":true,"thumb_hash":"abc","sync_status":"finished","is_deleted":false})";

// Checks both directions against the fixed text, so an error made alike in writing and reading
// cannot cancel itself out.
TEST(UiEntryWire, WritesAll32KeysInOrderAndReadsBack) {
    const std::string text = codec::write(entry_sample());
    EXPECT_EQ(text, kSampleText);
    EXPECT_EQ(keys_of(text).size(), 32u);
    auto back = codec::read_text<UiEntry>(text);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(*back, entry_sample());
    // Writing the record that was read must give the same text again, so nothing is lost on the
    // way.
    EXPECT_EQ(codec::write(*back), text);
}

// A record may also arrive as an array of its values. Here the type is judged by position, and the
// length must be exact.
TEST(UiEntryWire, ArrayFormOfAll32Fields) {
    codec::Array a;
    const codec::Value obj = json(kSampleText);
    // The array is made from the object's values in their written order, which is the declaration
    // order the array form expects.
    for (const auto& m : obj.as_object()) a.push_back(m.value);
    auto back = codec::read<UiEntry>(codec::Value(a));
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(*back, entry_sample());

    codec::Array no_pinyin = a;
    // Element 3 is `name_pinyin`, which accepts null.
    no_pinyin[3] = json("null");
    EXPECT_EQ(error_of<UiEntry>(codec::Value(no_pinyin)), "<ok>");
    codec::Array null_name = a;
    // Element 2 is `name`, a plain string, so null is refused there.
    null_name[2] = json("null");
    EXPECT_EQ(error_of<UiEntry>(codec::Value(null_name)), "invalid type: null, expected a string");
    codec::Array short_ = a;
    // Drops the last element, `is_deleted`. Too few and too many elements give differently worded
    // messages, so both are pinned.
    short_.pop_back();
    EXPECT_EQ(error_of<UiEntry>(codec::Value(short_)), "invalid length 31, expected struct UiEntry with 32 elements");
    codec::Array long_ = a;
    long_.push_back(json("1"));
    EXPECT_EQ(error_of<UiEntry>(codec::Value(long_)), "invalid length 33, expected 32 elements in sequence");
    EXPECT_EQ(error_of<UiEntry>(json("\"x\"")), "invalid type: string \"x\", expected struct UiEntry");
    EXPECT_EQ(error_of<UiEntry>(json("null")), "invalid type: null, expected struct UiEntry");
}

// Removes all eight keys at once that the record marks as optional; the read must succeed and
// leave those members empty.
TEST(UiEntryRead, OptionalKeysAbsentOrNull) {
    codec::Value v = json(kSampleText);
    for (auto k : {"name_pinyin", "description", "link", "rating", "content_hash", "source_path", "file_type",
                   "thumb_hash"})
        v = without(std::move(v), k);
    auto r = codec::read<UiEntry>(v);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_FALSE(r->description || r->rating || r->file_type || r->thumb_hash);
}

// One change to the sample text and the outcome expected from it.
struct Case {
    const char* key;
    const char* value;  // nullptr: the key is removed
    const char* error;  // "<ok>" when the read succeeds
};

TEST(UiEntryRead, ValuesAndRefusals) {
    // The time and "mtime" keys show the difference between null and absent: "creation" may be
    // null but not missing. A string id must be a whole decimal number, with a leading "+" allowed
    // and a leading space refused. The "rating" case 2147483648 is one above the signed 32-bit
    // maximum. The "creation" and "created_at" keys word their refusals differently because they
    // use different kinds. The unknown key "extra" is ignored whatever it nests.
    const Case cases[] = {
        {"creation", nullptr, "missing field `creation`"},
        {"modification", nullptr, "missing field `modification`"},
        {"mtime", nullptr, "missing field `mtime`"},
        {"creation", "null", "<ok>"},
        {"id", "\"+42\"", "<ok>"},
        {"id", "\" 42\"", "invalid digit found in string"},
        {"id", "\"4.2\"", "invalid digit found in string"},
        {"id", "\"\"", "cannot parse integer from empty string"},
        {"id", "\"99999999999999999999\"", "number too large to fit in target type"},
        {"tag_ids", "\"1|2\"", "Need an array"},
        {"tag_ids", "null", "Need an array"},
        {"mtime", "\"seven\"", "invalid digit found in string"},
        {"created_at", "null", "invalid type: null, expected a formatted date and time string"},
        {"created_at", "\"2024-01-02T03:04:05\"", "input contains invalid characters"},
        {"created_at", "\"2024-01-02 03:04:05Z\"", "trailing input"},
        {"creation", "5", "invalid value: unexpect datetime value, expected expect string"},
        {"creation", "\"\"", "premature end of input"},
        {"rating", "3.5", "invalid type: floating point `3.5`, expected i32"},
        {"rating", "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"image_width", "-1", "invalid value: integer `-1`, expected u64"},
        {"image_width", "\"480\"", "invalid type: string \"480\", expected u64"},
        {"colors", "[-1]", "invalid value: integer `-1`, expected u32"},
        {"colors", "null", "invalid type: null, expected a sequence"},
        {"colors", "[]", "<ok>"},
        {"media_type", "\"Image\"",
         "unknown variant `Image`, expected one of `folder`, `image`, `video`, `audio`, `text`, `pdf`, `font`, "
         "`psd`, `eps`, `gif`, `svg`, `proprietary_image`, `other`"},
        {"media_type", "{\"image\":null}", "<ok>"},
        {"sync_status", "\"synced\"",
         "unknown variant `synced`, expected one of `only_online`, `only_local`, `uploading`, `upload_failed`, "
         "`fetching`, `fetch_failed`, `finished`"},
        {"is_folder", "1", "invalid type: integer `1`, expected a boolean"},
        {"is_folder", "\"true\"", "invalid type: string \"true\", expected a boolean"},
        {"extra", "[{\"deep\":[1,2]}]", "<ok>"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the sample, so exactly one key differs and the
        // error can only come from it.
        codec::Value v = json(kSampleText);
        // `with` also serves for a key the sample does not have, as "extra" shows.
        v = c.value ? with(std::move(v), c.key, c.value) : without(std::move(v), c.key);
        EXPECT_EQ(error_of<UiEntry>(v), c.error) << c.key << " = " << (c.value ? c.value : "<absent>");
    }
}

// Covers the inputs that are accepted although they are not in the form the writer produces.
TEST(UiEntryRead, LooseIdAndTimeForms) {
    struct IdCase {
        const char* id;
        std::int64_t want;
    };
    // Strings and whole numbers give their value. A value of another type gives 0 instead of an
    // error, whereas a string that does not parse is refused, as the table above shows.
    for (auto [text, want] : {IdCase{"\"42\"", 42}, {"42", 42}, {"\"-1\"", -1}, {"4.2", 0}, {"null", 0},
                              {"true", 0}, {"{}", 0}}) {
        auto r = codec::read<UiEntry>(with(json(kSampleText), "id", text));
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(r->id, want) << text;
    }
    // In a list the rule differs: the string "x" is dropped without an error, while null still
    // becomes 0. Four elements therefore give three ids.
    auto ids = codec::read<UiEntry>(with(json(kSampleText), "tag_ids", R"(["1","x",3,null])"));
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(ids->tag_ids, (std::vector<std::int64_t>{1, 3, 0}));
    auto none = codec::read<UiEntry>(with(json(kSampleText), "tag_ids", R"(["x"])"));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->tag_ids.empty());

    // For the optional id `false` gives 0, not an empty value; only null leaves it empty.
    auto m = codec::read<UiEntry>(with(json(kSampleText), "mtime", "false"));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->mtime, std::optional<std::int64_t>(0));

    struct TimeCase {
        const char* text;
        DateTime want;
    };
    // An offset is converted to UTC: 11:04:05 at +08:00 is 03:04:05. Without a zone the time is
    // taken as UTC, but only with a space between date and time; the same text with "T" is refused
    // in the table above. A fraction of .5 means 500 milliseconds.
    for (auto [text, want] : {TimeCase{"\"2024-01-02T11:04:05+08:00\"", at(2024, 1, 2, 3, 4, 5)},
                              {"\"2024-01-02t03:04:05Z\"", at(2024, 1, 2, 3, 4, 5)},
                              {"\"2024-01-02 03:04:05\"", at(2024, 1, 2, 3, 4, 5)},
                              {"\"2024-01-02 03:04:05.5\"", at(2024, 1, 2, 3, 4, 5, 500)}}) {
        auto r = codec::read<UiEntry>(with(json(kSampleText), "created_at", text));
        ASSERT_TRUE(r.ok()) << text << ": " << r.error().text;
        EXPECT_EQ(r->created_at, want) << text;
    }
}

TEST(UiEntryRead, KeysMatchExactlyAndOnce) {
    // Keys are case-sensitive: "ID" is just an unknown key and does not stand in for "id".
    EXPECT_EQ(error_of<UiEntry>(with(without(json(kSampleText), "id"), "ID", "\"1\"")), "missing field `id`");
    // With two keys missing the one declared first is reported, and "tag_ids" precedes "size".
    EXPECT_EQ(error_of<UiEntry>(without(without(json(kSampleText), "tag_ids"), "size")), "missing field `tag_ids`");
    // A repeated key is refused even when both values are equal.
    EXPECT_EQ(error_of<UiEntry>(twice(json(kSampleText), "name", "\"a \\\"b\\\"\\\\.png\"")),
              "duplicate field `name`");
    // A null still counts as the first occurrence, so the later 3 does not replace it.
    EXPECT_EQ(error_of<UiEntry>(twice(with(json(kSampleText), "rating", "null"), "rating", "3")),
              "duplicate field `rating`");
}

// ---- building from a row ---------------------------------------------------

db::Entry file(std::string meta, std::int64_t flags = db::EntryFlags::LOCAL_BLOB | db::EntryFlags::REMOTE_BLOB) {
    db::Entry e;
    e.id = 10001;
    e.parent_id = 1;
    e.kind = db::EntryKind::File;
    e.name = "cat.png";
    e.content_type = "image/png";
    e.metadata.json = std::move(meta);
    // Sets the raw flag bits, so a test can pass a combination or 0 for none.
    e.status.bits = flags;
    return e;
}

// Covers the fallback between image and thumbnail sizes, with width and height resolved
// separately.
TEST(UiEntryBuild, SizesFromMetadata) {
    struct SizeCase {
        const char* meta;
        std::int64_t flags;
        std::uint64_t iw, ih, tw, th;
    };
    const auto thumb = db::EntryFlags::LOCAL_THUMB;
    // In the first case the image width 0 counts as absent and takes the thumbnail's 300; the
    // thumbnail width finds neither a local thumbnail nor an image width and ends at 480. The
    // second and third cases differ only in the flag, which moves the thumbnail width from 480 to
    // 4000. The fifth has a fractional number, a string and a value above the 32-bit range, all
    // three treated as absent.
    const SizeCase cases[] = {
        {R"({"image_width":0,"thumb_width":300})", 0, 300, 480, 480, 480},
        {R"({"image_width":4000,"thumb_width":480})", thumb, 4000, 480, 480, 480},
        {R"({"image_width":4000,"thumb_width":480})", 0, 4000, 480, 4000, 480},
        {R"({"image_width":4000,"image_height":3000,"thumb_width":200,"thumb_height":150})", thumb, 4000, 3000,
         200, 150},
        {R"({"image_width":640.0,"image_height":"480","thumb_width":2147483648})", 0, 480, 480, 480, 480},
        {R"({"image_width":-5})", 0, 480, 480, 480, 480},
        {"", thumb, 480, 480, 480, 480},
        {"not json", 0, 480, 480, 480, 480},
    };
    // The metadata text labels each failure; cases two and three share it and differ in the
    // expected thumbnail width.
    for (const auto& c : cases) {
        auto u = UiEntry::from_entry(file(c.meta, c.flags));
        EXPECT_EQ(u.image_width, c.iw) << c.meta;
        EXPECT_EQ(u.image_height, c.ih) << c.meta;
        EXPECT_EQ(u.thumb_width, c.tw) << c.meta;
        EXPECT_EQ(u.thumb_height, c.th) << c.meta;
    }
}

// Mixes readable and unreadable metadata in one row: a bad value must cost only its own field and
// leave the others intact.
TEST(UiEntryBuild, FieldsOfAFile) {
    db::Entry e = file(R"({"creation":"2024-01-02T11:04:05+08:00","modification":"nope","color_palette":"16711680,x,,255",)"
                       R"("has_alpha":"true","thumb_hash":"h1"})",
                       db::EntryFlags::LOCAL_BLOB | db::EntryFlags::LOCAL_THUMB);
    // The ideographic space U+3000 is trimmed at the ends like the ASCII blanks. Between the bars,
    // the empty piece and "x" are dropped and "+2" is read as 2.
    e.tags = " \u3000 1||x|+2|-3 \n";
    e.rating = 5;
    e.mtime = 99;
    e.is_deleted = true;
    e.source_path = "old/cat.png";
    // `e` is passed by copy, so the strings moved out inside `from_entry` are not taken from this
    // row.
    const auto u = UiEntry::from_entry(e);
    EXPECT_EQ(u.tag_ids, (std::vector<std::int64_t>{1, 2, -3}));
    EXPECT_EQ(u.creation, std::optional<DateTime>(at(2024, 1, 2, 3, 4, 5)));
    // The text "nope" is no time, so the field stays empty while "creation" is still read.
    EXPECT_FALSE(u.modification);
    // The palette drops "x" and the empty piece and keeps the order of the rest.
    EXPECT_EQ(u.colors, (std::vector<std::uint32_t>{16711680, 255}));
    // The metadata holds the string "true", not a JSON boolean.
    EXPECT_FALSE(u.has_alpha);
    EXPECT_EQ(u.thumb_hash, std::optional<std::string>("h1"));
    EXPECT_TRUE(u.has_thumb);
    EXPECT_EQ(u.file_type, std::optional<std::string>("PNG"));
    EXPECT_EQ(u.media_type, media::MediaType::Image);
    EXPECT_EQ(u.sync_status, EntrySyncStatus::Uploading);  // local blob, nothing remote yet
    EXPECT_EQ(u.rating, std::optional<std::int32_t>(5));
    EXPECT_EQ(u.mtime, std::optional<std::int64_t>(99));
    EXPECT_EQ(u.source_path, std::optional<std::string>("old/cat.png"));
    EXPECT_TRUE(u.is_deleted);
    EXPECT_EQ(u.name, "cat.png");
    EXPECT_EQ(u.content_type, "image/png");

    // Neither the content type nor the name gives a label here, so the fallback "unknown" is used.
    db::Entry odd = file("{}");
    odd.content_type = "application/x-nothing-known";
    odd.name = "blob";
    EXPECT_EQ(UiEntry::from_entry(odd).file_type, std::optional<std::string>("unknown"));
    EXPECT_TRUE(UiEntry::from_entry(file("{}")).tag_ids.empty());
}

// The row has an image type, sizes and a local thumbnail flag on purpose: a folder must ignore
// them for its media type, file type and sizes.
TEST(UiEntryBuild, Folder) {
    db::Entry f;
    f.id = 10002;
    f.kind = db::EntryKind::Folder;
    f.name = "pics";
    f.content_type = "image/png";
    f.metadata.json = R"({"image_width":100,"thumb_width":100})";
    f.status.bits = db::EntryFlags::LOCAL_THUMB;
    f.is_hidden = db::SyncMode::OnlyLocal;
    const auto u = UiEntry::from_entry(f);
    EXPECT_TRUE(u.is_folder);
    EXPECT_FALSE(u.file_type);
    EXPECT_EQ(u.media_type, media::MediaType::Folder);
    EXPECT_EQ(u.image_width, 480u);
    EXPECT_EQ(u.thumb_width, 480u);
    // The status and the two mode flags both derive from `is_hidden`, so they must agree.
    EXPECT_EQ(u.sync_status, EntrySyncStatus::OnlyLocal);
    EXPECT_TRUE(u.only_local);
    EXPECT_FALSE(u.only_online);
}

// Checks the status rules directly, without a row; several cases set competing flags to pin which
// rule wins.
TEST(UiEntryBuild, SyncStatusRules) {
    using F = db::EntryFlags;
    using M = db::SyncMode;
    using S = EntrySyncStatus;
    struct R {
        db::EntryKind kind;
        std::int64_t flags;
        M mode;
        S want;
    };
    const auto file_ = db::EntryKind::File, dir = db::EntryKind::Folder;
    // Conflicts worth noting: with both failure flags the local one wins, and `REMOTE_BLOB_FAIL`
    // beats `REMOTE_BLOB`. A local-only file without its blob shows `Fetching`, and once it has
    // the blob a failed upload no longer matters. In online-only mode a local blob alone means
    // `Uploading`.
    const R rules[] = {
        {dir, F::LOCAL_BLOB_FAIL, M::OnlyOnline, S::OnlyOnline},
        {dir, 0, M::OnlyLocal, S::OnlyLocal},
        {dir, F::REMOTE_BLOB_FAIL, M::Normal, S::Finished},
        {file_, F::LOCAL_BLOB_FAIL | F::REMOTE_BLOB_FAIL, M::OnlyOnline, S::FetchFailed},
        {file_, F::REMOTE_BLOB_FAIL | F::REMOTE_BLOB, M::OnlyOnline, S::UploadFailed},
        {file_, F::REMOTE_BLOB, M::OnlyOnline, S::OnlyOnline},
        {file_, F::LOCAL_BLOB, M::OnlyOnline, S::Uploading},
        {file_, F::REMOTE_BLOB, M::Normal, S::Fetching},
        {file_, 0, M::OnlyLocal, S::Fetching},
        {file_, F::LOCAL_BLOB | F::REMOTE_BLOB_FAIL, M::OnlyLocal, S::OnlyLocal},
        {file_, F::LOCAL_BLOB | F::REMOTE_BLOB_FAIL | F::REMOTE_BLOB, M::Normal, S::UploadFailed},
        {file_, F::LOCAL_BLOB | F::REMOTE_BLOB, M::Normal, S::Finished},
        {file_, F::LOCAL_BLOB, M::Normal, S::Uploading},
    };
    // The raw bits are wrapped in the flags type for the call; flags and mode are printed as
    // numbers to identify a failing rule.
    for (const auto& r : rules)
        EXPECT_EQ(sync_status_of(r.kind, F{r.flags}, r.mode), r.want)
            << "flags " << r.flags << " mode " << static_cast<int>(r.mode);
}

}  // namespace
}  // namespace vellora::core::records
