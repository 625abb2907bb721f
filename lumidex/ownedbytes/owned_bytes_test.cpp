/*
 * Checks that OwnedBytes and FileSlice hand out the right bytes from nested ranges, refuse ranges
 * past their end, and put off asynchronous reads until the result is asked for. Test data comes
 * from iota, where a byte's value equals its position, so the first value read tells which
 * absolute offset was reached. Misused ranges surface as thrown panics, caught by panic_text,
 * while failed reads come back as error results. CountingHandle sits under the slices where the
 * number and moment of reads matter.
 */
#include "lumidex/ownedbytes/owned_bytes.h"
#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace lumidex::ownedbytes {
namespace {

using V = std::vector<uint8_t>;

// The cast wraps after 255; the sizes used here stay at 100 or below, so value and offset agree.
V iota(size_t n) {
    V v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

// Returns the message of a thrown std::logic_error, or an empty string when f returns normally, so
// an empty result means that no panic took place. An exception of another type passes through and
// fails the test.
std::string panic_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "";
}

TEST(OwnedBytes, DebugTextShowsAtMostTenBytes) {
    EXPECT_EQ(OwnedBytes(iota(9)).debug_text(), "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8], len=9)");
    // Ten values are printed, but len still reports all 12.
    EXPECT_EQ(OwnedBytes(iota(12)).debug_text(), "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=12)");
    EXPECT_EQ(OwnedBytes().debug_text(), "OwnedBytes([], len=0)");
}

TEST(OwnedBytes, SlicesShareTheOwnerAndReadsAdvance) {
    OwnedBytes all(iota(10));
    auto [l, r] = all.split(4);
    EXPECT_EQ(l.len(), 4u);
    EXPECT_EQ(r.data()[0], 4);
    EXPECT_EQ(all.slice(2, 5).as_slice()[0], 2);
    EXPECT_FALSE(panic_text([&] { (void)all.slice(5, 4); }).empty());
    EXPECT_FALSE(panic_text([&] { (void)all.split(11); }).empty());

    // cur starts with the six bytes 4..9: read takes four, read_exact takes the last two, and the
    // next read_exact finds nothing left.
    OwnedBytes cur = r;
    uint8_t buf[4];
    EXPECT_EQ(cur.read(buf, 4), 4u);
    EXPECT_EQ(buf[0], 4);
    ASSERT_TRUE(cur.read_exact(buf, 2).ok());
    auto e = cur.read_exact(buf, 4);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "failed to fill whole buffer");
    EXPECT_EQ(cur.len(), 0u);
    V rest;
    EXPECT_EQ(OwnedBytes(iota(3)).read_to_end(rest), 3u);
    EXPECT_EQ(rest, iota(3));
}

TEST(FileSlice, SplittingAtTheEdges) {
    FileSlice s(iota(10));
    auto [a, b] = s.split(0);
    EXPECT_EQ(a.len(), 0u);
    EXPECT_EQ(b.len(), 10u);
    auto [c, d] = s.split(10);
    EXPECT_EQ(c.len(), 10u);
    EXPECT_EQ(d.len(), 0u);
    // The exact texts tell the bounds apart: split(11) trips the check on the end, slice_from(11)
    // the one on the start.
    EXPECT_EQ(panic_text([&] { (void)s.split(11); }), "assertion failed: end <= orig_range.end");
    EXPECT_EQ(s.slice_from_end(10).len(), 10u);
    EXPECT_EQ(panic_text([&] { (void)s.slice_from_end(11); }), "assertion failed: start <= orig_range.end");
    EXPECT_EQ(panic_text([&] { (void)s.slice_from(11); }), "assertion failed: start <= orig_range.end");
    EXPECT_EQ(panic_text([&] { (void)s.slice(5, 4); }), "assertion failed: end >= start");
    auto [head, tail] = s.split_from_end(3);
    EXPECT_EQ(head.len(), 7u);
    EXPECT_EQ(tail.read_bytes()->as_slice()[0], 7);
    // Inner offsets count from the start of the outer slice: 2 + 1 gives byte 3.
    EXPECT_EQ(s.slice(2, 6).slice(1, 3).read_bytes()->as_slice()[0], 3);
}

TEST(FileSlice, RangeReadsAreBoundedByTheSlice) {
    // Ten bytes with values 5 to 14, so a read up to 10 is the full length and 11 is refused,
    // although the data underneath has 20 bytes.
    FileSlice s = FileSlice(iota(20)).slice(5, 15);
    auto whole = s.read_bytes_range(0, 10);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->as_slice()[0], 5);
    EXPECT_EQ(whole->len(), s.read_bytes()->len());
    auto past = s.read_bytes_range(0, 11);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message, "end of requested range exceeds the fileslice length (11 > 10)");
    EXPECT_EQ(s.debug_text().substr(0, 10), "FileSlice(");
    EXPECT_NE(s.debug_text().find(", 5..15)"), std::string::npos);

    // The inner parentheses keep this a variable; without them the line would declare a function.
    FileSlice empty((V()));
    EXPECT_EQ(empty.len(), 0u);
    EXPECT_EQ(empty.read_bytes()->len(), 0u);
    FileSlice stacked(std::make_shared<FileSliceHandle>(s));
    // The offsets of both layers add up: s starts at 5, the slice at 1, so the first byte is 6.
    EXPECT_EQ(stacked.slice(1, 2).read_bytes()->as_slice()[0], 6);
}

// A handle that counts its reads and can be told to fail, to show when a
// deferred read touches it.
class CountingHandle final : public FileHandle {
public:
    explicit CountingHandle(V bytes) : bytes_(std::move(bytes)) {}
    uint64_t len() const override { return bytes_.len(); }
    IoResult<OwnedBytes> read_bytes(uint64_t from, uint64_t to) const override {
        // Counted before the failure check, so a refused read shows in the count as well.
        ++reads;
        if (fail) return vellora::err(common::IoError{common::IoErrorKind::PermissionDenied, 13, "denied"});
        return bytes_.slice(static_cast<size_t>(from), static_cast<size_t>(to));
    }
    std::string debug_text() const override { return "CountingHandle"; }
    mutable int reads = 0;
    bool fail = false;

private:
    OwnedBytes bytes_;
};

TEST(FileSlice, DeferredRangeReadsCompleteLikeTheDirectOnes) {
    auto handle = std::make_shared<CountingHandle>(iota(20));
    FileSlice s = FileSlice(handle).slice(5, 15);

    auto whole = s.read_bytes_range_async(2, 10);
    EXPECT_FALSE(whole.is_ready());
    EXPECT_EQ(handle->reads, 0) << "nothing is read before the result is asked for";
    auto got = whole.get();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(handle->reads, 1);
    // The direct read reaches the handle too and brings the count to 2; the check after the second
    // get() therefore shows that get() added nothing.
    const auto direct = s.read_bytes_range(2, 10);
    EXPECT_EQ(V(got->as_slice().begin(), got->as_slice().end()), V(direct->as_slice().begin(), direct->as_slice().end()));
    EXPECT_EQ(got->as_slice()[0], 7);
    (void)whole.get();
    EXPECT_EQ(handle->reads, 2) << "a completed read is not made again";

    // The end is checked when the read is driven, not when it is asked for,
    // and the handle is never reached.
    auto past = s.read_bytes_range_async(0, 11);
    EXPECT_EQ(handle->reads, 2);
    auto r = past.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "`to` exceeds the fileslice length");
    EXPECT_EQ(r.error().kind, common::IoErrorKind::InvalidInput);
    EXPECT_EQ(handle->reads, 2);
    // An end so large that start + end wraps round is refused too.
    EXPECT_EQ(s.read_bytes_range_async(0, UINT64_MAX - 2).get().error().message, "`to` exceeds the fileslice length");

    // The handle's own error comes back unchanged.
    handle->fail = true;
    auto failed = s.read_bytes_range_async(0, 3).get();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, common::IoErrorKind::PermissionDenied);
    EXPECT_EQ(failed.error().message, "denied");
    handle->fail = false;

    // The read keeps its handle alive once the slice is gone.
    auto later = FileSlice(std::make_shared<CountingHandle>(iota(4))).read_bytes_range_async(1, 3);
    EXPECT_EQ(later.get()->as_slice()[0], 1);

    // Memory answers at once; stacked slices defer through each other.
    FileSlice mem(iota(10));
    auto at_once = mem.slice(3, 8).read_bytes_range_async(1, 2);
    EXPECT_EQ(at_once.get()->as_slice()[0], 4);
    EXPECT_TRUE(OwnedBytesHandle(OwnedBytes(iota(3))).read_bytes_async(0, 2).is_ready());
    FileSlice stacked(std::make_shared<FileSliceHandle>(s));
    auto through = stacked.slice(1, 4).read_bytes_range_async(0, 3);
    // Sampled after the request is built and before get(), so a read made too early would leave
    // the count unchanged below and fail the test.
    const int before = handle->reads;
    auto t = through.get();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->as_slice()[0], 6);
    EXPECT_EQ(handle->reads, before + 1);
    // The outer slice is three bytes long, so 4 is refused even though the slice under it has ten.
    EXPECT_EQ(stacked.slice(1, 4).read_bytes_range_async(0, 4).get().error().message,
              "`to` exceeds the fileslice length");
}

TEST(FileSlice, MapsARealFile) {
    // The process id keeps test processes running at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("lumidex-ob-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = (dir / "data.bin").string();
    {
        // The stream is closed at the end of this scope, which flushes the data before the file is
        // mapped.
        std::ofstream f(path, std::ios::binary);
        V d = iota(100);
        f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    }
    auto bytes = mmap_file(*vellora::platform::linux_file_system(), path);
    ASSERT_TRUE(bytes.ok());
    FileSlice s(std::move(bytes).value());
    std::filesystem::remove_all(dir);  // the mapping keeps the bytes
    EXPECT_EQ(s.len(), 100u);
    EXPECT_EQ(s.slice_from(99).read_bytes()->as_slice()[0], 99);
    // The directory has been removed by now, so the open fails in the operating system and the
    // error must carry its code besides the NotFound kind.
    auto missing = mmap_file(*vellora::platform::linux_file_system(), (dir / "none").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, common::IoErrorKind::NotFound);
    EXPECT_NE(missing.error().os_error, 0);
}

}  // namespace
}  // namespace lumidex::ownedbytes
