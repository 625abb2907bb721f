// Transfers cut short by SIGKILL: a library process killed while the cloud
// holds its upload's reply, and one killed while an object's body is held.
// After a restart the file still arrives whole, and the cloud never holds a
// block list for content that was not fully stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>
#include <thread>

#include "platform/spawn.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/support/temp_dir.h"
#include "vellora_core/fs/hash.h"
#include "vellora_core/http/client.h"

namespace vellora::core::blocks {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The fake cloud is built with the authorization made from this pair, and the peer processes get
// its two parts as arguments, so both sides must use the same value.
const http::ClientCredential kKillCredential{"0123456789abcdef0123456789abcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};

class KilledTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(tmp / "pem");
        stdfs::create_directories(tmp / "a");
        stdfs::create_directories(tmp / "b");
        cloud = std::make_unique<fakes::FakeCloud>(tmp / "pem", http::client::app_authorization(kKillCredential));
        ASSERT_TRUE(cloud->ok());
        cloud->add_user({"ann", "pw-s3cret", 42, "555-0100", "Ann"});
        std::ofstream(tmp / "hosts.json") << cloud->hosts_json();
        std::mt19937 g(11);
        // 777 bytes past 2 MiB, so the content is stored as two objects, the count the fetch test
        // asserts. The fixed seed gives the same bytes, and so the same hash, on each run.
        content.resize(2097152 + 777);
        for (auto& c : content) c = static_cast<char>(g());
        std::ofstream(tmp / "a" / "k.bin", std::ios::binary) << content;
        hash = fs::util::content_hash_of_bytes(content);
    }
    std::vector<std::string> peer(const std::string& lib, std::vector<std::string> command) {
        std::vector<std::string> argv{VL_SYNC_PEER_PROGRAM, (tmp / lib).string(), (tmp / "hosts.json").string(),
                                      cloud->ca_file().string(), kKillCredential.client_id, kKillCredential.app_key,
                                      "ann", "pw-s3cret", (tmp / (lib + ".status")).string()};
        argv.insert(argv.end(), command.begin(), command.end());
        argv.push_back("exit");
        return argv;
    }
    // Polls 12000 times with 10 ms between, so it gives up after about two minutes. An empty
    // result means a failed poll or no exit in that time; an exit code of 0 still fills the
    // optional, which is why the tests can ask for its truth after a kill.
    static std::optional<int> wait_exit(platform::ChildProcess& c) {
        for (int i = 0; i < 12000; ++i) {
            auto r = c.try_wait();
            if (!r.ok()) return std::nullopt;
            if (*r) return **r;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    static bool wait_until(const std::function<bool()>& f) {
        for (int i = 0; i < 12000; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // A failed spawn and a timeout both come back empty, which differs from 0, so a caller that
    // asserts 0 covers them too.
    std::optional<int> run_peer(const std::string& lib, std::vector<std::string> command) {
        auto c = platform::ChildProcess::spawn(peer(lib, std::move(command)), {});
        if (!c.ok()) return std::nullopt;
        return wait_exit(*c);
    }
    std::vector<std::string> fetch_args() {
        return {"fetch:k.bin:20001:" + std::to_string(content.size()) + ":" + hash};
    }

    // Declared before the cloud so that it is destroyed after it: the cloud was given a folder in
    // here.
    test_support::TempDir tmp;
    std::unique_ptr<fakes::FakeCloud> cloud;
    std::string content;
    std::string hash;
};

TEST_F(KilledTransfer, UploadKilledWhileTheCloudHoldsItsReplyRegistersNothing) {
    // Must come before the spawn, or the reply could go out before the hold is in place.
    cloud->objects().hold_uploads();
    auto child = platform::ChildProcess::spawn(peer("a", {"upload:k.bin"}), {});
    ASSERT_TRUE(child.ok());
    // An upload on record while replies are held means the cloud has the bytes and the process has
    // no answer yet; the kill has to fall in that gap.
    ASSERT_TRUE(wait_until([&] { return !cloud->objects().uploads().empty(); }));
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    EXPECT_TRUE(wait_exit(*child));
    cloud->objects().release_uploads();
    EXPECT_FALSE(cloud->objects().block_index(hash));

    // The same library folder is opened again, with whatever the killed process left in it, as
    // after a restart.
    ASSERT_EQ(run_peer("a", {"upload:k.bin"}), 0);
    ASSERT_TRUE(cloud->objects().block_index(hash));
    ASSERT_EQ(run_peer("b", fetch_args()), 0);
    std::ifstream in(tmp / "b" / "k.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST_F(KilledTransfer, FetchKilledWhileABodyIsHeldArrivesAfterARestart) {
    ASSERT_EQ(run_peer("a", {"upload:k.bin"}), 0);
    const auto objects = cloud->objects().objects();
    ASSERT_EQ(objects.size(), 2u);
    auto held = std::make_shared<std::atomic<bool>>(true);
    // One flag shared by the replies of both objects: it does not matter which is asked for first,
    // and a single store frees them all. The replies carry the objects' real bytes, so just the
    // timing is out of the ordinary.
    for (const auto& o : objects) {
        fakes::ScriptedReply r{200, {}, o.bytes};
        r.held = held;
        cloud->objects().object_fault(o.path, r);
    }
    auto child = platform::ChildProcess::spawn(peer("b", fetch_args()), {});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(wait_until([&] { return !cloud->objects().object_requests().empty(); }));
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    EXPECT_TRUE(wait_exit(*child));
    held->store(false);
    // The flag frees replies that still wait; removing the faults lets the second run be served
    // from the stored objects.
    for (const auto& o : objects) cloud->objects().clear_object_fault(o.path);
    EXPECT_FALSE(stdfs::exists(tmp / "b" / "k.bin"));

    ASSERT_EQ(run_peer("b", fetch_args()), 0);
    std::ifstream in(tmp / "b" / "k.bin", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    // Nothing but the file and the library's own folders in B.
    for (const auto& f : stdfs::directory_iterator(tmp / "b")) {
        const std::string name = f.path().filename().string();
        // `rfind` from position 0 is a starts-with test, so a partial download left in the folder
        // under another name would fail here.
        EXPECT_TRUE(name == "k.bin" || name.rfind(".vellora", 0) == 0) << name;
    }
}

}  // namespace
}  // namespace vellora::core::blocks
