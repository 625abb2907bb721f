// The pipeline's cloud steps of two real libraries, each logged in and
// connected to the fake cloud, on top of the content blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "libs/codec/codec.h"
#include "libs/media/testing/fixtures.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/sqlite_rows.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/api/attributes.h"
#include "vellora_core/api/create_entry.h"
#include "vellora_core/api/op_frame.h"
#include "vellora_core/authenticator/authenticator.h"
#include "vellora_core/blocks/install.h"
#include "vellora_core/connection/manager.h"
#include "vellora_core/db/fe/fe_impl.h"
#include "vellora_core/db/fe/fe_inner.h"
#include "vellora_core/entry_state/held_stores.h"
#include "vellora_core/entry_state/processor.h"
#include "vellora_core/entry_state/steps.h"
#include "vellora_core/file_server/file_server.h"
#include "vellora_core/file_server/test_socket.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/http/client.h"
#include "vellora_core/http/downloader.h"
#include "vellora_core/img/make_thumbnail.h"
#include "vellora_core/library/library_impl.h"
#include "vellora_core/library/providers.h"
#include "libs/system_api/services.h"
#include "vellora_core/media/design_readers.h"
#include "vellora_core/syncer/apply/operation/entry_attrs.h"
#include "vellora_core/syncer/apply/operation/trash.h"
#include "vellora_core/syncer/apply/operation/update_entry_name.h"
#include "vellora_core/thumbs/store.h"
#include "vellora_core/util/http_api_error.h"

namespace vellora::core::blocks {
namespace {

namespace stdfs = std::filesystem;
namespace fx = ::vellora::media::testing;
using db::EntryFlags;
using namespace std::chrono_literals;

// The fake cloud is built with the authorization made from this pair and each library's cloud
// providers get its two parts, so both sides must use the same value.
const http::ClientCredential kPipeCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};

// One library under test. It is optional so that a test can shut it down, drop it and open another
// in its place, as the file server test does with `b`. `events` is not read by the tests; it keeps
// the receiving end of the library's event channel alive.
struct PipeLibrary {
    std::optional<library::Library> lib;
    std::optional<Receiver<records::LibraryEvent>> events;
    stdfs::path root;
    Context& ctx() { return context_of(*lib); }
};

class PipelineCloud : public ::testing::Test {
protected:
    // The cloud comes first, because its CA file and host list are needed to open the libraries,
    // and the log sink is in place before either of them runs.
    void SetUp() override {
        stdfs::create_directories(tmp / "pem");
        cloud = std::make_unique<fakes::FakeCloud>(tmp / "pem", http::client::app_authorization(kPipeCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
        // The client setting belongs to the process rather than to a library, so it is made before
        // the first `open` and undone in TearDown.
        http::configure_client(false, cloud->ca_file().string());
        sink = std::make_shared<log::CaptureSink>();
        log::set_sinks({sink});
        open(a, "a");
        open(b, "b");
    }
    // Both libraries are shut down before either is destroyed, and the log sinks and client
    // setting are reset last, when neither can use them. A library that a test has already dropped
    // is skipped. A test that opens one of its own has to close it itself, since just `a` and `b`
    // are known here.
    void TearDown() override {
        for (auto* l : {&a, &b})
            if (l->lib) l->lib->shutdown();
        a.lib.reset();
        b.lib.reset();
        log::set_sinks({});
        http::configure_client(false, std::nullopt);
    }
    // Brings a library all the way up: providers, open, hosts, login, connection. The steps depend
    // on each other in that order. It returns void because gtest's ASSERT macros leave the
    // function with a bare return.
    void open(PipeLibrary& l, const char* name, bool with_pipeline = false, bool with_file_server = false) {
        library::Providers p;
        // Left out by default: most tests call the steps by hand, and a processor of the library's
        // own could work on the same entries at the same time.
        if (with_pipeline) entry_state::install(p);
        if (with_file_server) {
            file_server::ServerSettings s;
            s.local_server_port = std::make_shared<std::atomic<std::uint16_t>>(22999);
            file_server::install(p, s);
        }
        http::install(p);
        http::install_cloud(p, kPipeCredential.client_id, kPipeCredential.app_key);
        authenticator::install(p);
        connection::install(p, connection::ConnectionSettings{cloud->ca_file().string()});
        thumbs::install(p);
        img::make_thumbnail::install(p);
        p.design_readers = media::library_design_readers(p.file_system);
        p.sources.system = system_api::linux_services(p.file_system);
        // Unqualified, so this is the installer of the namespace the tests live in: the real block
        // store, fetcher and uploader.
        install(p);
        auto [tx, rx] = Channel<records::LibraryEvent>::unbounded();
        l.events.emplace(std::move(rx));
        l.root = tmp / name;
        stdfs::create_directories(l.root);
        library::LibraryOptions o;
        o.event_sender = tx;
        o.library_path = l.root;
        auto opened = library::Library::open(std::move(o), p);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        l.lib.emplace(std::move(opened).value());
        auto hosts = codec::read_text<config::Hosts>(cloud->hosts_json());
        ASSERT_TRUE(hosts.ok());
        // Has to precede the login, which must find the fake cloud's hosts in the configuration.
        ASSERT_TRUE(l.ctx().config.set_hosts(l.ctx().database(), *hosts).ok());
        ASSERT_TRUE(l.lib->login(records::grant::Password{"ann", "pw-s3cret"}).ok());
        l.ctx().connection->start();
        // Waits up to 3000 times 10 ms, half a minute, and stops as soon as the state is
        // Connected; the assertion below tells a timeout from success.
        for (int i = 0; i < 3000 && l.ctx().connection->state() != records::ConnectionState::Connected; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(l.ctx().connection->state(), records::ConnectionState::Connected);
        // Checked once here, so that an upload refused later points at the step under test and not
        // at the connection.
        ASSERT_TRUE(l.ctx().can_upload());
    }
    // Creates an entry with a real file in the library's root folder. A failure is recorded
    // against the test and yields an empty entry, whose `content_hash` the callers should not
    // expect to be filled.
    db::Entry add(PipeLibrary& l, const std::string& name, fx::Bytes data) {
        auto e = api::create_entry::create_from_data(l.ctx(), db::ROOT_ID, name, std::nullopt, std::nullopt,
                                                     std::nullopt, std::move(data), std::nullopt);
        EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
        return e.ok() ? *e : db::Entry{};
    }
    // Makes `bits` the entry's whole status: all flags are cleared first, then these are added,
    // and with 0 none remain. The row is read again because the steps take the entry as an
    // argument, and the one passed in still carries its old status. Some callers want just the
    // change in the database and ignore the result.
    db::Entry with_bits(PipeLibrary& l, const db::Entry& e, std::int64_t bits) {
        auto& d = l.ctx().database();
        EXPECT_TRUE(db::fe::fe_inner::subtract_entry_status(d, e.id, EntryFlags{EntryFlags::ALL}).ok());
        if (bits) {
            EXPECT_TRUE(db::fe::fe_inner::add_entry_status(d, e.id, EntryFlags{bits}).ok());
        }
        return **api::fetch_entry(l.ctx(), e.id);
    }
    // Reads the database, since the entry a test holds is a copy that does not follow what a step
    // writes.
    std::int64_t bits_of(PipeLibrary& l, std::int64_t id) { return (**api::fetch_entry(l.ctx(), id)).status.bits; }
    // The fetch step of `e` on its own thread; `meanwhile` runs while the
    // cloud holds the reply with the block list, so the fetch is under way.
    entry_state::StepResult fetch_while(PipeLibrary& l, const db::Entry& e,
                                        const std::function<void(const db::Entry&)>& meanwhile) {
        // Set before the thread starts, or the reply could be sent before the hold exists.
        cloud->hold_reply("/files/get-block-index", 1);
        std::optional<entry_state::StepResult> r;
        std::thread step([&] { r = entry_state::fetch_file(l.ctx(), l.ctx(), e); });
        bool held = false;
        // The condition also stores its answer in `held`, so after the loop it tells whether the
        // reply was caught or the half minute ran out.
        for (int i = 0; i < 3000 && !(held = cloud->reply_held()); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(held);
        // Gets the row as it is now, the way a change pulled from the cloud would find it, and
        // runs just when the fetch is known to be waiting.
        if (held) meanwhile(**api::fetch_entry(l.ctx(), e.id));
        // Release and join also run when nothing was held: destroying a thread that is still
        // joinable ends the process. The result is read after the join, when the step has written
        // it.
        cloud->release_reply();
        step.join();
        return *r;
    }
    // B holds the entry of A's uploaded file without the file.
    db::Entry uploaded_to_b(const std::string& name, const std::string& content) {
        // The two entries are tied together by their content alone: both libraries get the same
        // bytes, so both rows carry the same hash, and A's upload is what B will find in the
        // cloud.
        const db::Entry in_a = add(a, name, fx::to_bytes(content));
        EXPECT_NE(entry_state::upload_file(a.ctx(), a.ctx(), a.ctx(), with_bits(a, in_a, EntryFlags::LOCAL_BLOB)).kind,
                  entry_state::StepResult::Kind::Failed);
        const db::Entry in_b = add(b, name, fx::to_bytes(content));
        // Deleted behind the library's back, then the status is reset to REMOTE_BLOB alone, so the
        // row says that the cloud has the content and this folder does not.
        stdfs::remove(b.root / name);
        return with_bits(b, in_b, EntryFlags::REMOTE_BLOB);
    }
    static std::string read_all(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The cloud holds `picture` as the thumbnail of `content`, uploaded by A.
    bool cloud_holds(const fx::Bytes& content, const fx::Bytes& picture) {
        // LOCAL_THUMB without REMOTE_THUMB gives the step a thumbnail to upload. The size is
        // recorded as 16x16, so `picture` should have that size.
        const db::Entry in_a = add(a, "a.png", content);
        if (!a.ctx().thumbs->put_thumb(*in_a.content_hash, "image/png", 16, 16, picture).ok()) return false;
        return entry_state::upload_file_thumbnail(a.ctx(), a.ctx(),
                                                  with_bits(a, in_a, EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB))
                   .kind != entry_state::StepResult::Kind::Failed;
    }
    // The picture B's thumbs.db keeps for a content ("<w>x<h> <hash>"), and
    // what each live entry of it in B's main.db records, by name: "<name>
    // <w>x<h> <hash>" ('-' for a key it lacks) and its LOCAL_THUMB and
    // REMOTE_THUMB bits.
    std::vector<std::string> stored_in_b(const std::string& hash) {
        // Reads the database file itself rather than asking the store, so the tests compare what
        // was really written.
        return test_support::column_rows(b.root / ".vellora" / "database" / "thumbs.db",
                                         "SELECT width || 'x' || height || ' ' || hash FROM thumbnails WHERE key = 'thumb/" +
                                             hash + "'");
    }
    std::vector<std::string> recorded_in_b(const std::string& hash) {
        // The last two numbers are the status masked with 4 and 1024. A row such as "q1.png 8x4
        // <hash> 4 0" shows its thumbnail here and does not count it as held by the cloud; "4
        // 1024" means both. Rows come in name order, so expected lists must be in that order too.
        return test_support::column_rows(
            b.root / ".vellora" / "database" / "main.db",
            "SELECT name || ' ' || ifnull(json_extract(metadata, '$.thumb_width'), '-') || 'x' || "
            "ifnull(json_extract(metadata, '$.thumb_height'), '-') || ' ' || ifnull(json_extract(metadata, "
            "'$.thumb_hash'), '-') || ' ' || (status & 4) || ' ' || "
            "(status & 1024) FROM entries WHERE is_deleted = 0 AND content_hash = '" + hash + "' ORDER BY name");
    }

    // Members are destroyed in reverse order, so the libraries go before the cloud they talk to,
    // and the folder all of them use goes last.
    test_support::TempDir tmp;
    std::unique_ptr<fakes::FakeCloud> cloud;
    std::shared_ptr<log::CaptureSink> sink;
    PipeLibrary a, b;
};

TEST_F(PipelineCloud, AThumbnailUploadedByOneLibraryIsFetchedByAnother) {
    const fx::Bytes png = fx::png(16, 16, fx::pattern_rgba(16, 16));
    const db::Entry in_a = add(a, "p.png", fx::to_bytes("the picture's own bytes"));
    // The picture goes straight into A's store, so the test does not depend on how thumbnails are
    // made; the entry's own bytes are plain text.
    ASSERT_TRUE(a.ctx().thumbs->put_thumb(*in_a.content_hash, "image/png", 16, 16, png).ok());
    auto up = entry_state::upload_file_thumbnail(a.ctx(), a.ctx(), with_bits(a, in_a, EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB));
    ASSERT_NE(up.kind, entry_state::StepResult::Kind::Failed) << up.error->message();
    EXPECT_TRUE(bits_of(a, in_a.id) & EntryFlags::REMOTE_THUMB);
    // The stored object is the sealed thumbnail; the fake opens it itself.
    ASSERT_EQ(cloud->objects().objects().size(), 1u);
    EXPECT_TRUE(cloud->objects().objects()[0].opened);
    // The size counted is that of the opened picture, without what sealing adds to the stored
    // bytes.
    EXPECT_EQ(cloud->objects().objects()[0].raw_size, png.size());

    // The same text gives the same content hash, which is how B's entry finds the thumbnail that A
    // uploaded.
    const db::Entry in_b = add(b, "p.png", fx::to_bytes("the picture's own bytes"));
    auto got = entry_state::fetch_file_thumbnail(b.ctx(), b.ctx(), with_bits(b, in_b, EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB));
    ASSERT_NE(got.kind, entry_state::StepResult::Kind::Failed) << got.error->message();
    auto thumb = b.ctx().thumbs->get_thumb(*in_b.content_hash);
    ASSERT_TRUE(thumb.ok() && *thumb);
    EXPECT_EQ((*thumb)->data, png);
    EXPECT_EQ((*thumb)->content_type, "image/png");
    EXPECT_TRUE(bits_of(b, in_b.id) & EntryFlags::LOCAL_THUMB);
}

// Tells lasting answers from passing ones. When the cloud has no thumbnail, or has something that
// is no picture, the step succeeds and drops REMOTE_THUMB, so the entry stops claiming one. When
// the storage answers with an error, the step fails and keeps the mark.
TEST_F(PipelineCloud, AMissingOrNonImageThumbnailClearsTheBit) {
    // No descriptor in the cloud.
    const db::Entry none = add(b, "n.png", fx::to_bytes("nothing uploaded"));
    auto r = entry_state::fetch_file_thumbnail(b.ctx(), b.ctx(), with_bits(b, none, EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB));
    EXPECT_NE(r.kind, entry_state::StepResult::Kind::Failed);
    EXPECT_FALSE(bits_of(b, none.id) & EntryFlags::REMOTE_THUMB);

    // A thumbnail object that opens to an HTML page.
    const fx::Bytes page = fx::to_bytes("<html><script>alert(1)</script></html>");
    const db::Entry in_a = add(a, "h.png", fx::to_bytes("page picture"));
    // A's store takes the page and its type as given, so what keeps it out of B has to be the
    // fetching side.
    ASSERT_TRUE(a.ctx().thumbs->put_thumb(*in_a.content_hash, "text/html", 1, 1, page).ok());
    auto up = entry_state::upload_file_thumbnail(a.ctx(), a.ctx(), with_bits(a, in_a, EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB));
    ASSERT_NE(up.kind, entry_state::StepResult::Kind::Failed);
    const db::Entry in_b = add(b, "h.png", fx::to_bytes("page picture"));
    auto f = entry_state::fetch_file_thumbnail(b.ctx(), b.ctx(), with_bits(b, in_b, EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB));
    EXPECT_NE(f.kind, entry_state::StepResult::Kind::Failed);
    EXPECT_FALSE(bits_of(b, in_b.id) & EntryFlags::REMOTE_THUMB);
    // The star opens the result; what is left is an optional that must be empty, so the page was
    // not stored under this content.
    EXPECT_FALSE(*b.ctx().thumbs->get_thumb(*in_b.content_hash));

    // A storage error page is retried: the bit stays.
    const fx::Bytes png = fx::png(8, 8, fx::pattern_rgba(8, 8));
    const db::Entry ok_a = add(a, "o.png", fx::to_bytes("ok picture"));
    ASSERT_TRUE(a.ctx().thumbs->put_thumb(*ok_a.content_hash, "image/png", 8, 8, png).ok());
    ASSERT_NE(entry_state::upload_file_thumbnail(a.ctx(), a.ctx(), with_bits(a, ok_a, EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB)).kind,
              entry_state::StepResult::Kind::Failed);
    // The newest object is last in the list, so it is picked up right after the upload that made
    // it.
    const auto obj = cloud->objects().objects().back();
    const db::Entry ok_b = add(b, "o.png", fx::to_bytes("ok picture"));
    for (const int status : {403, 500, 503}) {
        SCOPED_TRACE(status);
        cloud->objects().object_fault(obj.path, fakes::ScriptedReply{status, {{"Content-Type", "text/html"}}, "<html>oops</html>"});
        // The status is set again for each code, so a mark lost in one round could not hide in the
        // next.
        auto failed = entry_state::fetch_file_thumbnail(b.ctx(), b.ctx(), with_bits(b, ok_b, EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB));
        EXPECT_EQ(failed.kind, entry_state::StepResult::Kind::Failed);
        EXPECT_TRUE(bits_of(b, ok_b.id) & EntryFlags::REMOTE_THUMB);
        EXPECT_FALSE(*b.ctx().thumbs->get_thumb(*ok_b.content_hash));
    }
}

// A cloud thumbnail is fetched only for a content with none stored: an entry
// whose content already shows a stored picture here takes that one, and the
// picture the other entries of that content record stays what is served.
TEST_F(PipelineCloud, AFetchedThumbnailDoesNotReplaceTheOneStoredForItsContent) {
    // The two pictures differ in size, 16x16 and 8x4, so the size in a row is enough to tell which
    // one was kept.
    const fx::Bytes in_cloud = fx::png(16, 16, fx::pattern_rgba(16, 16));
    const fx::Bytes here = fx::png(8, 4, fx::solid_rgba(8, 4, 10, 200, 30, 255));
    const std::string thumbs_db = (b.root / ".vellora" / "database" / "thumbs.db").string();
    const std::string main_db = (b.root / ".vellora" / "database" / "main.db").string();
    struct Case {
        const char* what;
        bool stored_here;    // an entry of the content here already shows `here`
        std::string stored;  // the stored thumbnail's size at the end
    };
    const Case cases[] = {
        {"a picture stored here", true, "8x4"},
        {"nothing stored here", false, "16x16"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter in the text gives each case a content, and so a hash, of its own; thumbnails
        // and rows of one case do not show up in the other.
        const std::string content = "content with a cloud thumbnail " + std::to_string(++n);
        const db::Entry in_a = add(a, "p" + std::to_string(n) + ".png", fx::to_bytes(content));
        ASSERT_TRUE(a.ctx().thumbs->put_thumb(*in_a.content_hash, "image/png", 16, 16, in_cloud).ok());
        ASSERT_NE(entry_state::upload_file_thumbnail(a.ctx(), a.ctx(),
                                                     with_bits(a, in_a, EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB))
                      .kind,
                  entry_state::StepResult::Kind::Failed);
        std::vector<std::string> names;
        if (c.stored_here) {
            const db::Entry shown = add(b, "shown" + std::to_string(n) + ".png", fx::to_bytes(content));
            // Three steps make an entry that shows a picture: the store gets it, the row records
            // its size and hash, and LOCAL_THUMB says it is there.
            auto stored = b.ctx().thumbs->put_thumb(*shown.content_hash, "image/png", 8, 4, here);
            ASSERT_TRUE(stored.ok());
            ASSERT_TRUE(api::record_thumbnail(b.ctx(), shown, *stored).ok());
            with_bits(b, shown, EntryFlags::LOCAL_BLOB | EntryFlags::LOCAL_THUMB);
            names.push_back(shown.name);
        }
        // This entry has the same content but no file and no recorded picture, just the two cloud
        // marks, so the fetch step has to choose between the cloud's picture and the stored one.
        const db::Entry fetched = add(b, "fetched" + std::to_string(n) + ".png", fx::to_bytes(content));
        names.push_back(fetched.name);
        auto got = entry_state::fetch_file_thumbnail(
            b.ctx(), b.ctx(), with_bits(b, fetched, EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB));
        ASSERT_NE(got.kind, entry_state::StepResult::Kind::Failed) << got.error->message();
        const auto row = test_support::column_rows(
            thumbs_db, "SELECT width || 'x' || height || ' ' || hash FROM thumbnails WHERE key = 'thumb/" +
                           *fetched.content_hash + "'");
        ASSERT_EQ(row.size(), 1u);
        // The text up to the first space is the size: "8x4 <hash>" gives "8x4".
        EXPECT_EQ(row[0].substr(0, row[0].find(' ')), c.stored);
        if (!c.stored_here) continue;
        // Every entry of the content records the picture that is served.
        std::vector<std::string> expected;
        // In the first case both rows, `fetched1.png` and `shown1.png`, must end in the same "8x4
        // <hash> 4". They are sorted below because the query orders by name.
        for (const std::string& name : names) expected.push_back(name + " " + row[0] + " 4");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(test_support::column_rows(
                      main_db, "SELECT name || ' ' || json_extract(metadata, '$.thumb_width') || 'x' || "
                               "json_extract(metadata, '$.thumb_height') || ' ' || json_extract(metadata, '$.thumb_hash') "
                               "|| ' ' || (status & 4) FROM entries WHERE is_deleted = 0 AND content_hash = '" +
                                   *fetched.content_hash + "' ORDER BY name"),
                  expected);
    }
}

// The ways a picture of its own reaches a content in B while one of its
// entries takes a thumbnail: chosen by the user for another entry of it, sent
// with an upload of it, or made by the thumbnail step for another entry of it.
enum class Meanwhile { Customised, SentWithAnUpload, Made };

// Built once and shared by the tests. Its 200x100 differs from the 16x16 of the cloud's picture
// and from the 480x360 of a made one, so the stored size names the source.
const fx::Bytes& chosen_picture() {
    static const fx::Bytes pic = fx::png(200, 100, fx::solid_rgba(200, 100, 220, 40, 90, 255));
    return pic;
}

// A picture stored for a content while its cloud thumbnail is downloaded for
// an entry of it is not written over: every entry records it, and the entry
// that asked the cloud has it uploaded in place of the cloud's.
TEST_F(PipelineCloud, APictureStoredWhileTheCloudsIsDownloadedStaysTheContentsPicture) {
    const fx::Bytes in_cloud = fx::png(16, 16, fx::pattern_rgba(16, 16));
    const stdfs::path chosen_file = tmp / "chosen.png";
    // Customising takes a path while an upload takes bytes, so the same picture is needed in both
    // forms.
    std::ofstream(chosen_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(chosen_picture().data()), std::streamsize(chosen_picture().size()));
    struct Case {
        const char* what;
        Meanwhile how;
        std::string size;  // of the picture stored meanwhile
    };
    // A made thumbnail of the 640x480 content measures 480x360, three quarters of each side; the
    // other two cases keep the chosen picture at its own size.
    const Case cases[] = {
        {"customised", Meanwhile::Customised, "200x100"},
        {"sent with an upload", Meanwhile::SentWithAnUpload, "200x100"},
        {"made for another entry", Meanwhile::Made, "480x360"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(++n);
        // The red value changes with the case (30, 60, 90), so the three contents have different
        // hashes.
        const fx::Bytes content = fx::png(640, 480, fx::solid_rgba(640, 480, 30 * n, 90, 160, 255));
        ASSERT_TRUE(cloud_holds(content, in_cloud));
        // Has its file and no thumbnail, so it can be customised or have one made while `asking`
        // waits for the cloud.
        const db::Entry other = with_bits(b, add(b, "o" + tag + ".png", content), EntryFlags::LOCAL_BLOB);
        const db::Entry asking =
            with_bits(b, add(b, "q" + tag + ".png", content), EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB);
        const std::string hash = *asking.content_hash;
        // With the thumbnail request held, the step has already turned to the cloud but has no
        // picture yet. Anything stored in that gap is what the late reply must not write over.
        cloud->hold_reply("/files/get-thumbnail", 1);
        std::optional<entry_state::StepResult> fetched;
        std::thread step([&] { fetched = entry_state::fetch_file_thumbnail(b.ctx(), b.ctx(), asking); });
        bool held = false;
        for (int i = 0; i < 3000 && !(held = cloud->reply_held()); ++i) std::this_thread::sleep_for(10ms);
        // No assertion yet: leaving the test here would destroy a running thread. `held` is
        // asserted after the join.
        if (held) {
            switch (c.how) {
                case Meanwhile::Customised:
                    EXPECT_TRUE(b.lib->customize_thumbnail(**api::fetch_entry(b.ctx(), other.id), chosen_file.string()).ok());
                    break;
                case Meanwhile::SentWithAnUpload:
                    EXPECT_TRUE(b.lib->create_entry_from_data(db::ROOT_ID, "s" + tag + ".png", std::nullopt, std::nullopt,
                                                              std::nullopt, content, chosen_picture())
                                    .ok());
                    break;
                case Meanwhile::Made:
                    // Made from the other entry's own file, which needs no thumbnail from the
                    // cloud, so the held reply does not stop it.
                    EXPECT_EQ(entry_state::make_file_thumbnail(b.ctx(), **api::fetch_entry(b.ctx(), other.id)).kind,
                              entry_state::StepResult::Kind::Updated);
                    break;
            }
        }
        cloud->release_reply();
        step.join();
        ASSERT_TRUE(held);
        ASSERT_NE(fetched->kind, entry_state::StepResult::Kind::Failed) << fetched->error->message();
        const auto stored = stored_in_b(hash);
        ASSERT_EQ(stored.size(), 1u);
        // A fetch that wrote its download over the newer picture would show 16x16 here.
        EXPECT_EQ(stored[0].substr(0, stored[0].find(' ')), c.size);
        // The other entry shows no thumbnail before the upload: it takes one in its own step.
        std::vector<std::string> expected{"o" + tag + ".png " + stored[0] + " 4 0", "q" + tag + ".png " + stored[0] + " 4 0"};
        if (c.how == Meanwhile::SentWithAnUpload) {
            // The upload records its picture on the new entry `s` and leaves `o` as it was: no
            // width, height or hash reads as "-x- -", and no marks as "0 0". `s` is appended last,
            // which is its place by name.
            expected[0] = "o" + tag + ".png -x- - 0 0";
            expected.push_back("s" + tag + ".png " + stored[0] + " 4 0");
        }
        // The final 0 in the row of `q` matters: it asked with REMOTE_THUMB set, and having lost
        // the mark it will send the picture it now shows to the cloud.
        EXPECT_EQ(recorded_in_b(hash), expected);
    }
}

// A picture sent for a content while an entry of it takes the one stored
// here in place of the cloud's: the entry's look and its record of what it
// saw come wholly before the new picture or wholly after it, so every entry
// records the picture that stays stored, the sent one.
TEST_F(PipelineCloud, APictureSentWhileAnEntryTakesTheStoredOneOverTheCloudsIsRecordedByEveryEntry) {
    const fx::Bytes in_cloud = fx::png(16, 16, fx::pattern_rgba(16, 16));
    const fx::Bytes here = fx::png(8, 4, fx::solid_rgba(8, 4, 10, 200, 30, 255));
    const stdfs::path chosen_file = tmp / "chosen.png";
    std::ofstream(chosen_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(chosen_picture().data()), std::streamsize(chosen_picture().size()));
    int n = 0;
    for (const Meanwhile how : {Meanwhile::Customised, Meanwhile::SentWithAnUpload}) {
        SCOPED_TRACE(how == Meanwhile::Customised ? "customised" : "sent with an upload");
        const std::string tag = std::to_string(++n);
        // A green picture content per case would collide; the red value, 40 then 80, keeps the two
        // hashes apart.
        const fx::Bytes content = fx::png(64, 48, fx::solid_rgba(64, 48, 40 * n, 20, 200, 255));
        ASSERT_TRUE(cloud_holds(content, in_cloud));
        const db::Entry shown = add(b, "o" + tag + ".png", content);
        // Gives the content a stored picture before the fetch starts, so `taking` finds one here
        // and has no need of the cloud's.
        auto put = b.ctx().thumbs->put_thumb(*shown.content_hash, "image/png", 8, 4, here);
        ASSERT_TRUE(put.ok());
        ASSERT_TRUE(api::record_thumbnail(b.ctx(), shown, *put).ok());
        with_bits(b, shown, EntryFlags::LOCAL_BLOB | EntryFlags::LOCAL_THUMB);
        const db::Entry taking =
            with_bits(b, add(b, "q" + tag + ".png", content), EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB);
        const std::string hash = *taking.content_hash;
        // A copy of the local side with its thumbnail store wrapped. Just the step under test goes
        // through the wrapper; the calls made on `b.lib` below use the library's own store.
        LocalSide side = b.ctx();
        auto held = std::make_shared<entry_state::testing::HeldLook>(side.thumbs);
        side.thumbs = held;
        std::optional<entry_state::StepResult> took;
        std::thread step([&] { took = entry_state::fetch_file_thumbnail(side, b.ctx(), taking); });
        // Waits at most 60 seconds for the step to look at the store. The outcome is kept and
        // asserted after the join, for the thread's sake.
        const bool looked = held->looked.wait(std::chrono::seconds(60));
        if (looked) {
            if (how == Meanwhile::Customised)
                EXPECT_TRUE(b.lib->customize_thumbnail(**api::fetch_entry(b.ctx(), shown.id), chosen_file.string()).ok());
            else
                EXPECT_TRUE(b.lib->create_entry_from_data(db::ROOT_ID, "s" + tag + ".png", std::nullopt, std::nullopt,
                                                          std::nullopt, content, chosen_picture())
                                .ok());
        }
        // Given even when the look never came, so that the step is not left waiting and the join
        // can return.
        held->sent.give();
        step.join();
        ASSERT_TRUE(looked);
        ASSERT_NE(took->kind, entry_state::StepResult::Kind::Failed) << took->error->message();
        const auto stored = stored_in_b(hash);
        ASSERT_EQ(stored.size(), 1u);
        // Holds for both orders: if the step is first, the sent picture replaces the small one; if
        // it is last, it finds the sent one already stored.
        EXPECT_EQ(stored[0].substr(0, stored[0].find(' ')), "200x100");
        std::vector<std::string> records;
        // Drops the name up to the first space, so "o1.png 200x100 <hash> 4 0" becomes "200x100
        // <hash> 4 0" and all rows can be compared with one text.
        for (const std::string& r : recorded_in_b(hash)) records.push_back(r.substr(r.find(' ') + 1));
        // Customising leaves two entries of the content, `o` and `q`; an upload adds `s` as a
        // third.
        EXPECT_EQ(records, std::vector<std::string>(how == Meanwhile::SentWithAnUpload ? 3 : 2, stored[0] + " 4 0"));
    }
}

// An entry that takes the picture stored here rather than the cloud's keeps
// its cloud mark only while its row already recorded that picture; one whose
// row changes has the stored picture uploaded, so the cloud holds what it shows.
TEST_F(PipelineCloud, AnEntryTakingAnotherPictureThanTheCloudsHasItUploaded) {
    const fx::Bytes in_cloud = fx::png(16, 16, fx::pattern_rgba(16, 16));
    const fx::Bytes here = fx::png(8, 4, fx::solid_rgba(8, 4, 10, 200, 30, 255));
    struct Case {
        const char* what;
        bool same_here;  // the picture stored here is the cloud's own
        std::int64_t mark;
    };
    // `mark` is what remains of REMOTE_THUMB after the fetch step: 1024 while the row's picture is
    // the one in the cloud, 0 once the row has changed to another.
    const Case cases[] = {
        {"the cloud's picture stored here", true, EntryFlags::REMOTE_THUMB},
        {"another picture stored here", false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(++n);
        const fx::Bytes content = fx::to_bytes("a content with its own picture " + tag);
        ASSERT_TRUE(cloud_holds(content, in_cloud));
        // As the row arrives from the cloud: it records the cloud's picture.
        const db::Entry taking = add(b, "q" + tag + ".png", content);
        auto cloud_pic = b.ctx().thumbs->put_thumb(*taking.content_hash, "image/png", 16, 16, in_cloud);
        ASSERT_TRUE(cloud_pic.ok());
        ASSERT_TRUE(api::record_thumbnail(b.ctx(), taking, *cloud_pic).ok());
        if (!c.same_here) {
            // Replaces the stored picture without touching the row, which goes on recording the
            // cloud's 16x16 until the fetch step brings it into line.
            ASSERT_TRUE(b.ctx().thumbs->put_thumb(*taking.content_hash, "image/png", 8, 4, here).ok());
        }
        auto took = entry_state::fetch_file_thumbnail(
            b.ctx(), b.ctx(), with_bits(b, taking, EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB));
        ASSERT_NE(took.kind, entry_state::StepResult::Kind::Failed) << took.error->message();
        const auto stored = stored_in_b(*taking.content_hash);
        ASSERT_EQ(stored.size(), 1u);
        // The row must name the stored picture in both cases; the last number is 1024 in the first
        // and 0 in the second.
        EXPECT_EQ(recorded_in_b(*taking.content_hash),
                  std::vector<std::string>{taking.name + " " + stored[0] + " 4 " + std::to_string(c.mark)});
        // Counted after the setup, which has itself put an object in the cloud, so the difference
        // below belongs to the next step alone.
        const std::size_t objects = cloud->objects().objects().size();
        // Works from the row the fetch step left behind. With REMOTE_THUMB still set there is
        // nothing to send; without it the stored picture goes up and the mark returns.
        ASSERT_NE(entry_state::upload_file_thumbnail(b.ctx(), b.ctx(), **api::fetch_entry(b.ctx(), taking.id)).kind,
                  entry_state::StepResult::Kind::Failed);
        EXPECT_TRUE(bits_of(b, taking.id) & EntryFlags::REMOTE_THUMB);
        // The picture the cloud now serves for the content, opened by the fake.
        ASSERT_EQ(cloud->objects().objects().size(), objects + (c.same_here ? 0 : 1));
        // In the first case the last object is still the one A uploaded, with the size of the
        // 16x16 picture; in the second it is B's new one, with the size of the 8x4 picture.
        EXPECT_EQ(cloud->objects().objects().back().raw_size, c.same_here ? in_cloud.size() : here.size());
    }
}

// What a command of the independent readers prints, without its last line break.
std::string command_output(const std::string& cmd) {
    // Runs through the shell. If it cannot start, the result is an empty string, which the callers
    // compare with a real value and so report. Their commands send the error stream here too, so a
    // tool's complaint shows up in the failed comparison.
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The SHA-256 of the picture a thumbs.db keeps for a content, read by Python
// from the file.
std::string stored_picture_sha256(const stdfs::path& thumbs_db, const std::string& hash) {
    // Path and hash go in as arguments, not as part of the script. A content without a stored
    // picture prints "none", which cannot equal a digest.
    const std::string cmd =
        "python3 -c 'import hashlib,sqlite3,sys; r=sqlite3.connect(sys.argv[1]).execute("
        "\"SELECT data FROM thumbnails WHERE key = ?\", (\"thumb/\" + sys.argv[2],)).fetchone(); "
        "print(hashlib.sha256(r[0]).hexdigest() if r else \"none\")' '" +
        thumbs_db.string() + "' '" + hash + "' 2>&1";
    return command_output(cmd);
}

// An entry still marked as holding the cloud's thumbnail when the thumbnail
// step runs (as while downloads are off) loses the mark once its row records
// another picture, made or stored here, and the cloud comes to hold the one
// it shows; one whose row already recorded the picture made keeps its mark.
TEST_F(PipelineCloud, AnEntryStillMarkedWhenItsThumbnailIsMadeHasThePictureItShowsUploaded) {
    const fx::Bytes in_cloud = fx::png(16, 16, fx::pattern_rgba(16, 16));
    const fx::Bytes here = fx::png(8, 4, fx::solid_rgba(8, 4, 10, 200, 30, 255));
    // The state before the step: the row records the cloud's picture with nothing stored here, the
    // same with another picture stored here, or a picture made here that the cloud holds as well.
    enum class Row { CloudsNoneHere, CloudsAnotherHere, MadeHere };
    struct Case {
        const char* what;
        Row row;           // what the row records, and what is stored here
        std::string size;  // of the picture the entry shows afterwards
        bool uploaded;
    };
    // `uploaded` is both what the mark should show and what the cloud should receive: true means
    // that the step drops REMOTE_THUMB and the next upload adds one object.
    const Case cases[] = {
        {"the cloud's picture recorded, none stored here: one is made", Row::CloudsNoneHere, "480x360", true},
        {"the cloud's picture recorded, another stored here: it is taken", Row::CloudsAnotherHere, "8x4", true},
        {"the picture made here recorded, which the cloud holds: it is made again", Row::MadeHere, "480x360", false},
    };
    const stdfs::path thumbs_db = b.root / ".vellora" / "database" / "thumbs.db";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(++n);
        const fx::Bytes content = fx::png(640, 480, fx::solid_rgba(640, 480, 50 * n, 120, 70, 255));
        const db::Entry entry = add(b, "m" + tag + ".png", content);
        const std::string hash = *entry.content_hash;
        // Makes the picture from the file and uploads it, so row, store and cloud agree before the
        // step is run a second time.
        if (c.row == Row::MadeHere) {
            ASSERT_EQ(entry_state::make_file_thumbnail(b.ctx(), with_bits(b, entry, EntryFlags::LOCAL_BLOB)).kind,
                      entry_state::StepResult::Kind::Updated);
            // REMOTE_THUMB is left out of the status so that the picture really is sent;
            // LOCAL_THUMB says there is one to send.
            ASSERT_NE(entry_state::upload_file_thumbnail(
                          b.ctx(), b.ctx(),
                          with_bits(b, entry, EntryFlags::LOCAL_BLOB | EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB))
                          .kind,
                      entry_state::StepResult::Kind::Failed);
        } else {
            ASSERT_TRUE(cloud_holds(content, in_cloud));
            // As the row arrives from the cloud: it records the cloud's picture.
            auto cloud_pic = b.ctx().thumbs->put_thumb(hash, "image/png", 16, 16, in_cloud);
            ASSERT_TRUE(cloud_pic.ok());
            ASSERT_TRUE(api::record_thumbnail(b.ctx(), entry, *cloud_pic).ok());
            if (c.row == Row::CloudsNoneHere) {
                // Deleting after recording leaves a row that names a picture the store does not
                // have, so the step has to make one.
                ASSERT_TRUE(b.ctx().thumbs->delete_thumb(hash).ok());
            } else {
                // Here the store holds the 8x4 picture while the row still names the cloud's, so
                // the step takes what is stored and makes nothing.
                ASSERT_TRUE(b.ctx().thumbs->put_thumb(hash, "image/png", 8, 4, here).ok());
            }
        }
        // LOCAL_THUMB is off, so the entry is due for the thumbnail step, while REMOTE_THUMB still
        // claims that the cloud has its picture. Whether that claim survives is what the test is
        // about.
        const db::Entry marked =
            with_bits(b, entry, EntryFlags::LOCAL_BLOB | EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB);
        // Taken after the setup's own uploads, so that the later count shows just the last upload
        // step.
        const std::size_t objects = cloud->objects().objects().size();
        ASSERT_EQ(entry_state::make_file_thumbnail(b.ctx(), marked).kind, entry_state::StepResult::Kind::Updated);
        const auto stored = stored_in_b(hash);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].substr(0, stored[0].find(' ')), c.size);
        // Making the picture again from the same file gives the one already recorded, so the third
        // case keeps 1024; the other two rows change and end in 0.
        EXPECT_EQ(recorded_in_b(hash), std::vector<std::string>{entry.name + " " + stored[0] + " 4 " +
                                                                (c.uploaded ? "0" : "1024")});
        ASSERT_NE(entry_state::upload_file_thumbnail(b.ctx(), b.ctx(), **api::fetch_entry(b.ctx(), entry.id)).kind,
                  entry_state::StepResult::Kind::Failed);
        EXPECT_TRUE(bits_of(b, entry.id) & EntryFlags::REMOTE_THUMB);
        const auto uploaded = cloud->objects().objects();
        ASSERT_EQ(uploaded.size(), objects + (c.uploaded ? 1 : 0));
        if (c.uploaded) {
            // The object the fake opened holds the picture stored here.
            EXPECT_TRUE(uploaded.back().opened);
            // The fake's digest of the opened object is compared with one Python takes from the
            // database file, so the library's own reading and hashing play no part in the check.
            EXPECT_EQ(uploaded.back().plain_sha256, stored_picture_sha256(thumbs_db, hash));
        }
    }
}

// The type follows the bytes and not what the uploader wrote or what the entry's name suggests.
TEST_F(PipelineCloud, AFetchedThumbnailIsStoredUnderTheTypeItsBytesShow) {
    const fx::Bytes png = fx::png(8, 8, fx::pattern_rgba(8, 8));
    const db::Entry in_a = add(a, "t.txt", fx::to_bytes("a text file with a picture for a thumbnail"));
    // Stored with a type that contradicts the picture; B must still end up with "image/png".
    ASSERT_TRUE(a.ctx().thumbs->put_thumb(*in_a.content_hash, "text/plain", 8, 8, png).ok());
    ASSERT_NE(entry_state::upload_file_thumbnail(a.ctx(), a.ctx(), with_bits(a, in_a, EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB)).kind,
              entry_state::StepResult::Kind::Failed);
    const db::Entry in_b = add(b, "t.txt", fx::to_bytes("a text file with a picture for a thumbnail"));
    auto got = entry_state::fetch_file_thumbnail(b.ctx(), b.ctx(), with_bits(b, in_b, EntryFlags::REMOTE_BLOB | EntryFlags::REMOTE_THUMB));
    ASSERT_NE(got.kind, entry_state::StepResult::Kind::Failed) << got.error->message();
    auto thumb = b.ctx().thumbs->get_thumb(*in_b.content_hash);
    ASSERT_TRUE(thumb.ok() && *thumb);
    EXPECT_EQ((*thumb)->content_type, "image/png");
    EXPECT_EQ((*thumb)->data, png);
}

// Covers the two block steps in their plain course, then two ways for a fetch to go wrong. Content
// that does not open gets a lasting mark on its entry, while an answer from a storage that is down
// leaves the entry as it was, to be tried again.
TEST_F(PipelineCloud, UploadAndFetchStepsOverTheBlocks) {
    const db::Entry in_a = add(a, "doc.txt", fx::to_bytes("a document of a few words"));
    auto up = entry_state::upload_file(a.ctx(), a.ctx(), a.ctx(), with_bits(a, in_a, EntryFlags::LOCAL_BLOB));
    ASSERT_NE(up.kind, entry_state::StepResult::Kind::Failed) << up.error->message();
    // The block list is what makes the content available to others, so an upload is complete when
    // the cloud has it under this hash.
    EXPECT_TRUE(cloud->objects().block_index(*in_a.content_hash));

    // B has the entry without its file: the fetch step brings it.
    const db::Entry in_b = add(b, "doc.txt", fx::to_bytes("a document of a few words"));
    // Removes the file B wrote on creating the entry, so a file found there later can only have
    // come from the fetch.
    stdfs::remove(b.root / "doc.txt");
    auto got = entry_state::fetch_file(b.ctx(), b.ctx(), with_bits(b, in_b, EntryFlags::REMOTE_BLOB));
    ASSERT_NE(got.kind, entry_state::StepResult::Kind::Failed) << got.error->message();
    std::ifstream in(b.root / "doc.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a document of a few words");
    // The core event loop takes the arrival in and marks that entry LOCAL_BLOB
    // on its own thread, so the faults below use another entry of their own.
    const fx::Bytes other = fx::to_bytes("another document, of other words");
    const db::Entry bad_a = add(a, "bad.txt", other);
    ASSERT_NE(entry_state::upload_file(a.ctx(), a.ctx(), a.ctx(), with_bits(a, bad_a, EntryFlags::LOCAL_BLOB)).kind,
              entry_state::StepResult::Kind::Failed);
    const auto obj = cloud->objects().objects().back();
    const db::Entry bad_b = add(b, "bad.txt", other);
    stdfs::remove(b.root / "bad.txt");

    // A broken object: content that cannot be opened marks the entry.
    std::string flipped = obj.bytes;
    // One changed bit in the sealed bytes is enough: the seal's check rejects the whole object.
    // The reply still says 200, so the status gives no hint.
    flipped[0] ^= 1;
    cloud->objects().object_fault(obj.path, fakes::ScriptedReply{200, {}, flipped});
    auto broken = entry_state::fetch_file(b.ctx(), b.ctx(), with_bits(b, bad_b, EntryFlags::REMOTE_BLOB));
    // Not a failure, since another attempt would get the same bytes. The entry is marked instead,
    // and no file is put in place.
    EXPECT_NE(broken.kind, entry_state::StepResult::Kind::Failed);
    EXPECT_TRUE(bits_of(b, bad_b.id) & EntryFlags::LOCAL_BLOB_FAIL);
    EXPECT_FALSE(stdfs::exists(b.root / "bad.txt"));

    // A storage outage is retried and marks nothing.
    cloud->objects().object_fault(obj.path, fakes::ScriptedReply{503, {{"Content-Type", "text/html"}}, "<html>busy</html>"});
    // Resetting the status also removes the failure mark of the round before, so the equality
    // below shows that this round set no flag at all.
    auto busy = entry_state::fetch_file(b.ctx(), b.ctx(), with_bits(b, bad_b, EntryFlags::REMOTE_BLOB));
    EXPECT_EQ(busy.kind, entry_state::StepResult::Kind::Failed);
    EXPECT_EQ(bits_of(b, bad_b.id), EntryFlags::REMOTE_BLOB);
    EXPECT_FALSE(stdfs::exists(b.root / "bad.txt"));
}

// A full cloud is reported as the cloud's own answer and does not count against the entry.
TEST_F(PipelineCloud, NoRemoteSpaceIsTheCloudsRefusal) {
    // With a quota of 0 even these 16 bytes are refused.
    cloud->objects().set_quota(0);
    const db::Entry in_a = add(a, "big.txt", fx::to_bytes("no room for this"));
    auto up = entry_state::upload_file(a.ctx(), a.ctx(), a.ctx(), with_bits(a, in_a, EntryFlags::LOCAL_BLOB));
    ASSERT_EQ(up.kind, entry_state::StepResult::Kind::Failed);
    ASSERT_TRUE(up.error->http_api());
    // The error must still carry the cloud's reply in parsed form, code and kind, since a caller
    // can tell a lack of space from other refusals by those.
    const ApiError* api = up.error->http_api()->api();
    ASSERT_TRUE(api);
    EXPECT_EQ(api->code, 409);
    EXPECT_EQ(api->kind, "exceeds_space_limit");
    // The content itself is fine, so the entry gets no failure mark that would outlast the
    // shortage.
    EXPECT_FALSE(bits_of(a, in_a.id) & EntryFlags::REMOTE_BLOB_FAIL);
}

// The file changes in a way that its size and times do not show, so the upload step has to find
// out from the bytes, and before it sends any of them.
TEST_F(PipelineCloud, ContentThatLostItsHashIsRefreshedAndNotRegistered) {
    const db::Entry in_a = add(a, "same.txt", fx::to_bytes("aaaaaaaa"));
    const stdfs::path p = a.root / "same.txt";
    struct stat st {};
    // The times are read before the rewrite and put back after it. Both texts are 8 bytes long, so
    // size and modification time match the row and just the hash is out of date.
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "bbbbbbbb";
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    auto up = entry_state::upload_file(a.ctx(), a.ctx(), a.ctx(), with_bits(a, in_a, EntryFlags::LOCAL_BLOB));
    ASSERT_EQ(up.kind, entry_state::StepResult::Kind::Failed);
    EXPECT_EQ(up.error->message(), "File error: 'File has been changed'");
    // The change is found before the first block goes out; a block list under the old hash would
    // give other libraries the wrong bytes.
    EXPECT_EQ(cloud->objects().uploads().size(), 0u);
    EXPECT_EQ(cloud->objects().block_index_count(), 0u);
    // The record now has the file's real content, for the next pass.
    EXPECT_EQ((**api::fetch_entry(a.ctx(), in_a.id)).content_hash,
              std::optional<std::string>(fs::util::content_hash_of_bytes("bbbbbbbb")));
}

// The cloud's reply is compared with what was sent: an answer that claims 1 byte cannot be about
// this picture, so the step fails before the thumbnail is registered.
TEST_F(PipelineCloud, AThumbnailUploadAnsweredWithAnotherSizeFails) {
    const fx::Bytes png = fx::png(8, 8, fx::pattern_rgba(8, 8));
    const db::Entry in_a = add(a, "s.png", fx::to_bytes("sized picture"));
    ASSERT_TRUE(a.ctx().thumbs->put_thumb(*in_a.content_hash, "image/png", 8, 8, png).ok());
    cloud->fault("/files/upload-blob",
                 fakes::ScriptedReply{200, {{"Content-Type", "application/json"}},
                                      R"({"hash":"h","bucket":"plain-bucket","suffix":"s","secret":"KEYKEYKEYKEYKEYKEYKEYKEYKEYKEY12","chunker":"3:2:2:0","size":1})"});
    auto up = entry_state::upload_file_thumbnail(a.ctx(), a.ctx(), with_bits(a, in_a, EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB));
    ASSERT_EQ(up.kind, entry_state::StepResult::Kind::Failed);
    EXPECT_EQ(up.error->kind(), ErrorKind::UploadError);
    // The reply holds a secret, and an error message can end up in a log, so the message must not
    // quote it.
    EXPECT_EQ(up.error->message().find("KEYKEYKEY"), std::string::npos);
    EXPECT_FALSE(bits_of(a, in_a.id) & EntryFlags::REMOTE_THUMB);
    // Registration would be the next request; its count shows that the step stopped before it.
    EXPECT_EQ(cloud->count("/files/create-thumbnail"), 0u);
}

// Here the library's own processor does the work, so the test checks what a user of the library is
// shown when the cloud is full, not what a single step returns.
TEST_F(PipelineCloud, NoRemoteSpacePublishesItsBlockState) {
    PipeLibrary c;
    open(c, "c", true);
    // Set before the entry is queued, so the first attempt already meets the full cloud.
    cloud->objects().set_quota(0);
    ASSERT_TRUE(c.ctx().entry_state);
    c.ctx().entry_state->set_started();
    const db::Entry e = add(c, "room.txt", fx::to_bytes("no room for this either"));
    c.ctx().entry_state->enqueue(e.id);
    // The published state: `sync`, its block state `not_enough_remote_space`.
    auto published = [&] {
        // The state is brought up to date and then read under its own lock, since other threads of
        // the library may publish at the same time.
        c.ctx().update_sync_state();
        std::shared_lock l(c.ctx().sync_state->mu);
        const auto* s = std::get_if<records::sync_state::Sync>(&c.ctx().sync_state->state);
        return s && std::holds_alternative<records::block_sync::NotEnoughRemoteSpace>(s->block);
    };
    bool seen = false;
    // The processor works on its own threads, so the state is polled, for up to 6000 times 10 ms,
    // and the loop ends at the first hit.
    for (int i = 0; i < 6000 && !seen; ++i) {
        seen = published();
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen);
    // TearDown does not know this library, so it is closed here, while the cloud it is connected
    // to still exists.
    c.lib->shutdown();
    c.lib.reset();
}

// A master that is neither on disk nor meant to be there is served straight from the cloud: the
// request gets the full content, and no file appears in the library.
TEST_F(PipelineCloud, TheFileServerAnswersACloudOnlyMasterThroughTheFetcher) {
    // SetUp opened `b` without a file server. It is closed and opened again in a fresh folder with
    // one; TearDown then handles the new library as usual.
    b.lib->shutdown();
    b.lib.reset();
    open(b, "b-served", false, true);
    const std::string url = b.lib->file_server_url();
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // The port is taken from the address the library reports and not assumed. `stoi` stops at the
    // first character that is no digit, so a path after the port does no harm.
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size())));

    const std::string content = "the master's own bytes, kept only in the cloud";
    const db::Entry in_a = add(a, "master.txt", fx::to_bytes(content));
    ASSERT_NE(entry_state::upload_file(a.ctx(), a.ctx(), a.ctx(), with_bits(a, in_a, EntryFlags::LOCAL_BLOB)).kind,
              entry_state::StepResult::Kind::Failed);
    const db::Entry in_b = add(b, "master.txt", fx::to_bytes(content));
    stdfs::remove(b.root / "master.txt");
    // The file is gone and the entry is set to stay online, so the server has no local bytes to
    // answer with.
    ASSERT_TRUE(db::fe::fe_impl::set_entry_only_online(b.ctx().store, in_b.id).ok());
    with_bits(b, in_b, EntryFlags::REMOTE_BLOB);
    const std::size_t before = cloud->objects().object_requests().size();

    const std::string answer = file_server::testing::round_trip(
        port, file_server::testing::request_text(port, "/masters/" + std::to_string(in_b.id)));
    EXPECT_EQ(file_server::testing::status_line(answer), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(file_server::testing::body_of(answer), content);
    // The short text is a single block, so one request for one object proves that the answer came
    // from the cloud and was fetched once.
    EXPECT_EQ(cloud->objects().object_requests().size(), before + 1);
    EXPECT_FALSE(stdfs::exists(b.root / "master.txt"));
}

// Changes the content an entry should have while the old content is on its way. The step must
// compare the row again before it puts the file in place, otherwise the old bytes would stand
// under the new hash.
TEST_F(PipelineCloud, AContentChangePulledDuringAFetchIsFetchedInItsTurn) {
    const std::string v1(300000, 'a');
    std::string v2 = v1;
    // One byte differs and the length is the same, 300000, so the size cannot tell the two
    // versions apart.
    v2[1234] = 'b';
    // The new version is uploaded first, under another name, so that the cloud can serve it when
    // the entry comes to need it.
    const db::Entry in_a2 = add(a, "v2.bin", fx::to_bytes(v2));
    ASSERT_NE(entry_state::upload_file(a.ctx(), a.ctx(), a.ctx(), with_bits(a, in_a2, EntryFlags::LOCAL_BLOB)).kind,
              entry_state::StepResult::Kind::Failed);
    const db::Entry e = uploaded_to_b("c.bin", v1);
    const std::string h2 = fs::util::content_hash_of_bytes(v2);

    auto first = fetch_while(b, e, [&](const db::Entry& now) {
        // Applies the change as one that came from another library: size and hash are new, the
        // rest is taken over from the row.
        auto pulled = syncer::remote::operation::update_entry_content::apply(
            b.ctx(), now, static_cast<std::int64_t>(v2.size()), now.content_type, h2, now.metadata, now.updated_at);
        ASSERT_TRUE(pulled.ok()) << pulled.error().message();
    });
    // The old version is thrown away: never in place, never marked fetched.
    EXPECT_EQ(first.kind, entry_state::StepResult::Kind::Failed);
    EXPECT_FALSE(stdfs::exists(b.root / "c.bin"));
    // The partial download in the cache must go as well, so that the next attempt does not build
    // on bytes of the old version.
    EXPECT_FALSE(stdfs::exists(b.ctx().config.cache_path() / (std::to_string(e.id) + ".partial")));
    const db::Entry now = **api::fetch_entry(b.ctx(), e.id);
    EXPECT_EQ(now.content_hash, std::optional<std::string>(h2));
    EXPECT_FALSE(now.status.contains(EntryFlags::LOCAL_BLOB));

    // The processor's retry brings the entry's content as it is now.
    auto again = entry_state::fetch_file(b.ctx(), b.ctx(), now);
    // Uses the row read after the change, which names the new hash; the entry from before would
    // ask for the old content again.
    ASSERT_EQ(again.kind, entry_state::StepResult::Kind::Updated) << (again.error ? again.error->message() : "");
    EXPECT_EQ(read_all(b.root / "c.bin"), v2);
    const db::Entry done = **api::fetch_entry(b.ctx(), e.id);
    EXPECT_EQ(done.content_hash, std::optional<std::string>(h2));
    EXPECT_TRUE(done.status.contains(EntryFlags::LOCAL_BLOB));
}

// The path is settled when the fetch begins, and the entry may leave it before the bytes arrive.
// Both halves check that the step looks again before it writes, once for an entry in the trash and
// once for one with a new name.
TEST_F(PipelineCloud, AFetchOfAnEntryTrashedOrRenamedMeanwhileWritesNothingAtItsOldPath) {
    const db::Entry gone = uploaded_to_b("d.bin", std::string(200000, 'd'));
    auto trashed = fetch_while(b, gone, [&](const db::Entry& now) {
        auto pulled = syncer::remote::operation::move_entry_to_trash::apply(b.ctx(), now, db::TRASH_ID, std::nullopt,
                                                                             std::nullopt, std::nullopt);
        ASSERT_TRUE(pulled.ok()) << pulled.error().message();
    });
    EXPECT_EQ(trashed.kind, entry_state::StepResult::Kind::Failed);
    // No untracked file for the next scan to take in as a new entry.
    EXPECT_FALSE(stdfs::exists(b.root / "d.bin"));
    EXPECT_FALSE(stdfs::exists(b.ctx().config.cache_path() / (std::to_string(gone.id) + ".partial")));
    EXPECT_FALSE(bits_of(b, gone.id) & EntryFlags::LOCAL_BLOB);

    const std::string content(200000, 'm');
    const db::Entry moved = uploaded_to_b("m.bin", content);
    auto renamed = fetch_while(b, moved, [&](const db::Entry& now) {
        // Just the name changes; content and hash stay, so the new place is the sole reason to
        // give the fetch up.
        auto pulled = syncer::remote::operation::update_entry_name::apply(b.ctx(), now, "n.bin", now.updated_at);
        ASSERT_TRUE(pulled.ok()) << pulled.error().message();
    });
    EXPECT_EQ(renamed.kind, entry_state::StepResult::Kind::Failed);
    EXPECT_FALSE(stdfs::exists(b.root / "m.bin"));
    // Nothing under the new name either: the failed step does not guess the new place but leaves
    // it to the retry.
    EXPECT_FALSE(stdfs::exists(b.root / "n.bin"));
    // The retry fetches it to where it is now.
    auto again = entry_state::fetch_file(b.ctx(), b.ctx(), **api::fetch_entry(b.ctx(), moved.id));
    ASSERT_EQ(again.kind, entry_state::StepResult::Kind::Updated) << (again.error ? again.error->message() : "");
    EXPECT_EQ(read_all(b.root / "n.bin"), content);
    EXPECT_FALSE(stdfs::exists(b.root / "m.bin"));
}

// When another entry has the same content on disk, a fetch may copy that file and skip the
// download. A row can lag behind its file, so the copied bytes must be checked against the hash
// before they are accepted.
TEST_F(PipelineCloud, ADuplicateRewrittenSinceItsRowIsNotCopiedAndTheContentIsDownloaded) {
    const std::string content(300000, 'k');
    const db::Entry d = uploaded_to_b("d.bin", content);
    const db::Entry s = add(b, "s.bin", fx::to_bytes(content));
    // By its flags `s` has the content both here and in the cloud, which makes it the local source
    // for `d`.
    with_bits(b, s, EntryFlags::LOCAL_BLOB | EntryFlags::REMOTE_BLOB);
    // Rewritten in place, same size, before the watcher has told the row.
    std::string rewritten = content;
    rewritten[777] = 'u';
    // Length stays at 300000 and the row still has the old hash, so nothing short of reading the
    // bytes shows that `s` is no longer a duplicate.
    std::ofstream(b.root / "s.bin", std::ios::binary | std::ios::trunc) << rewritten;

    auto got = entry_state::fetch_file(b.ctx(), b.ctx(), d);
    ASSERT_EQ(got.kind, entry_state::StepResult::Kind::Updated) << (got.error ? got.error->message() : "");
    // Compared inside EXPECT_TRUE, so that a failure prints the message and not two strings of
    // 300000 characters.
    EXPECT_TRUE(read_all(b.root / "d.bin") == content) << "d.bin holds other bytes than its content";
    EXPECT_TRUE(bits_of(b, d.id) & EntryFlags::LOCAL_BLOB);
    EXPECT_TRUE(read_all(b.root / "s.bin") == rewritten) << "the user's file was changed";
}


// The sqlite3 tool's answer for `sql` on the library's main database, once
// the library's queued writes are in.
std::string sqlite_answer(PipeLibrary& l, const std::string& sql) {
    // The tool reads the file from another process, so writes the library still holds in its queue
    // would be missing without this commit.
    EXPECT_TRUE(l.ctx().database().commit().ok());
    // The statement stands between single quotes for the shell, so it must not contain one itself.
    // The tool opens the database read-only and cannot disturb the running library.
    const std::string cmd = "sqlite3 -readonly '" + (l.root / ".vellora" / "database" / "main.db").string() + "' '" + sql + "' 2>&1";
    return command_output(cmd);
}

// Python's hashlib over a file's bytes.
std::string hashlib_sha256(const stdfs::path& file) {
    const std::string cmd = "python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' '" +
                            file.string() + "' 2>&1";
    return command_output(cmd);
}

// `plain` sealed as the stored objects are (ciphertext, tag, nonce) under `secret`.
std::string seal_like_the_cloud(const std::string& plain, const std::string& secret) {
    // Returns 1 when the library was initialised before, which is fine here; just a negative value
    // is an error.
    EXPECT_GE(sodium_init(), 0);
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    randombytes_buf(nonce, sizeof nonce);
    // Room for the text and the 16-byte tag. With the 24-byte nonce added at the end, a text of
    // 5000 bytes becomes an object of 5040.
    std::string out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr,
                                               0, nullptr, nonce, reinterpret_cast<const unsigned char*>(secret.data()));
    out.resize(len);
    return out + std::string(reinterpret_cast<const char*>(nonce), sizeof nonce);
}

// A download that arrives damaged is a failed transfer: the entry keeps no
// mark, and the next pass, with the cloud answering well, brings the file.
// Content that does not open under its secret stays marked.
TEST_F(PipelineCloud, ADamagedDownloadIsFetchedOnTheNextPass) {
    enum class Damage { CutShort, ConnectionCut, OtherBytes, Undecryptable };
    struct Case {
        const char* name;
        Damage damage;
        bool marked;
    };
    // `marked` also says what the step returns: an unmarked entry comes with a failed step that is
    // tried again, a marked one with a step that does not count as failed.
    const Case cases[] = {
        {"body cut short", Damage::CutShort, false},
        {"connection cut", Damage::ConnectionCut, false},
        {"bytes of another block", Damage::OtherBytes, false},
        {"does not open", Damage::Undecryptable, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "damaged" + std::to_string(n) + ".bin";
        // Length and letters both depend on the case number, so each case has a content and an
        // object of its own.
        std::string content(5000 + n, 'a');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + n) % 26);
        ++n;
        const db::Entry e = uploaded_to_b(name, content);
        const auto obj = cloud->objects().objects().back();
        ASSERT_EQ(obj.hash.size(), 64u);
        // Starts as the correct reply, so each case differs from a good download in one respect.
        fakes::ScriptedReply bad{200, {{"Content-Type", "application/octet-stream"}}, obj.bytes};
        switch (c.damage) {
            // Half a sealed object does not open either, yet this case expects no mark: missing
            // bytes must be told apart from content that is broken in the cloud.
            case Damage::CutShort: bad.body = obj.bytes.substr(0, obj.bytes.size() / 2); break;
            case Damage::ConnectionCut: bad.cut_after = obj.bytes.size() / 2; break;
            case Damage::OtherBytes: {
                std::string other = content;
                // Changes the case of the first letter, 'c' to 'C' in this round. The result is
                // sealed under the object's own secret, so it opens without complaint and has the
                // right length; just the hash of the opened bytes gives it away.
                other[0] ^= 0x20;
                bad.body = seal_like_the_cloud(other, obj.secret);
                break;
            }
            // A third of the way in lies within the ciphertext, so the length is right and the
            // seal's check fails.
            case Damage::Undecryptable: bad.body[obj.bytes.size() / 3] ^= 1; break;
        }
        cloud->objects().object_fault(obj.path, bad);
        auto first = entry_state::fetch_file(b.ctx(), b.ctx(), e);
        // An equality of two conditions: the step must fail exactly in the cases that leave no
        // mark.
        EXPECT_EQ(first.kind == entry_state::StepResult::Kind::Failed, !c.marked) << (first.error ? first.error->message() : "");
        EXPECT_FALSE(stdfs::exists(b.root / name));
        // Keeps the two lowest status bits. In the answers below, "0" is an entry with neither,
        // "2" one marked as failed, and "1" one whose file has arrived.
        const std::string status_sql = "SELECT status & 3 FROM entries WHERE id = " + std::to_string(e.id);
        EXPECT_EQ(sqlite_answer(b, status_sql), c.marked ? "2" : "0");

        // The cloud answers well again; the next pass takes the entry as stored.
        cloud->objects().clear_object_fault(obj.path);
        auto again = entry_state::fetch_file(b.ctx(), b.ctx(), **api::fetch_entry(b.ctx(), e.id));
        // Holds for marked entries too: the step passes over them without an error, and the checks
        // below show that it brought no file although the cloud would now serve a good one.
        EXPECT_NE(again.kind, entry_state::StepResult::Kind::Failed) << (again.error ? again.error->message() : "");
        if (c.marked) {
            EXPECT_FALSE(stdfs::exists(b.root / name));
            EXPECT_EQ(sqlite_answer(b, status_sql), "2");
            continue;
        }
        // Written outside the library, so the arrived file is compared with bytes the library has
        // not touched.
        const stdfs::path original = tmp / (name + ".original");
        std::ofstream(original, std::ios::binary) << content;
        EXPECT_TRUE(stdfs::exists(b.root / name));
        EXPECT_EQ(hashlib_sha256(b.root / name), hashlib_sha256(original));
        // Guards the comparison above: if Python could not run, both calls might return the same
        // complaint and count as equal. A SHA-256 digest has 64 hexadecimal digits.
        EXPECT_EQ(hashlib_sha256(original).size(), 64u);
        EXPECT_EQ(sqlite_answer(b, status_sql), "1");
    }
}

// The cloud's "no thumbnail" is a 404 whatever its body: the upload starts.
// A failure of another status is retried later and uploads nothing.
TEST_F(PipelineCloud, AThumbnailUploadStartsOnAnyNotFoundPage) {
    struct Case {
        const char* name;
        fakes::ScriptedReply reply;
        bool uploaded;
    };
    // The three 404 replies differ just in body and type. The last reply has a good status but a
    // body that cannot be read, which proves neither that a thumbnail exists nor that none does,
    // so nothing is sent.
    const Case cases[] = {
        {"404 json", fakes::ScriptedReply{404, {{"Content-Type", "application/json"}}, R"({"type":"not_found","message":"no"})"},
         true},
        {"404 html", fakes::ScriptedReply{404, {{"Content-Type", "text/html"}}, "<html><h1>404 Not Found</h1></html>"}, true},
        {"404 empty", fakes::ScriptedReply{404, {}, ""}, true},
        {"500 html", fakes::ScriptedReply{500, {{"Content-Type", "text/html"}}, "<html>internal error</html>"}, false},
        {"200 not json", fakes::ScriptedReply{200, {{"Content-Type", "text/plain"}}, "OK"}, false},
    };
    const fx::Bytes png = fx::png(8, 8, fx::pattern_rgba(8, 8));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const db::Entry e = add(a, "t" + std::to_string(n) + ".png", fx::to_bytes("picture number " + std::to_string(n)));
        ++n;
        ASSERT_TRUE(a.ctx().thumbs->put_thumb(*e.content_hash, "image/png", 8, 8, png).ok());
        cloud->fault("/files/get-thumbnail", c.reply);
        // The count runs on through the cases, so it is noted before each step and compared as a
        // difference afterwards.
        const std::size_t made = cloud->count("/files/create-thumbnail");
        auto up = entry_state::upload_file_thumbnail(a.ctx(), a.ctx(), with_bits(a, e, EntryFlags::REMOTE_BLOB | EntryFlags::LOCAL_THUMB));
        EXPECT_EQ(up.kind == entry_state::StepResult::Kind::Failed, !c.uploaded) << (up.error ? up.error->message() : "");
        EXPECT_EQ(cloud->count("/files/create-thumbnail"), made + (c.uploaded ? 1 : 0));
        // 1024 is REMOTE_THUMB, read from the file by the sqlite3 tool: the entry may claim a
        // thumbnail in the cloud just when one was registered there.
        EXPECT_EQ(sqlite_answer(a, "SELECT (status & 1024) != 0 FROM entries WHERE id = " + std::to_string(e.id)),
                  c.uploaded ? "1" : "0");
    }
    cloud->clear_fault("/files/get-thumbnail");
}

}  // namespace
}  // namespace vellora::core::blocks
