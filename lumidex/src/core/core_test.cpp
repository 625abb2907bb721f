/*
 * Runs an index through its life on disk in temporary folders: create, reopen, refuse damaged
 * metadata, hand out segments and write their files. Most checks compare exact bytes or error
 * texts, so a change in JSON key order or wording fails here. Files are read back directly, past
 * the library, to see what was really stored. Handles to an index share state, and segment metas
 * are tracked while they are alive, so several tests depend on when an object is destroyed. The
 * remaining tests cover error texts, the executor's result order and a future whose sender
 * disappears.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/file_system.h"
#include "lumidex/src/directory/mmap_directory.h"
#include "lumidex/src/index/index.h"
#include "tests/support/temp_dir.h"

namespace lumidex {
namespace {
using vellora::test_support::TempDir;
namespace fs = std::filesystem;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so a
// missing file shows up as a failed comparison.
std::string core_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// id is indexed and stored but not a fast field; the builder test needs that to be refused as a
// sort field.
Schema core_schema() {
    SchemaBuilder b;
    b.add_i64_field("id", INDEXED | STORED);
    b.add_text_field("name", TextOptions{}.set_indexing_options(TextFieldIndexing{}).set_stored());
    return b.build();
}

// A snapshot of the folder from file name to content. Comparing two of them reveals files that
// were added, removed or changed.
std::map<std::string, std::string> core_folder(const TempDir& t) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(t.root())) out[e.path().filename().string()] = core_read(e.path());
    return out;
}

TEST(IndexTest, CreateWritesMetaAndManagedList) {
    TempDir t;
    auto index = Index::create_in_folder(t.root(), core_schema(), vellora::platform::linux_file_system());
    ASSERT_TRUE(index.ok()) << index.error().to_string();
    const std::string meta = core_read(t / "meta.json");
    // The start and the end are pinned, while the field options in between are left open.
    const std::string expected_start =
        "{\n  \"index_settings\": {\n    \"docstore_compression\": \"lz4\",\n    \"docstore_blocksize\": 16384\n  },\n"
        "  \"segments\": [],\n  \"schema\": [\n    {\n      \"name\": \"id\",\n      \"type\": \"i64\",\n";
    EXPECT_EQ(meta.substr(0, expected_start.size()), expected_start);
    const std::string expected_end = "\n  ],\n  \"opstamp\": 0\n}\n";
    EXPECT_EQ(meta.substr(meta.size() - expected_end.size()), expected_end);
    // An unset payload is left out of the file and not written as null.
    EXPECT_EQ(meta.find("payload"), std::string::npos);
    // The managed list names meta.json but not itself.
    EXPECT_EQ(core_read(t / ".managed.json"), "[\"meta.json\"]\n");

    // A refused second create must leave the existing index byte for byte as it was.
    auto before = core_folder(t);
    auto again = Index::create_in_folder(t.root(), core_schema(), vellora::platform::linux_file_system());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), LumidexError::Kind::IndexAlreadyExists);
    EXPECT_EQ(again.error().to_string(), "Index already exists");
    EXPECT_EQ(core_folder(t), before);

    // Creating an index does not create its folder; a missing one is an error.
    auto missing = Index::create_in_folder(t / "nope", core_schema(), vellora::platform::linux_file_system());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), LumidexError::Kind::OpenDirectoryError);
}

TEST(IndexTest, OpenAfterCreate) {
    TempDir t;
    // The created index is a temporary, gone at the end of this statement, so what follows depends
    // on the files alone.
    ASSERT_TRUE(Index::create_in_folder(t.root(), core_schema(), vellora::platform::linux_file_system()).ok());
    auto index = Index::open_in_folder(t.root(), vellora::platform::linux_file_system());
    ASSERT_TRUE(index.ok()) << index.error().to_string();
    EXPECT_EQ(index->schema(), core_schema());
    auto metas = index->load_metas();
    ASSERT_TRUE(metas.ok());
    EXPECT_TRUE(metas->segments.empty());
    EXPECT_EQ(metas->opstamp, 0u);
    EXPECT_EQ(metas->index_settings, IndexSettings{});
    EXPECT_FALSE(metas->payload.has_value());
    auto dir = std::move(MmapDirectory::open(t.root(), std::make_shared<lumidex::FileLayer>(vellora::platform::linux_file_system()))).value();
    EXPECT_TRUE(*Index::exists(dir));
}

TEST(IndexTest, OpenFailures) {
    TempDir empty;
    // No meta.json at all is a read error; the cases below have the file with bad content and give
    // DataCorruption.
    auto r = Index::open_in_folder(empty.root(), vellora::platform::linux_file_system());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), LumidexError::Kind::OpenReadError);

    TempDir bad;
    // The byte 0xFF cannot occur in UTF-8, so this fails before any JSON is parsed.
    bad.write("meta.json", "\xFF\xFE");
    auto utf = Index::open_in_folder(bad.root(), vellora::platform::linux_file_system());
    ASSERT_EQ(utf.error().kind(), LumidexError::Kind::DataCorruption);
    EXPECT_EQ(utf.error().data_corruption()->comment, "Meta file does not contain valid utf8 file.");

    TempDir syntax;
    syntax.write("meta.json", "{\n  \"segments\": [,\n}");
    auto s = Index::open_in_folder(syntax.root(), vellora::platform::linux_file_system());
    ASSERT_EQ(s.error().kind(), LumidexError::Kind::DataCorruption);
    const std::string& c = s.error().data_corruption()->comment;
    // rfind() with position 0 tests for a prefix. The file's content is quoted in the message with
    // its newline escaped.
    EXPECT_EQ(c.rfind("Meta file cannot be deserialized. Error(\"expected value\", line: 2, column: 16). Content: \"{\\n", 0), 0u)
        << c;

    TempDir no_opstamp;
    no_opstamp.write("meta.json", R"({"segments":[],"schema":[]})");
    auto o = Index::open_in_folder(no_opstamp.root(), vellora::platform::linux_file_system());
    ASSERT_EQ(o.error().kind(), LumidexError::Kind::DataCorruption);
    EXPECT_NE(o.error().data_corruption()->comment.find("missing field `opstamp`"), std::string::npos);
    // A failed open writes nothing: meta.json is still the sole file, with no managed list beside
    // it.
    EXPECT_EQ(core_folder(no_opstamp).size(), 1u);
}

TEST(IndexTest, MetaJsonRoundTrip) {
    // The input goes out of its way to differ from the written form: an unknown key, keys in
    // another order, ids with and without hyphens, and one segment without deletes.
    const std::string text = R"({"unknown":1,"opstamp":7,"schema":[],"payload":"p","segments":[
        {"max_doc":5,"segment_id":"0123456789abcdef0123456789abcdef"},
        {"segment_id":"01234567-89ab-4def-8123-456789abcdef","max_doc":3,"deletes":{"opstamp":4,"num_deleted_docs":1}}],
        "index_settings":{"docstore_compress_dedicated_thread":false,"sort_by_field":{"order":"Desc","field":"id"}}})";
    auto m = UntrackedIndexMeta::parse(text);
    ASSERT_TRUE(m.ok()) << m.error().message;
    SegmentMetaInventory inv;
    IndexMeta meta = m->track(inv);
    // Tracking registers both segments with the inventory.
    EXPECT_EQ(inv.all().size(), 2u);
    const std::string out = meta.to_pretty_json();
    // Output order is fixed: field precedes order although the input had them reversed, and the
    // compression that was not given appears as lz4. The thread flag is written because it is
    // false; the meta of a newly created index has no such key.
    EXPECT_NE(out.find("\"sort_by_field\": {\n      \"field\": \"id\",\n      \"order\": \"Desc\"\n    },\n    "
                       "\"docstore_compression\": \"lz4\",\n    \"docstore_compress_dedicated_thread\": false,\n"),
              std::string::npos);
    EXPECT_NE(out.find("\"deletes\": null"), std::string::npos);
    // The first id was read without hyphens and is written with them.
    EXPECT_NE(out.find("\"segment_id\": \"01234567-89ab-cdef-0123-456789abcdef\""), std::string::npos);
    EXPECT_NE(out.find("\"opstamp\": 7,\n  \"payload\": \"p\"\n}\n"), std::string::npos);
    auto again = UntrackedIndexMeta::parse(out);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->index_settings, m->index_settings);
    // The initializer takes the deleted count first and the opstamp second, the reverse of the
    // JSON above.
    EXPECT_EQ(again->segments[1].deletes, (DeleteMeta{1, 4}));

    // In turn: a repeated key, a malformed id, a max_doc of 4294967296 (one more than 32 bits can
    // hold), an unknown sort order and a compressor whose parenthesis is not closed.
    for (std::string bad : {R"({"segments":[],"schema":[],"opstamp":0,"opstamp":1})",
                            R"({"segments":[{"segment_id":"nope","max_doc":1}],"schema":[],"opstamp":0})",
                            R"({"segments":[{"segment_id":"0123456789abcdef0123456789abcdef","max_doc":4294967296}],"schema":[],"opstamp":0})",
                            R"({"segments":[],"schema":[],"opstamp":0,"index_settings":{"sort_by_field":{"field":"a","order":"Up"}}})",
                            R"({"segments":[],"schema":[],"opstamp":0,"index_settings":{"docstore_compression":"zstd("}})"}) {
        EXPECT_FALSE(UntrackedIndexMeta::parse(bad).ok()) << bad;
    }
}

TEST(IndexTest, SegmentsAndIds) {
    TempDir t;
    auto index = std::move(Index::create_in_folder(t.root(), core_schema(), vellora::platform::linux_file_system())).value();
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        const std::string p = index.new_segment().id().uuid_string();
        ASSERT_EQ(p.size(), 32u);
        // Random UUIDs have the version digit 4 at position 12 and one of 8, 9, a, b at position
        // 16, counted without hyphens.
        EXPECT_EQ(p[12], '4');
        EXPECT_NE(std::string("89ab").find(p[16]), std::string::npos);
        ids.insert(p);
    }
    EXPECT_EQ(ids.size(), 50u);
    Segment seg = index.new_segment();
    const std::string p = seg.id().uuid_string();
    EXPECT_EQ(seg.id().hyphenated(), p.substr(0, 8) + "-" + p.substr(8, 4) + "-" + p.substr(12, 4) + "-" +
                                         p.substr(16, 4) + "-" + p.substr(20));
    EXPECT_EQ(seg.id().debug(), "Seg(" + p.substr(0, 8) + ")");
    // A new segment lists eight files, including a delete file under opstamp 0 and the temporary
    // document store. Untracking that store leaves seven.
    EXPECT_EQ(seg.meta().list_files().size(), 8u);
    EXPECT_TRUE(seg.meta().list_files().count(p + ".0.del"));
    EXPECT_TRUE(seg.meta().list_files().count(p + ".store.temp"));
    seg.meta().untrack_temp_docstore();
    EXPECT_EQ(seg.meta().list_files().size(), 7u);
    // Both calls return a new segment and leave the one they are called on alone, so full still
    // has no deletes further down.
    Segment full = seg.with_max_doc(10);
    Segment del = full.with_delete_meta(2, 42);
    // The delete file's name carries the opstamp, 42 here, so newer deletes go to another file.
    EXPECT_EQ(del.meta().relative_path(SegmentComponent::Delete), p + ".42.del");
    // max_doc can't be set once deletes are recorded, and 11 deletes in a segment of 10 documents
    // are refused. Both are programming errors and throw.
    EXPECT_THROW((void)del.with_max_doc(3), std::logic_error);
    EXPECT_THROW((void)full.with_delete_meta(11, 1), std::logic_error);

    // Segment files go through the managed directory with footers.
    auto w = std::move(seg.open_write(SegmentComponent::Postings)).value();
    ASSERT_TRUE(w.write_all(common::as_bytes("abc")).ok());
    // terminate() completes the file and has to come before the read.
    ASSERT_TRUE(w.terminate().ok());
    // The length is that of the three bytes written; the footer is hidden from readers.
    EXPECT_EQ(seg.open_read(SegmentComponent::Postings)->len(), 3u);

    // The segment made in the inner block dies at its end, and the inventory must forget it. A
    // segment kept alive by mistake would raise the count.
    const size_t before = index.list_all_segment_metas().size();
    { Segment gone = index.new_segment(); }
    EXPECT_EQ(index.list_all_segment_metas().size(), before);
}

TEST(IndexTest, ClonesShareTokenizersAndInventory) {
    TempDir t;
    auto index = std::move(Index::create_in_folder(t.root(), core_schema(), vellora::platform::linux_file_system())).value();
    // The copy is a second handle on the same state: an analyzer registered through one is found
    // through the other.
    Index clone = index;
    clone.tokenizers().register_analyzer("mine", TextAnalyzer::from_tokenizer(WholeTextTokenizer()));
    EXPECT_TRUE(index.tokenizers().get("mine").has_value());
    // s must stay alive during the loop, since the inventory lists living segments.
    Segment s = clone.new_segment();
    bool found = false;
    for (const auto& m : index.list_all_segment_metas()) found |= m.id() == s.id();
    EXPECT_TRUE(found);
}

TEST(IndexTest, BuilderValidation) {
    // The two calls report the same absence differently: validate() as an invalid argument text,
    // expect_schema() by naming the missing builder argument.
    IndexBuilder none;
    EXPECT_EQ(none.validate().error().text(), "no schema passed");
    EXPECT_EQ(none.expect_schema().error().to_string(),
              "Missing required index builder argument when open/create index: 'schema'");
    IndexSettings sorted;
    sorted.sort_by_field = IndexSortByField{"nope", Order::Asc};
    IndexBuilder b;
    b.schema(core_schema()).settings(sorted);
    EXPECT_EQ(b.validate().error().text(), "Field to sort index nope not found in schema");
    // The field now exists, so validation gets past the first check and stops at the next, that a
    // sort field must be fast. Calling settings() again replaces the earlier settings and keeps
    // the schema.
    sorted.sort_by_field->field = "id";
    b.settings(sorted);
    EXPECT_EQ(b.validate().error().text(),
              "Field id is no fast field. Field needs to be a single value fast field to be used to sort an index");
}

TEST(ErrorTest, DisplayTexts) {
    using K = LumidexError::Kind;
    EXPECT_EQ(LumidexError::of(K::Poisoned).to_string(), "A thread holding the locked panicked and poisoned the lock");
    EXPECT_EQ(LumidexError::of(K::SystemError, "x").to_string(), "System error.'x'");
    // An optional detail is printed as Some("m") or None, so its absence stays visible.
    EXPECT_EQ(LumidexError::lock_failure(LockError{}, "m").to_string(), "Failed to acquire Lockfile: LockBusy. Some(\"m\")");
    EXPECT_EQ(LumidexError::lock_failure(LockError{}, std::nullopt).to_string(), "Failed to acquire Lockfile: LockBusy. None");
    EXPECT_EQ(LumidexError::from(DataCorruption::comment_only("bad")).to_string(), "Data corrupted: 'Data corruption: bad.'");
    EXPECT_EQ(LumidexError::from(DataCorruption{std::string("meta.json"), "bad"}).to_string(),
              "Data corrupted: 'Data corruption (in file `\"meta.json\"`): bad.'");
    // The fourth number of a Version is the index format, 6 for the library and 5 for the index.
    // The suggested 0.21.x comes from the index's own version.
    IndexIncompatibility inc{IndexIncompatibility::Kind::VersionDiffers, {}, {}, Version{0, 22, 0, 6}, Version{0, 21, 0, 5}};
    EXPECT_EQ(LumidexError::incompatible(inc).to_string(),
              "Library version: 6, index version: 5. Change lumidex to a version compatible with index format 5 (e.g. "
              "0.21.x) and rebuild your project.");
    EXPECT_EQ(LumidexError::of(K::FieldNotFound, "f").to_string(), "The field does not exist: 'f'");
}

TEST(ExecutorTest, MapKeepsArgumentOrder) {
    std::function<LumidexResult<int>(const int&)> slow_first = [](const int& i) -> LumidexResult<int> {
        // Job 0 sleeps 25 ms and job 4 just 5 ms, so on three threads the jobs do not finish in
        // argument order. The results must still be 0, 10, 20, 30, 40.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (5 - i)));
        return i * 10;
    };
    auto pool = std::move(Executor::multi_thread(3, "lumidex-test-")).value();
    auto r = pool.map(slow_first, std::vector<int>{0, 1, 2, 3, 4});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<int>{0, 10, 20, 30, 40}));
    std::function<LumidexResult<int>(const int&)> fails = [](const int& i) -> LumidexResult<int> {
        if (i == 2) return vellora::err(LumidexError::of(LumidexError::Kind::InternalError, "no"));
        return i;
    };
    // One failing argument, here 2, makes the whole map fail, both inline and on the pool.
    EXPECT_FALSE(Executor::single_thread().map(fails, std::vector<int>{1, 2, 3}).ok());
    EXPECT_FALSE(pool.map(fails, std::vector<int>{1, 2, 3}).ok());
    Explanation e = Explanation::make("sum", 1.5f);
    e.add_const("a", 1.0f);
    e.add_context("note");
    // A context note is not a detail, so add_const() alone counts.
    EXPECT_EQ(e.details.size(), 1u);
}

TEST(FutureResultTest, DroppedSenderGivesTheFailureText) {
    // The text given here is what the receiver gets if the sender is destroyed without sending.
    // The block below does that, and wait() then returns an error instead of blocking forever.
    auto [fut, tx] = FutureResult<void>::create("One of the callback panicked.");
    { auto gone = std::move(tx); }
    auto r = fut.wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "System error.'One of the callback panicked.'");
}

}  // namespace
}  // namespace lumidex
