#include "vellora_core/api/content_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vellora_core/api/test_support.h"
#include "vellora_core/api/url.h"

namespace vellora::core::api::create_entry {
namespace {

platform::FileSystem& source_machine_fs() { return *platform::linux_file_system(); }

using testing::TempDir;

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ContentSource, LocalSourcePath) {
    TempDir d;
    auto f = d.write("a.png", "x");
    auto r = local_source_path(source_machine_fs(), "file://" + f.string(), false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), f);  // "file:///abs" keeps its slash

    struct Bad {
        std::string url;
        bool temp;
        std::string message;
    } bad[] = {
        {"tempfile://" + f.string(), false, "Invalid url: 'Source URL is not supported, tempfile://" + f.string() + "'"},
        {"file:/", false, "Invalid url: 'Source URL is not supported, file:/'"},
        {"file://relative/a.png", false, "Invalid url: 'Source URL is not supported, file://relative/a.png'"},
        {"file://" + (d / "none").string(), false, "Invalid path: 'Path does not exist, " + (d / "none").string() + "'"},
    };
    for (const auto& b : bad) {
        auto e = local_source_path(source_machine_fs(), b.url, b.temp);
        ASSERT_FALSE(e.ok()) << b.url;
        EXPECT_EQ(e.error().message(), b.message);
    }
    // No percent-decoding: the folder is called my%20pics.
    stdfs::create_directory(d / "my%20pics");
    d.write("my%20pics/a.png", "y");
    EXPECT_TRUE(local_source_path(source_machine_fs(), "file://" + (d / "my%20pics/a.png").string(), false).ok());
}

TEST(ContentSource, TempFilesOnlyFromTheProgramsTempFolder) {
    TempDir temp, other;
    auto inside = temp.write("clip.png", "x");
    auto outside = other.write("secret.txt", "s");
    ASSERT_TRUE(local_source_path(source_machine_fs(), "tempfile://" + inside.string(), true, temp.root()).ok());
    for (auto p : {outside, temp.root() / ".." / other.root().filename() / "secret.txt"}) {
        auto r = local_source_path(source_machine_fs(), "tempfile://" + p.string(), true, temp.root());
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidUrl);
    }
    stdfs::create_symlink(outside, temp / "link");
    EXPECT_FALSE(local_source_path(source_machine_fs(), "tempfile://" + (temp / "link").string(), true, temp.root()).ok());
    EXPECT_FALSE(local_source_path(source_machine_fs(), "tempfile://" + inside.string(), true, {}).ok());
}

TEST(ContentSource, RefererTable) {
    std::vector<RefererRow> table = {{"pics.example", "https://example.org/"}, {"img.sample", "https://sample.net/"}};
    EXPECT_EQ(referer_for(table, "https://x.pics.example.cdn/a.jpg", std::string("https://other/")),
              std::optional<std::string>("https://example.org/"));
    EXPECT_EQ(referer_for(table, "https://host/a.jpg", std::string("https://site.com:8443/p/q?x=1")),
              std::optional<std::string>("https://site.com:8443"));
    EXPECT_EQ(referer_for(table, "https://host/a.jpg", std::string("http://site.com:80/p")),
              std::optional<std::string>("http://site.com"));
    EXPECT_EQ(referer_for(table, "https://host/a.jpg", std::string("data:image/png;base64,AA")), std::nullopt);
    EXPECT_EQ(referer_for(table, "https://host/a.jpg", std::nullopt), std::nullopt);
    EXPECT_EQ(referer_for(table, "https://host/a.jpg", std::string("not a url")), std::nullopt);
}

TEST(ContentSource, DataUrlsAndBytes) {
    TempDir d;
    auto bytes = decode_data_url("data:image/png;base64,iVBORw0KGgo=");
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::string(bytes.value().begin(), bytes.value().end()), "\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(decode_data_url("data:image/png;base64").ok());
    EXPECT_FALSE(decode_data_url("data:image/png;base64,@@@").ok());

    FetchRequest req;
    req.kind = SourceKind::DataImage;
    req.url = "data:image/png;base64,aGVsbG8=";
    req.cache_path = d / "1.png";
    ASSERT_TRUE(fetch_content(source_machine_fs(), nullptr, {}, req).ok());
    EXPECT_EQ(slurp(d / "1.png"), "hello");

    req.kind = SourceKind::Bytes;
    req.data = std::vector<std::uint8_t>{'a', 'b'};
    ASSERT_TRUE(fetch_content(source_machine_fs(), nullptr, {}, req).ok());
    EXPECT_EQ(slurp(d / "1.png"), "ab");
}

TEST(ContentSource, LocalFilesCopiedMovedAndFolders) {
    TempDir d;
    auto src = d.write("src.txt", "S");
    FetchRequest req;
    req.kind = SourceKind::Local;
    req.url = "file://" + src.string();
    req.cache_path = d / "10.txt";
    ASSERT_TRUE(fetch_content(source_machine_fs(), nullptr, {}, req).ok());
    EXPECT_EQ(slurp(d / "10.txt"), "S");
    EXPECT_TRUE(stdfs::exists(src));
    req.is_move = true;
    req.cache_path = d / "11.txt";
    ASSERT_TRUE(fetch_content(source_machine_fs(), nullptr, {}, req).ok());
    EXPECT_FALSE(stdfs::exists(src));

    // A folder source whose name is taken on disk becomes pics-(1).
    stdfs::create_directories(d / "drop/pics");
    stdfs::create_directories(d / "lib/pics");
    auto rules = testing::ignore_rules();
    SourceServices services;
    stdfs::path made;
    services.ensure_folder_entry = [&](const stdfs::path& p) -> Result<db::Entry, Error> {
        made = p;
        db::Entry e = db::Entry::make_new();
        e.name = p.filename().string();
        return e;
    };
    req = {};
    req.kind = SourceKind::Local;
    req.url = "file://" + (d / "drop/pics").string();
    req.target_path = d / "lib/pics";
    auto r = fetch_content(source_machine_fs(), &rules, services, req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r.value());
    EXPECT_EQ(made, d / "lib/pics-(1)");
    EXPECT_TRUE(stdfs::is_directory(d / "lib/pics-(1)"));
    EXPECT_EQ(rules.runtime_rule_count(), 0u);
    // Into a cloud-only folder nothing is made on disk.
    req.parent_mode = db::SyncMode::OnlyOnline;
    req.target_path = d / "lib/cloud";
    ASSERT_TRUE(fetch_content(source_machine_fs(), &rules, services, req).ok());
    EXPECT_FALSE(stdfs::exists(d / "lib/cloud"));
    EXPECT_EQ(made, d / "lib/cloud");
}

TEST(ContentSource, DownloadsWithoutClientFail) {
    TempDir d;
    FetchRequest req;
    req.kind = SourceKind::Download;
    req.url = "https://example.org/a.jpg";
    req.cache_path = d / "1.jpg";
    auto r = fetch_content(source_machine_fs(), nullptr, {}, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpApi);
}

TEST(Url, PartsAndOrigins) {
    auto u = url::parse("HTTPS://A.B.C:443/x/y%20z.png?q#f");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u.value().host, "a.b.c");
    EXPECT_EQ(u.value().origin(), "https://a.b.c");
    EXPECT_EQ(u.value().path_segments(), (std::vector<std::string>{"x", "y%20z.png"}));
    EXPECT_EQ(url::percent_decode_lossy("y%20z%FF"), "y z\xEF\xBF\xBD");
    EXPECT_FALSE(u.value().host_is_ip());
    EXPECT_TRUE(url::parse("http://10.0.0.1/a").value().host_is_ip());
    EXPECT_TRUE(url::parse("http://[::1]/a").value().host_is_ip());
    EXPECT_FALSE(url::parse("relative/x").ok());
    EXPECT_FALSE(url::parse("http://").ok());
}

}  // namespace
}  // namespace vellora::core::api::create_entry
