#include "platform/decode_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <cstdio>

#include <jpeglib.h>
#include <unistd.h>
#include <webp/decode.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/image_codecs.h"
#include "platform/scaled_decode.h"

namespace vellora::platform {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(DecodeMemory, AFirstReservationWaitsForRoomAndLaterOnesDoNot) {
    DecodeMemory memory(100 * kMiB);
    EXPECT_FALSE(memory.reserve(101 * kMiB));  // over the capacity
    EXPECT_TRUE(memory.reserve(60 * kMiB));    // outside a scope: a check only
    EXPECT_EQ(memory.held(), 0u);

    std::atomic<bool> second_reserved{false};
    std::atomic<bool> release_first{false};
    std::thread first([&] {
        DecodeMemory::Scope scope(memory);
        ASSERT_TRUE(memory.reserve(60 * kMiB));
        ASSERT_TRUE(memory.reserve(30 * kMiB));  // its own growth never waits
        while (!release_first) std::this_thread::yield();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (memory.held() != 90 * kMiB && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(memory.held(), 90 * kMiB);
    std::thread second([&] {
        DecodeMemory::Scope scope(memory);
        ASSERT_TRUE(memory.reserve(50 * kMiB));
        second_reserved = true;
    });
    while (memory.waiting() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(memory.waiting(), 1u);
    EXPECT_FALSE(second_reserved);
    release_first = true;
    first.join();
    second.join();
    EXPECT_TRUE(second_reserved);
    EXPECT_EQ(memory.held(), 0u);
}

// One decode's buffers add up: each may fit the capacity and together not.
TEST(DecodeMemory, OneDecodesReservationsCountTogether) {
    DecodeMemory memory(100 * kMiB);
    {
        DecodeMemory::Scope scope(memory);
        EXPECT_TRUE(memory.reserve(60 * kMiB));
        {
            DecodeMemory::Scope inner(memory);  // a nested decode adds to the outer one
            EXPECT_FALSE(memory.reserve(50 * kMiB));
        }
        EXPECT_EQ(memory.held(), 60 * kMiB);
        EXPECT_TRUE(memory.reserve(40 * kMiB));
        EXPECT_FALSE(memory.reserve(1));
    }
    EXPECT_EQ(memory.held(), 0u);
    // The next decode starts from nothing.
    DecodeMemory::Scope scope(memory);
    EXPECT_TRUE(memory.reserve(100 * kMiB));
}

// A decode that failed gives back what it reserved, its buffers being
// freed: the one tried after it has the room, and what was held before the
// failed one stays held.
TEST(DecodeMemory, AFailedAttemptGivesBackOnlyItsOwnReservations) {
    DecodeMemory memory(100 * kMiB);
    DecodeMemory::Scope scope(memory);
    ASSERT_TRUE(memory.reserve(20 * kMiB));  // the file's bytes, still in use
    const std::uint64_t mark = memory.thread_held();
    {
        DecodeMemory::Scope inner(memory);
        ASSERT_TRUE(memory.reserve(70 * kMiB));
    }
    EXPECT_FALSE(memory.reserve(70 * kMiB));
    memory.give_back_to(mark);
    EXPECT_EQ(memory.held(), 20 * kMiB);
    EXPECT_EQ(memory.thread_held(), 20 * kMiB);
    EXPECT_TRUE(memory.reserve(70 * kMiB));
    EXPECT_EQ(memory.held(), 90 * kMiB);
    // A mark above what is held gives back nothing.
    memory.give_back_to(95 * kMiB);
    EXPECT_EQ(memory.held(), 90 * kMiB);
}

TEST(DecodeMemory, TheOneBudgetOfThePlatformDecoders) {
    EXPECT_EQ(kDecodeBudget, 512 * kMiB);
    EXPECT_TRUE(fits_decode_budget(11585, 11585, 4));
    EXPECT_FALSE(fits_decode_budget(16384, 16384, 4));  // 1 GiB
    EXPECT_FALSE(fits_decode_budget(0, 10, 4));
    EXPECT_FALSE(fits_decode_budget(uint64_t{1} << 40, uint64_t{1} << 40, 1));
}

std::uint64_t peak_rss_bytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::uint64_t(u.ru_maxrss) * 1024;
}

void put_le32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A lossless WebP header claiming w x h, with no picture data behind it.
std::vector<uint8_t> webp_claiming(uint32_t w, uint32_t h) {
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
    put_le32(b, 17);
    for (char c : std::string("WEBPVP8L")) b.push_back(uint8_t(c));
    put_le32(b, 5);
    b.push_back(0x2F);
    const uint32_t bits = (w - 1) | ((h - 1) << 14);
    put_le32(b, bits);
    return b;
}

// A real 16 x 16 JPEG whose frame header then claims w x h.
std::vector<uint8_t> jpeg_claiming(uint16_t w, uint16_t h) {
    std::vector<uint8_t> rgb(16 * 16 * 3, 128);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), 16, 0, 16, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0), 0);
    std::vector<uint8_t> b(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    for (size_t i = 2; i + 9 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 5] = uint8_t(h >> 8);
            b[i + 6] = uint8_t(h);
            b[i + 7] = uint8_t(w >> 8);
            b[i + 8] = uint8_t(w);
            break;
        }
    }
    return b;
}

uint32_t crc32_of(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put_be32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// A PNG whose header claims w x h RGBA, with an empty compressed stream.
std::vector<uint8_t> png_claiming(uint32_t w, uint32_t h) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, std::vector<uint8_t> data) {
        put_be32(b, uint32_t(data.size()));
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        b.insert(b.end(), body.begin(), body.end());
        put_be32(b, crc32_of(body.data(), body.size()));
    };
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk("IEND", {});
    return b;
}

std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = ::testing::TempDir() + "/vl_budget_" + std::to_string(::getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

Result<BitmapSource, OsError> decode(const std::vector<uint8_t>& bytes) {
    auto cls = linux_image_codecs().get_class_object();
    auto dec = (*cls)->create_instance();
    return (*dec)->decode_first_frame(bytes);
}

// Tiny files whose headers claim huge pictures end in an error before the
// picture is allocated: the process's peak memory does not follow the claim.
TEST(HostileHeaders, TinyFilesClaimingHugePicturesCostNoMemory) {
    const auto webp = webp_claiming(16384, 16384);  // 1 GiB of pixels claimed in 25 bytes
    const auto jpeg = jpeg_claiming(65500, 65500);
    const auto png = png_claiming(16000, 16000);
    ASSERT_EQ(webp.size(), 25u);
    const std::string jpeg_path = write_temp("huge.jpg", jpeg);
    const std::string png_path = write_temp("huge.png", png);
    const std::string webp_path = write_temp("huge.webp", webp);

    const std::uint64_t before = peak_rss_bytes();
    EXPECT_FALSE(decode(webp).ok());
    EXPECT_FALSE(decode(jpeg).ok());
    EXPECT_FALSE(decode(png).ok());
    EXPECT_FALSE(scaled_decode(jpeg_path, 480).ok());
    EXPECT_FALSE(scaled_decode_jpeg(jpeg_path, 480).ok());
    // The row-by-row PNG reader keeps what a truncated file holds: a bounded decode.
    auto png_scaled = scaled_decode(png_path, 480);
    if (png_scaled.ok()) {
        EXPECT_EQ(png_scaled->width, 480u);
    }
    EXPECT_FALSE(scaled_decode(webp_path, 480).ok());
    // Eight at once.
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (!decode(webp).ok()) ++failed;
            if (!scaled_decode(jpeg_path, 480).ok()) ++failed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 16);
    EXPECT_LT(peak_rss_bytes() - before, 128 * kMiB);
    for (const auto& p : {jpeg_path, png_path, webp_path}) std::remove(p.c_str());
}

// A lossless bitstream is decoded whole into the codec's own picture beside
// the frame: 12 bytes (found by fuzzing) claim a canvas that fits the budget
// once, and the two came to about 1 GB.
TEST(HostileHeaders, ALosslessWebPCountsTheCodecsOwnPicture) {
    const std::vector<uint8_t> bitstream = {0x2F, 0xFF, 0xFF, 0xFF, 0x06, 0x9A, 0x66, 0x66, 0x66, 0x08, 0x53, 0x02};
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
    put_le32(b, uint32_t(12 + bitstream.size()));
    for (char c : std::string("WEBPVP8L")) b.push_back(uint8_t(c));
    put_le32(b, uint32_t(bitstream.size()));
    b.insert(b.end(), bitstream.begin(), bitstream.end());
    int w = 0, h = 0;
    ASSERT_TRUE(WebPGetInfo(b.data(), b.size(), &w, &h));
    ASSERT_TRUE(fits_decode_budget(uint64_t(w), uint64_t(h), 4));
    const std::uint64_t before = peak_rss_bytes();
    EXPECT_FALSE(decode(b).ok());
    EXPECT_LT(peak_rss_bytes() - before, 128 * kMiB);
}

void put_be16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A grey progressive JPEG written marker by marker: a DC scan of all-zero
// blocks, then `ac_scans` AC scans that end every block at once.
std::vector<uint8_t> progressive_grey(uint16_t w, uint16_t h, int ac_scans) {
    std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    b.insert(b.end(), 64, 1);
    b.insert(b.end(), {0xFF, 0xC2, 0, 11, 8});
    put_be16(b, h);
    put_be16(b, w);
    b.insert(b.end(), {1, 1, 0x11, 0});
    // One code of one bit in each table: DC difference 0, end of block.
    for (uint8_t table : {0x00, 0x10}) {
        b.insert(b.end(), {0xFF, 0xC4, 0, 20, table, 1});
        b.insert(b.end(), 16, 0);
    }
    b.insert(b.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0});
    const size_t blocks = size_t((w + 7) / 8) * ((h + 7) / 8);
    b.insert(b.end(), (blocks + 7) / 8, 0);
    for (int i = 0; i < ac_scans; ++i) b.insert(b.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0, 0});
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// A progressive file's scans are each a pass over the whole picture: one of
// thousands of empty scans, far more than any encoder writes, is refused by
// every JPEG decoder before it decodes, while ordinary files still decode.
TEST(HostileHeaders, AJpegOfThousandsOfScansIsRefused) {
    std::vector<uint8_t> rgb(64 * 48 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, rgb.data(), 64, 0, 48, TJPF_RGB, &out, &size, TJSAMP_420, 90, TJFLAG_PROGRESSIVE), 0);
    const std::vector<uint8_t> encoded(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool decodes;
    };
    const Case cases[] = {
        {"an encoder's progressive file", encoded, true},
        {"a written one of a few scans", progressive_grey(64, 48, 9), true},
        {"a written one of thousands of scans", progressive_grey(64, 48, 5000), false},
    };
    for (const Case& c : cases) {
        const std::string path = write_temp("scans.jpg", c.bytes);
        auto whole = decode(c.bytes);
        auto scaled = scaled_decode(path, 32);
        auto reduced = scaled_decode_jpeg(path, 32);
        EXPECT_EQ(whole.ok(), c.decodes) << c.name;
        EXPECT_EQ(scaled.ok(), c.decodes) << c.name;
        EXPECT_EQ(reduced.ok(), c.decodes) << c.name;
        if (c.decodes && whole.ok() && scaled.ok()) {
            EXPECT_EQ(whole->width, 64u) << c.name;
            EXPECT_EQ(scaled->width, 32u) << c.name;
        }
        std::remove(path.c_str());
    }
}

// A real picture within the budget still decodes, its memory held only while
// it decodes.
TEST(HostileHeaders, ARealPictureStillDecodes) {
    std::vector<uint8_t> rgb(64 * 48 * 3, 200);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, rgb.data(), 64, 0, 48, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0), 0);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    auto frame = decode(jpeg);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->width, 64u);
    EXPECT_EQ(frame->height, 48u);
    EXPECT_EQ(decode_memory().held(), 0u);
    const std::string path = write_temp("real.jpg", jpeg);
    auto scaled = scaled_decode(path, 32);
    ASSERT_TRUE(scaled.ok());
    EXPECT_EQ(scaled->width, 32u);
    EXPECT_EQ(scaled->height, 24u);
    std::remove(path.c_str());
}

// Arithmetic coding codes a flat block in a small part of a bit: a scanned
// page of a few lines of text, or a flat colour, takes far less than a bit a
// block, and still decodes, whole and scaled.
TEST(HostileHeaders, ArithmeticCodedFlatPicturesDecode) {
    struct Case {
        const char* name;
        unsigned w, h;
        bool colour;
    } cases[] = {{"a scanned page", 2480, 3508, false}, {"a flat colour", 4000, 3000, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const unsigned comps = k.colour ? 3 : 1;
        std::vector<uint8_t> px(std::size_t(k.w) * k.h * comps, 235);
        if (!k.colour)
            for (unsigned y = 300; y < 340; ++y)
                for (unsigned x = 200; x < 2200; x += 3) px[std::size_t(y) * k.w + x] = 20;
        jpeg_compress_struct c{};
        jpeg_error_mgr e{};
        c.err = jpeg_std_error(&e);
        jpeg_create_compress(&c);
        unsigned char* out = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &out, &size);
        c.image_width = k.w;
        c.image_height = k.h;
        c.input_components = int(comps);
        c.in_color_space = k.colour ? JCS_RGB : JCS_GRAYSCALE;
        jpeg_set_defaults(&c);
        c.arith_code = TRUE;
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < k.h) {
            JSAMPROW row = &px[std::size_t(c.next_scanline) * k.w * comps];
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        const std::vector<uint8_t> bytes(out, out + size);
        free(out);
        ASSERT_LT(bytes.size() * 512, std::size_t(k.w) * k.h) << "the picture codes at least a bit a block";
        const std::string path = write_temp("arith.jpg", bytes);
        auto whole = decode(bytes);
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(whole->width, k.w);
        auto scaled = scaled_decode(path, 480);
        ASSERT_TRUE(scaled.ok());
        EXPECT_EQ(scaled->width, 480u);
        EXPECT_TRUE(scaled_decode_jpeg(path, 480).ok());
        std::remove(path.c_str());
    }
}

}  // namespace
}  // namespace vellora::platform
