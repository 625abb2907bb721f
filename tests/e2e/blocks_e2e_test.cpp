// The running program uploads a file's content: a library logged in to the
// fake cloud and connected imports a file through the create-entry action,
// and the pipeline cuts, seals and stores it and registers its block list.
#include <sqlite3.h>

#include "libs/codec/json_text.h"
#include "libs/curl_http/client.h"
#include "tests/e2e/cloud_credential.h"
#include "tests/e2e/tray_fixture.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/fakes/desktop_client.h"

namespace vellora::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> blocks_column(const fs::path& db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                const auto* t = sqlite3_column_text(st, 0);
                out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

TEST_F(Tray, AnImportedFileIsUploadedAsSealedBlocks) {
    fs::create_directories(root / "pem");
    fakes::FakeCloud cloud(root / "pem", kBasic);
    ASSERT_TRUE(cloud.ok());
    cloud.add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
    auto lib = root / "library";
    auto src = root / "src";
    fs::create_directories(lib);
    fs::create_directories(src);
    std::string content(2097152 + 321, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(src / "clip.bin", std::ios::binary) << content;
    const std::string ws = cloud.ws_base();
    start({"--agent-mode", "--local-mode", "false", "--path", lib.string()}, root / "tray.err",
          {"VL_ENDPOINT=" + cloud.base(), "VL_WS_ENDPOINT=" + ws.substr(0, ws.size() - 3),
           std::string("VL_CLIENT_ID=") + kClientId, std::string("VL_APP_KEY=") + kAppKey,
           "VL_CA_FILE=" + cloud.ca_file().string()});
    auto port = running_port();
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/request";
    std::string login;
    eventually([&] {
        auto r = curl_http::post_json(url, codec::parse(R"({"type":"login","grant":{"type":"password","username":"ann","password":"pw-s3cret"}})").value());
        if (!r) return false;
        login = codec::to_text(*r);
        return login.find("No library") == std::string::npos;
    });
    ASSERT_NE(login.find(R"("success?":true)"), std::string::npos) << login;

    fakes::WsClient c(*port);
    c.send(R"([64,"sync"])");
    // The first import after the login puts the library in service.
    c.send(R"([58,{"type":"import"}])");
    c.send(R"([58,{"type":"action","action":{"type":"create","data":[1,{"type":"create_entry","data":{"sources":[{"parent_id":null,"url":"file://)" +
           (src / "clip.bin").string() + R"(","conflict_action":"abort"}]}}]}}])");

    const auto db = lib / ".vellora" / "database";
    std::vector<std::string> hash;
    ASSERT_TRUE(eventually([&] {
        hash = blocks_column(db / "main.db", "SELECT content_hash FROM entries WHERE name = 'clip.bin'");
        return hash.size() == 1 && !hash[0].empty();
    }, 60s));
    ASSERT_TRUE(eventually([&] { return cloud.objects().block_index(hash[0]).has_value(); }, 120s))
        << read_file(root / "tray.err").substr(0, 4000);
    // Two objects, both opened by the fake with the keys that were sent.
    const auto objects = cloud.objects().objects();
    ASSERT_EQ(objects.size(), 2u);
    for (const auto& o : objects) {
        EXPECT_TRUE(o.opened);
        EXPECT_EQ(o.plain_sha256, o.hash);
        EXPECT_EQ(o.raw_size, content.size());
    }
    // The same list is kept in blocks.db, which only its owner may read.
    EXPECT_EQ(blocks_column(db / "blocks.db", "SELECT file_hash FROM block_indexes"), hash);
    struct stat st {};
    ASSERT_EQ(::stat((db / "blocks.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No object key in the program's logs.
    std::string logs = read_file(root / "tray.err");
    for (const auto& f : fs::directory_iterator(data() / "logs")) logs += read_file(f.path());
    for (const auto& o : objects) EXPECT_EQ(logs.find(o.secret), std::string::npos);
}

}  // namespace
}  // namespace vellora::e2e
