#include "vellora_core/util/name_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellora::core::util::sort {
namespace {

int sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// The table of examples, with one deliberate mend (named in the README):
// texts whose folded keys agree until one runs out are ordered by which ran
// out first, not by byte length, since byte length alone is not transitive.
// So '中' comes before 'Žx' (the text that runs out first), where deciding by
// byte length would call them equal (3 bytes each) while 'Žx' < 'Žy'.
TEST(NameOrder, ExamplesOfTheNameTable) {
    struct Row { const char* a; const char* b; int want; bool reverse; };
    const Row rows[] = {
        {"photo 2.jpg", "photo 10.jpg", -1, false}, {"photo 10.jpg", "photo 9.png", 1, false},
        {"file02.png", "file2.png", 0, false},      {"file", "file0", 0, false},
        {"file", "file1", -1, false},               {"File2", "file10", -1, false},
        {"a2b", "a10b", 1, false},                  {"2 apples", "10 apples", 1, false},
        {"version 1.10", "version 1.9", -1, false}, {"report.pdf", "report.final.pdf", 1, false},
        {"a.b", "a-b", -1, false},                  {"_x", "Apple", -1, false},
        {"zebra", "éclair", -1, false},             {"Éclair", "éclair", -1, false},
        {"Ä", "É", -1, false},                      {"国", "中", -1, false},
        {"中", "张", 0, false},                     {"中国", "张三", -1, false},
        {"中", "あ", -1, false},                    {"Ž", "中", -1, false},
        {"", "0", 0, false},                        {"", "a", -1, false},
        {".png", "1.png", -1, false},               {"photo 2.jpg", "photo 10.jpg", 1, true},
        {"Photo", "photo", 0, true},                {"img2.png", "img10.png", -1, false},
        {"photo.jpg", "PHOTO.JPG", 0, false},       {"a01.png", "a1.png", 0, false},
        {"abc", "abc.txt", -1, false},              {"x99999999999999999999", "x", 0, false},
        {"x99999999999999999999", "x1", -1, false}, {"x9999999999999999999", "x", 1, false},
        {"中", "Žx", -1, false},  // the mend: '中' runs out first
    };
    for (const auto& r : rows)
        EXPECT_EQ(sign(cmp_names_natural(r.a, r.b, r.reverse)), r.want) << r.a << " vs " << r.b;
    EXPECT_EQ(sign(cmp_chars_folded("ab", "a")), 1);
    EXPECT_EQ(sign(cmp_chars_folded("AB", "ab")), 0);
    EXPECT_EQ(sign(cmp_chars_folded("", "x")), -1);
}

TEST(NameOrder, FoldedKeys) {
    EXPECT_EQ(fold_char(U'国'), 197u);
    EXPECT_EQ(fold_char(U'中'), 216u);
    EXPECT_EQ(fold_char(U'あ'), 223u);
    EXPECT_EQ(fold_char(U'É'), 195u);
    EXPECT_EQ(fold_char(U'é'), 227u);
    EXPECT_EQ(fold_char(U'１'), 175u);
    EXPECT_EQ(fold_char(U'\u3000'), 158u);
    EXPECT_EQ(fold_char(U'A'), 97u);
}

// Irreflexive, asymmetric, transitive, and equivalence transitive, over names
// that mix widths with equal keys (where a byte-length decision breaks).
TEST(NameOrder, StrictWeakOrderOverATable) {
    const std::vector<std::string> names = {"", "0", "a", "A", "ab", "a.b", "a-b", "中", "张", "Ž", "Žx", "Žy",
                                            "ŽŽx", "中中", "国", "あ", "é", "É", "file", "file0", "file1", "file10",
                                            "File2", "x.png", "X1.png", "中x", "Ža", "Žb", "1.png", ".png"};
    auto less = [](const std::string& a, const std::string& b) { return cmp_names_natural(a, b) < 0; };
    auto eq = [](const std::string& a, const std::string& b) { return cmp_names_natural(a, b) == 0; };
    for (const auto& a : names) {
        EXPECT_FALSE(less(a, a));
        for (const auto& b : names) {
            EXPECT_EQ(sign(cmp_names_natural(a, b)), -sign(cmp_names_natural(b, a))) << a << " " << b;
            for (const auto& c : names) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << a << " " << b << " " << c;
                }
                if (eq(a, b) && eq(b, c)) {
                    EXPECT_TRUE(eq(a, c)) << a << " " << b << " " << c;
                }
            }
        }
    }
}

// The sort keys order every pair as the comparison does, ties included:
// widths with equal keys, numbers past 64 bits, dots, empty parts, bad UTF-8.
TEST(NameOrder, SortKeysCompareAsTheNames) {
    const std::vector<std::string> names = {
        "", "0", "a", "A", "ab", "a.b", "a-b", "中", "张", "Ž", "Žx", "Žy", "ŽŽx", "中中", "国", "あ", "é", "É",
        "file", "file0", "file1", "file10", "File2", "file02.png", "file2.png", "x.png", "X1.png", "中x", "Ža", "Žb",
        "1.png", ".png", "photo 2.jpg", "photo 10.jpg", "photo 9.png", "version 1.10", "version 1.9",
        "report.pdf", "report.final.pdf", "_x", "Apple", "zebra", "éclair", "x99999999999999999999", "x",
        "x9999999999999999999", "x1", "a\xff", "a\xff" "b", "a\xc3", "\x80", "a\x01", "abc", "abc.txt", "a.", "a..b"};
    for (const auto& a : names) {
        for (const auto& b : names) {
            const std::string ka = natural_key(a), kb = natural_key(b);
            EXPECT_EQ(sign(ka <=> kb), sign(cmp_names_natural(a, b))) << a << " vs " << b;
        }
    }
}

// ASCII around the letters (the characters just before and after each case,
// the last ASCII byte, controls) beside the first characters past ASCII: the
// keys order them as the comparison does.
TEST(NameOrder, SortKeysOfAsciiEdgesCompareAsTheNames) {
    const std::vector<std::string> names = {"@", "A", "Z", "[", "`", "a", "z", "{", "~", "\x7f", "\x01", "\t", " ",
                                            "Zz", "zZ", "z[", "Z`", "a_", "A_", "_a", "a\x7f", "a\xc2\x80", "\xc2\x80",
                                            "\xc3\x80", "\xc3\xa0", "a1", "A01", "a1b", "a1.B", "A1.b", "z~.TXT"};
    for (const auto& a : names)
        for (const auto& b : names)
            EXPECT_EQ(sign(natural_key(a) <=> natural_key(b)), sign(cmp_names_natural(a, b))) << a << " vs " << b;
}

// Where the heads of two keys differ they order as the keys do; names alike
// in their first characters, long stems and numbers, wide characters.
TEST(NameOrder, KeyHeadsOrderAsTheKeysWhereTheyDiffer) {
    std::vector<std::string> names = {
        "", "0", "a", "A", "ab", "a.b", "a-b", "中", "张", "Ž", "Žx", "ŽŽx", "中中", "あ", "é", "É", "file", "file0",
        "file1", "file10", "File2", "file02.png", "file2.png", "x.png", "X1.png", "中x", "1.png", ".png",
        "photo 2.jpg", "photo 10.jpg", "version 1.10", "version 1.9", "x99999999999999999999", "x9999999999999999999",
        "a\xff", "a\xc3", "\x80", "a\x01", "abc.txt", "a.", "a..b", "abcdefghijklmnop", "abcdefghijklmnoq",
        "abcdefghijklmnop1", "abcdefghijklmno", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf" "a",
        "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80x"};
    for (int i = 0; i < 300; ++i)
        names.push_back((i % 3 ? "file-" : "File ") + std::to_string(i * 7919 % 100003) + (i % 2 ? ".png" : ""));
    int decided = 0;
    for (const auto& a : names) {
        for (const auto& b : names) {
            const std::string ka = natural_key(a), kb = natural_key(b);
            const KeyHead ha = natural_key_head(ka), hb = natural_key_head(kb);
            if (ha == hb) continue;
            ++decided;
            EXPECT_EQ(sign(ha <=> hb), sign(ka <=> kb)) << a << " vs " << b;
        }
    }
    // The heads tell most of these apart.
    EXPECT_GT(decided, static_cast<int>(names.size() * names.size() * 9 / 10));
}

// The head taken straight from a name is the head of its key: digits and
// leading zeros, numbers past 64 bits, case, dots, empty stems and rests,
// names past the head's length, controls and bytes past ASCII anywhere.
TEST(NameOrder, NameHeadsAreTheHeadsOfTheKeys) {
    std::vector<std::string> names = {
        "", ".", "..", ".png", "0", "00", "007", "0.png", "a", "A", "Z", "@", "[", "`", "{", "~", "\x7f", "\x01", " ",
        "file", "File10", "file010.PNG", "file0010.png", "x99999999999999999999", "x18446744073709551615",
        "x18446744073709551616", "a.b.c", "a..b", "a.", "a1.b2", "1a.2", "IMG_20230101_0001.jpg",
        "abcdefghijklmnop", "abcdefghijklmnopqrstuvwxyz0123456789.tar.gz", "ABCDEFGHIJKLMNO1", "abcdefghijklmn.xyz",
        "\xc3\x80", "a\xc3\xa0" "b", "\xe4\xb8\xad.png", "photo \xc5\xbd 2.jpg", "a\xff", "\x80", "x1.\xc3\xa9",
        std::string(300, 'a'), std::string(200, 'B') + "123.png", "x" + std::string(40, '9') + ".png",
        "abcdefgh\xc3\xa9.png", "abcdefghijklmnop\xc3\xa9", "abcdefghijklmnopq\x80", "x9999999999999999999",
        "x" + std::string(21, '0') + "1.png", "x1" + std::string(19, '0') + ".png"};
    for (int i = 0; i < 200; ++i)
        names.push_back((i % 3 ? "file-" : "File ") + std::string(i % 4, '0') + std::to_string(i * 7919 % 100003) +
                        (i % 2 ? ".png" : ""));
    for (const auto& name : names) {
        const KeyHead want = natural_key_head(natural_key(name)), got = natural_name_head(name);
        EXPECT_EQ(got.high, want.high) << name;
        EXPECT_EQ(got.low, want.low) << name;
    }
    // A head said to hold the whole key equals another's only where the keys are equal.
    names.insert(names.end(), {"x0", "x", "X00", "x.", "a.b", "A.B", "file-12.png", "FILE-012.PNG", "abcdefghij1.png",
                               "abcdefghij1.pngx", "abcdefghij.png", "abcdefghijk", "abcdefghijkl", "abcdefghijkl.png",
                               "ABCDEFGHIJKL.PNG", "abcdefghijkl1", "abcdefghijk1"});
    int whole_heads = 0;
    for (const auto& a : names) {
        bool whole = false;
        const KeyHead ha = natural_name_head(a, &whole);
        if (!whole) continue;
        ++whole_heads;
        for (const auto& b : names)
            EXPECT_EQ(ha == natural_name_head(b), natural_key(a) == natural_key(b)) << a << " vs " << b;
    }
    EXPECT_GT(whole_heads, 100);
}

}  // namespace
}  // namespace vellora::core::util::sort
