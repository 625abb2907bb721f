#include "vellora_core/entry_state/remote_conversions.h"

#include <gtest/gtest.h>

#include "libs/media/testing/fixtures.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/db/fe/metadata.h"
#include "vellora_core/entry_state/cloud.h"
#include "vellora_core/entry_state/pipeline_library.h"

namespace vellora::core {
namespace {

namespace fx = ::vellora::media::testing;
using db::EntryFlags;
using entry_state::testing::PipelineLibrary;
using syncer::remote::RemoteEntry;

db::Metadata meta(const std::string& json) {
    auto m = db::fe::metadata::from_json(json);
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : db::Metadata{};
}

TEST(RemoteConversions, LocalStatusOfACloudCopy) {
    struct Case {
        db::EntryKind kind;
        std::string metadata;
        std::int64_t bits;
    } cases[] = {
        {db::EntryKind::Folder, R"({"has_thumb":true,"color_palette":"1"})", 64},
        {db::EntryKind::File, "{}", 320},
        {db::EntryKind::File, R"({"has_thumb":true,"color_palette":"4228121855"})", 1360},
        {db::EntryKind::File, R"({"has_thumb":"yes"})", 320},
        {db::EntryKind::File, R"({"has_thumb":true})", 1344},
        {db::EntryKind::File, R"({"color_palette":5})", 320},
    };
    for (const auto& c : cases) {
        RemoteEntry r;
        r.kind = c.kind;
        r.metadata = meta(c.metadata);
        EXPECT_EQ(syncer::remote::remote_status(r).bits, c.bits) << c.metadata;
        EXPECT_EQ(remote_payload::entry_from_remote_payload(r).status->bits, c.bits) << c.metadata;
    }
}

TEST(RemoteConversions, PayloadChangesetAndTags) {
    RemoteEntry r;
    r.id = 20001;
    r.revision = 7;
    r.name = "名字.png";
    r.kind = db::EntryKind::File;
    r.tag_ids = std::vector<std::int64_t>{5, 3, 5};
    r.content_type = "image/png";
    auto c = remote_payload::entry_from_remote_payload(r);
    ASSERT_TRUE(c.tags.has_value());
    EXPECT_EQ(*c.tags, std::optional<std::string>("5|3"));
    EXPECT_EQ(c.revision, 7);
    EXPECT_TRUE(c.name_pinyin.has_value());
    EXPECT_FALSE(c.inode.has_value());
    EXPECT_FALSE(c.mtime.has_value());
    EXPECT_FALSE(c.is_hidden.has_value());
    r.tag_ids.reset();
    auto cleared = remote_payload::entry_from_remote_payload(r);
    ASSERT_TRUE(cleared.tags.has_value());
    EXPECT_FALSE(cleared.tags->has_value());
    r.tag_ids = std::vector<std::int64_t>{};
    EXPECT_FALSE(remote_payload::entry_from_remote_payload(r).tags->has_value());

    db::Entry e = db::Entry::make_new();
    e.tags = "x|y";
    EXPECT_FALSE(RemoteEntry::from_entry(e).tag_ids.has_value());
    e.tags = " 4|a|9 ";
    EXPECT_EQ(RemoteEntry::from_entry(e).tag_ids, (std::optional<std::vector<std::int64_t>>{{4, 9}}));
}

TEST(RemoteConversions, MatchingIgnoresTheLocalOnlyFields) {
    db::Entry e = db::Entry::make_new();
    e.id = 20002;
    e.name = "a.txt";
    e.kind = db::EntryKind::File;
    e.tags = "1|2";
    RemoteEntry r = RemoteEntry::from_entry(e);
    db::Entry other = e;
    other.status = EntryFlags{EntryFlags::ALL};
    other.inode = 9;
    other.mtime = 9;
    other.is_hidden = db::SyncMode::OnlyLocal;
    other.is_deleted = true;
    other.name_pinyin = "x";
    EXPECT_TRUE(syncer::remote::same_as_remote(other, r));
    other.tags = "2|1";
    EXPECT_FALSE(syncer::remote::same_as_remote(other, r));
}

TEST(RemoteConversions, ThumbDescriptorsMatchStoredRecords) {
    db::ThumbRecord rec{"thumb/h", "image/webp", 480, 240, 100, "hash", {}, {}, {}};
    RemoteThumb t{"hash", "b", "s", "x", "c", 100, std::string("image/webp"), 480, 240};
    EXPECT_TRUE(t.matches(rec));
    RemoteThumb no_size = t;
    no_size.size.reset();
    EXPECT_FALSE(no_size.matches(rec));
    rec.size = 0;
    EXPECT_TRUE(no_size.matches(rec));
    RemoteThumb no_type = no_size;
    no_type.content_type.reset();
    EXPECT_FALSE(no_type.matches(rec));
    rec.content_type = "";
    EXPECT_TRUE(no_type.matches(rec));
    RemoteThumb wide = no_type;
    wide.width = 481;
    EXPECT_FALSE(wide.matches(rec));
}

TEST(RemoteConversions, PulledMetadataMarksARemoteThumbOnceBeforeWriting) {
    PipelineLibrary lib;
    db::Entry e = lib.upload("p.png", fx::png(4, 4, fx::pattern_rgba(4, 4)));
    auto merged = pull::merge_remote_metadata(lib.ctx(), e, meta(R"({"has_thumb":true,"thumb_width":4})"));
    ASSERT_TRUE(merged.ok() && merged->has_value());
    db::Entry after = *lib.entry(e.id);
    EXPECT_TRUE(after.status.contains(EntryFlags::REMOTE_THUMB));
    EXPECT_EQ(db::fe::metadata::get_json(after.metadata, "has_thumb"), std::optional<std::string>("true"));
    // A second change adds nothing: the entry already has the thumbnail key.
    ASSERT_TRUE(db::fe::fe_inner::subtract_entry_status(lib.ctx().database(), e.id,
                                                        EntryFlags{EntryFlags::REMOTE_THUMB})
                    .ok());
    db::Entry marked = *lib.entry(e.id);
    ASSERT_TRUE(pull::merge_remote_metadata(lib.ctx(), marked, meta(R"({"has_thumb":true})")).ok());
    EXPECT_FALSE(lib.entry(e.id)->status.contains(EntryFlags::REMOTE_THUMB));

    db::Entry f = lib.upload("q.png", fx::png(4, 4, fx::pattern_rgba(4, 4)));
    auto replaced = pull::replace_remote_metadata(lib.ctx(), f, "image/x-other", meta(R"({"has_thumb":true})"));
    ASSERT_TRUE(replaced.ok());
    db::Entry g = *lib.entry(f.id);
    EXPECT_EQ(g.content_type, "image/x-other");
    EXPECT_TRUE(g.status.contains(EntryFlags::REMOTE_THUMB));
    // A has_thumb that is not the boolean true marks nothing.
    db::Entry h = lib.upload("r.png", fx::png(4, 4, fx::pattern_rgba(4, 4)));
    ASSERT_TRUE(pull::merge_remote_metadata(lib.ctx(), h, meta(R"({"has_thumb":"true"})")).ok());
    EXPECT_FALSE(lib.entry(h.id)->status.contains(EntryFlags::REMOTE_THUMB));
}

}  // namespace
}  // namespace vellora::core
