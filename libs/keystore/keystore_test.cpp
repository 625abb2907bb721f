/*
 * Exercises the key store on real files in a temporary folder: opening, changing, saving,
 * reopening, and refusing what cannot be a store. Results are often judged from outside the handle
 * that wrote them, by decrypting the raw file or by opening a second handle. The fault tests put a
 * FaultyFileSystem under the store to make single file calls fail or to cut the power, then reopen
 * through the ordinary file system.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/keystore/keystore.h"
#include "tests/support/temp_dir.h"

using namespace vellora::keystore;
namespace fs = std::filesystem;

namespace {

struct TempDir : vellora::test_support::TempDir {
    fs::path store() const { return root() / "keystore"; }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Goes round Keystore::open(), so a test sees the exact plaintext with its layout. A failure comes
// back as a marker text, which then shows up in the failed comparison.
std::string decrypt_file(const fs::path& p, const KeySetting& key = KeySetting::builtin()) {
    std::string data = read_file(p);
    std::array<uint8_t, kKeyLen> k;
    key.build(k);
    auto r = decrypt(k, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    return r.ok() ? *r : "<decrypt failed>";
}

// The two keys differ only in their first byte, 00 against ff, so a store must refuse even a
// nearly equal key.
const char* kHexA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char* kHexB = "ff112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

TEST(Keystore, EmptyThenSavedAndReopened) {
    TempDir t;
    auto ks = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_TRUE(ks.ok());
    EXPECT_EQ(ks->snapshot(), "{}");
    // Nothing has been changed, so save() returns at once and a store that was only opened leaves
    // no file behind.
    ASSERT_TRUE(ks->save().ok());
    EXPECT_FALSE(fs::exists(t.store()));

    ASSERT_TRUE(ks->set_json("status", R"({"status":"ready"})").ok());
    EXPECT_TRUE(ks->is_dirty());
    ASSERT_TRUE(ks->save().ok());
    EXPECT_FALSE(ks->is_dirty());
    std::string plain = decrypt_file(t.store());
    // The file holds the document indented by two spaces, while get_json() below gives compact
    // text.
    EXPECT_EQ(plain, "{\n  \"status\": {\n    \"status\": \"ready\"\n  }\n}");
    // The 28 extra bytes are the 16-byte tag and the 12-byte nonce.
    EXPECT_EQ(fs::file_size(t.store()), plain.size() + 28);
    EXPECT_EQ(fs::status(t.store()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(t.root() / "keystore.tmp"));
    EXPECT_FALSE(fs::exists(t.root() / "keystore.bak"));

    auto again = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get_json("status"), R"({"status":"ready"})");
    EXPECT_FALSE(again->is_dirty());
}

TEST(Keystore, DirtyRulesAndFreshNonce) {
    TempDir t;
    auto ks = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_TRUE(ks.ok());
    ASSERT_TRUE(ks->set<uint64_t>("auth_version", 2).ok());
    ASSERT_TRUE(ks->save().ok());
    std::string first = read_file(t.store());

    // The same value again: dirty, but nothing to write.
    ASSERT_TRUE(ks->set<uint64_t>("auth_version", 2).ok());
    EXPECT_TRUE(ks->is_dirty());
    ASSERT_TRUE(ks->save().ok());
    // save() returns before it clears the flag when the document equals the saved one, so the
    // store stays dirty although nothing is pending.
    EXPECT_TRUE(ks->is_dirty());
    EXPECT_EQ(read_file(t.store()), first);

    // 2.0 is not 2: the document differs and is written.
    ASSERT_TRUE(ks->set_json("auth_version", "2.0").ok());
    ASSERT_TRUE(ks->save().ok());
    // Going back from 2.0 to 2 is again a difference, so this save writes the same plaintext as
    // the first one. The length stays equal, and the new nonce makes the bytes differ.
    ASSERT_TRUE(ks->set<uint64_t>("auth_version", 2).ok());
    ASSERT_TRUE(ks->save().ok());
    std::string second = read_file(t.store());
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first, second);

    // Removing an absent key returns before the flag is set.
    ks->remove("absent");
    EXPECT_FALSE(ks->is_dirty());
    ks->remove("auth_version");
    EXPECT_TRUE(ks->is_dirty());
    // An absent key is a successful read without a value, not an error.
    EXPECT_EQ(ks->get<uint64_t>("auth_version").value(), std::nullopt);
}

TEST(Keystore, TypedReadOfWrongValue) {
    TempDir t;
    auto ks = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_TRUE(ks.ok());
    // Any valid JSON is accepted here; the mismatch shows only when the typed read converts the
    // string to a number.
    ASSERT_TRUE(ks->set_json("auth_version", "\"two\"").ok());
    auto r = ks->get<uint64_t>("auth_version");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, KeystoreErrorKind::Json);
    EXPECT_EQ(r.error().message().rfind("Invalid json data: ", 0), 0u);
    // The text is parsed before the document is touched, so a broken value leaves no entry behind.
    EXPECT_FALSE(ks->set_json("x", "{broken").ok());
    EXPECT_FALSE(ks->get_json("x").has_value());
}

TEST(Keystore, UnreadableFiles) {
    TempDir t;
    write_file(t.store(), "");
    auto empty = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->snapshot(), "{}");

    // 27 is one byte short of tag and nonce together, the least that decrypt() accepts, so both
    // sizes fail on length alone.
    for (size_t n : {1u, 27u}) {
        write_file(t.store(), std::string(n, 'x'));
        auto r = Keystore::open(vellora::platform::linux_file_system(), t.store());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Decryption error");
    }

    auto ks = Keystore::open(vellora::platform::linux_file_system(), t.root() / "good");
    ASSERT_TRUE(ks->set_json("owner", R"({"id":"1"})").ok());
    ASSERT_TRUE(ks->save().ok());
    std::string bytes = read_file(t.root() / "good");
    // One flipped bit in the ciphertext is enough for the tag check to fail.
    bytes[3] ^= 1;
    write_file(t.store(), bytes);
    auto flipped = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_FALSE(flipped.ok());
    EXPECT_EQ(flipped.error().kind, KeystoreErrorKind::Decrypt);

    // Plaintext that is not JSON: a read error, never an empty store that a save would write over.
    std::array<uint8_t, kKeyLen> k;
    // The same built-in key that open() uses by default, so decryption succeeds and the failure
    // comes from the parser.
    build_key(k);
    auto sealed = encrypt(k, "not json");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(k, (std::array<uint8_t, kKeyLen>{}));  // cleared after use
    write_file(t.store(), *sealed);
    auto garbage = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().kind, KeystoreErrorKind::Json);
}

// What stands in the store's place or at its temporary name is never read
// without end nor written through: a pipe or a device is no store, and a
// link planted at the temporary name is replaced, its target left alone.
TEST(Keystore, APipeADeviceOrAPlantedLinkIsNeitherReadNorWrittenThrough) {
    TempDir t;
    // Opening a pipe for reading would block until a writer came, so the refusal has to come from
    // stat, before any open.
    ASSERT_EQ(::mkfifo(t.store().c_str(), 0600), 0);
    auto pipe = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error().kind, KeystoreErrorKind::Io);
    fs::remove(t.store());
    // /dev/zero never reaches an end, and read_all() stops only at one or at an error.
    fs::create_symlink("/dev/zero", t.store());
    auto device = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().kind, KeystoreErrorKind::Io);
    fs::remove(t.store());

    const fs::path victim = t.root() / "victim.txt";
    write_file(victim, "precious");
    // Readable by group and others, unlike the 0600 a store must have, so the permission check
    // below would notice if the store took over this file's mode.
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // This is the name that the save uses for its temporary file; writing through the link would
    // overwrite the victim.
    fs::create_symlink(victim, t.root() / "keystore.tmp");
    auto ks = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_TRUE(ks.ok());
    ASSERT_TRUE(ks->set_json("login", R"({"token":"secret"})").ok());
    ASSERT_TRUE(ks->save().ok());
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(t.store()));
    EXPECT_EQ(fs::status(t.store()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(decrypt_file(t.store()), "{\n  \"login\": {\n    \"token\": \"secret\"\n  }\n}");
}

TEST(Keystore, SaveFailureKeepsOldFileAndDirtyState) {
    TempDir t;
    auto ks = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_TRUE(ks->set_json("status", R"({"status":"ready"})").ok());
    ASSERT_TRUE(ks->save().ok());
    std::string before = read_file(t.store());
    ASSERT_TRUE(ks->set_json("owner", R"({"id":"2"})").ok());
    // A directory cannot be replaced by the temporary file, so the save fails before the rename
    // and the old store stays as it was.
    fs::create_directory(t.root() / "keystore.tmp");  // in the way of the temporary file
    auto r = ks->save();
    fs::remove(t.root() / "keystore.tmp");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, KeystoreErrorKind::Io);
    // save() updates its saved copy and the flag only after the file is replaced, so a failed
    // attempt stays pending.
    EXPECT_TRUE(ks->is_dirty());
    EXPECT_EQ(read_file(t.store()), before);
    // The retry needs no second set_json(), since the new owner is still in the document in
    // memory.
    ASSERT_TRUE(ks->save().ok());
    EXPECT_EQ(Keystore::open(vellora::platform::linux_file_system(), t.store())->get_json("owner"), R"({"id":"2"})");
}

TEST(Keystore, KeySettingAcrossProcesses) {
    TempDir t;
    auto a = KeySetting::from_hex(kHexA);
    auto b = KeySetting::from_hex(kHexB);
    ASSERT_TRUE(a && b);
    // The first text fails on its length; the second has the right 64 characters, but g is not a
    // hexadecimal digit.
    EXPECT_FALSE(KeySetting::from_hex("abc").has_value());
    EXPECT_FALSE(KeySetting::from_setting(std::string(64, 'g')).has_value());
    EXPECT_TRUE(KeySetting::from_setting(std::nullopt).has_value());

    // The child shares no memory with the parent's later handles, so the key and the file alone
    // must carry the value across. It leaves through _exit and so never returns into the test
    // runner.
    pid_t pid = ::fork();
    if (pid == 0) {
        auto key = KeySetting::from_hex(kHexA);
        auto ks = Keystore::open(vellora::platform::linux_file_system(), t.store(), *key);
        bool ok = ks.ok() && ks->set<uint64_t>("auth_version", 2).ok() && ks->save().ok();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto same = Keystore::open(vellora::platform::linux_file_system(), t.store(), *a);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->get<uint64_t>("auth_version").value(), 2u);
    // A key that does not fit gives an error, not an empty store, so no save can follow that would
    // replace the file.
    auto other = Keystore::open(vellora::platform::linux_file_system(), t.store(), *b);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message(), "Decryption error");
    EXPECT_FALSE(Keystore::open(vellora::platform::linux_file_system(), t.store()).ok());  // nor the built-in key
}

TEST(Keystore, BuiltinKeyIsStableAndHandlesShareState) {
    std::array<uint8_t, kKeyLen> k1, k2;
    build_key(k1);
    build_key(k2);
    EXPECT_EQ(k1, k2);
    EXPECT_NE(k1, (std::array<uint8_t, kKeyLen>{}));
    zeroize_key(k1);
    EXPECT_EQ(k1, (std::array<uint8_t, kKeyLen>{}));

    TempDir t;
    auto ks = Keystore::open(vellora::platform::linux_file_system(), t.store());
    // Copying a Keystore copies only the pointer to its state, so both handles see one document,
    // one lock and one dirty flag.
    Keystore clone = *ks;
    std::thread writer([&] { ASSERT_TRUE(clone.set_json("owner", "1").ok()); });
    // The join comes before the read, so the other thread's write is certain to be finished.
    writer.join();
    EXPECT_EQ(ks->get_json("owner"), "1");
    auto seeded = Keystore::open(vellora::platform::linux_file_system(), t.root() / "seeded");
    // replace() takes the other store's snapshot whole and marks this one dirty, so the next save
    // writes it.
    ASSERT_TRUE(seeded->replace(ks->snapshot()).ok());
    EXPECT_TRUE(seeded->is_dirty());
    ASSERT_TRUE(seeded->save().ok());
    EXPECT_EQ(Keystore::open(vellora::platform::linux_file_system(), t.root() / "seeded")->snapshot(), R"({"owner":1})");
}

// Each file call of a save failing in turn, then a power cut: the save reports
// the failure, and the store on disk opens to the old document or the new one,
// never to a torn or empty one.
TEST(KeystoreFaults, EveryFailingCallOfASaveLeavesAStoreThatOpens) {
    TempDir t;
    auto faulty = std::make_shared<vellora::platform::FaultyFileSystem>();
    {
        // Creates the store first, so the save recorded below replaces an existing file, as the
        // saves in the loop do.
        auto ks = Keystore::open(faulty, t.store(), KeySetting::builtin());
        ASSERT_TRUE(ks.ok());
        ASSERT_TRUE(ks->set_json("login", R"({"token":"old"})").ok());
        ASSERT_TRUE(ks->save().ok());
    }
    faulty->reset();
    {
        auto ks = Keystore::open(faulty, t.store(), KeySetting::builtin());
        ASSERT_TRUE(ks->set_json("login", R"({"token":"new"})").ok());
        // Drops the calls made by open(), so that the list read below holds those of the save
        // alone.
        faulty->reset();
        ASSERT_TRUE(ks->save().ok());
    }
    const auto calls = faulty->calls();
    ASSERT_GE(calls.size(), 4u);  // open, write, fsync, close, rename, sync of the folder
    for (int error : {EIO, ENOSPC}) {
        for (std::size_t n = 1; n <= calls.size(); ++n) {
            // The two values always differ; with equal ones save() would find nothing to write and
            // make no file call. Round 1 goes from a to b, round 2 from b to a.
            const std::string old = n % 2 ? "a" : "b", wanted = n % 2 ? "b" : "a";
            {
                // Puts the old value in place through the ordinary file system, whatever the
                // previous round left there.
                auto ks = Keystore::open(vellora::platform::linux_file_system(), t.store());
                ASSERT_TRUE(ks.ok());
                ASSERT_TRUE(ks->set_json("login", "\"" + old + "\"").ok());
                ASSERT_TRUE(ks->save().ok());
            }
            auto ks = Keystore::open(faulty, t.store(), KeySetting::builtin());
            ASSERT_TRUE(ks.ok());
            ASSERT_TRUE(ks->set_json("login", "\"" + wanted + "\"").ok());
            // Counting restarts after open(), so that n = 1 is the first call of the save and
            // calls[n - 1] names the one that fails.
            faulty->reset();
            faulty->fail_call(n, error);
            auto saved = ks->save();
            // Read before reset() and kept, because the checks come after the crash.
            const bool hit = faulty->failures() > 0;
            faulty->reset();
            faulty->crash();
            const std::string where = calls[n - 1] + " failing with " + std::to_string(error);
            // A save may fail only if the planned failure was really met.
            EXPECT_TRUE(saved.ok() || hit) << where;
            if (!saved.ok() && calls[n - 1].rfind("sync_dir", 0) != 0) {
                EXPECT_EQ(saved.error().kind, KeystoreErrorKind::Io) << where;
            }
            auto again = Keystore::open(vellora::platform::linux_file_system(), t.store());
            ASSERT_TRUE(again.ok()) << where;
            auto got = again->get_json("login");
            ASSERT_TRUE(got.has_value()) << where;
            // When the folder sync fails, the rename has already been made but may not outlast the
            // power cut. Either document is then acceptable, which the check for old or new below
            // covers.
            if (saved.ok() && calls[n - 1].rfind("sync_dir", 0) != 0) {
                EXPECT_EQ(*got, "\"" + wanted + "\"") << where;
            }
            EXPECT_TRUE(*got == "\"" + old + "\"" || *got == "\"" + wanted + "\"") << where;
            // A failed save must also clear away its temporary file.
            EXPECT_FALSE(fs::exists(t.root() / "keystore.tmp")) << where;
        }
    }
}

// A save that never synced its bytes before the rename would leave an empty
// store after a power cut; this one syncs, so the cut changes nothing.
TEST(KeystoreFaults, APowerCutAfterASaveKeepsTheSavedStore) {
    TempDir t;
    auto faulty = std::make_shared<vellora::platform::FaultyFileSystem>();
    auto ks = Keystore::open(faulty, t.store(), KeySetting::builtin());
    ASSERT_TRUE(ks->set_json("status", R"({"status":"ready"})").ok());
    ASSERT_TRUE(ks->save().ok());
    faulty->crash();
    // Opened through the ordinary file system, so what counts is the file left after the cut, not
    // the state in the first handle.
    auto again = Keystore::open(vellora::platform::linux_file_system(), t.store());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get_json("status"), R"({"status":"ready"})");
}
