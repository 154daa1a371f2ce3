#include "storage/page_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "codec_support.h"
#include "reference/reference_writer.h"
#include "storage/coding.h"

namespace pwk::test {
namespace {

struct Item {
    Bytes key;
    Bytes value;
    int32_t childPage = 0;
};

// One page's entries in memory; frees them.
class PageTest : public ::testing::Test {
protected:
    ~PageTest() override { Clear(); }

    void Clear() {
        FreeEntryTree(root_, empty_.node);
        root_ = empty_.node;
    }
    void Add(const Item& item) {
        TreeEntry* e = MakeEntry(item.key, item.value);
        e->childPage = item.childPage;
        EntryTreeInsert(&root_, e, empty_.node);
    }
    void Add(const std::vector<Item>& items) {
        for (const Item& item : items) Add(item);
    }
    std::vector<uint8_t> Encode(int level) {
        return EncodePage(root_, empty_.node, level, PageSizeEstimate(root_, empty_.node, level));
    }
    std::vector<Item> Items(TreeEntry* root) {
        std::vector<Item> items;
        ForEachEntry(root, empty_.node, [&](const TreeEntry* e) {
            items.push_back({KeyOf(e), ValueOf(e), e->childPage});
        });
        return items;
    }

    EmptyNode empty_;
    TreeEntry* root_ = empty_.node;
};

bool operator==(const Item& a, const Item& b) {
    return a.key == b.key && a.value == b.value && a.childPage == b.childPage;
}

TEST_F(PageTest, WorkedExampleLeafWithTheEmptyKeyAndOneEntry) {
    Add({Item{{}, {}}, Item{{0x41, 0x42}, {0x78, 0x79, 0x7A}}});
    ASSERT_EQ(PageSizeEstimate(root_, empty_.node, 0), 28u);
    std::vector<uint8_t> image = Encode(0);
    FillPageForWrite(image, root_, empty_.node, 0);

    Bytes expected = {0x00, 0x02, 0x00, 0x00, 0x1C, 0x00, 0x1C, 0x00, 0x1C, 0x00, 0x02, 0x00, 0x00, 0xC0,
                      0x00, 0x00, 0x00, 0x00, 0xC0, 0x05, 0x00, 0x02, 0x00, 0x41, 0x42, 0x78, 0x79, 0x7A};
    expected.resize(256, 0xB0);
    EXPECT_EQ(image, expected);

    // The area would compress to 15 bytes, which saves no 256-byte unit.
    uint8_t packed[15 + 10];
    ASSERT_EQ(Compress(image.data() + 13, 15, packed), 15u);
    Bytes compressed = {0x02, 0xC0, 0x00, 0x03, 0x0A, 0xC0, 0x05, 0x00,
                        0x02, 0x00, 0x41, 0x42, 0x78, 0x79, 0x7A};
    EXPECT_EQ(Bytes(packed, packed + 15), compressed);

    DecodedPage page = DecodePage(image.data(), 256, empty_.node);
    EXPECT_EQ(page.level, 0);
    EXPECT_EQ(page.sizeEstimate, 28u);
    EXPECT_EQ(Items(page.entries), Items(root_));
    FreeEntryTree(page.entries, empty_.node);
}

TEST(CompressionTest, GroupsOfLiteralsAndRepeats) {
    Bytes ramp200(200);
    for (size_t i = 0; i < ramp200.size(); ++i) ramp200[i] = static_cast<uint8_t>(i + 1);
    Bytes longLiteral = ramp200;
    longLiteral.insert(longLiteral.end(), 4, 0xEE);
    Bytes longLiteralPacked = {0xC9, 0x01};  // 201 literals: the ramp and the run's first byte
    longLiteralPacked.insert(longLiteralPacked.end(), ramp200.begin(), ramp200.end());
    longLiteralPacked.insert(longLiteralPacked.end(), {0xEE, 0x03, 0x00});

    struct Case {
        const char* name;
        Bytes in;
        Bytes out;  // empty: stored unencoded
    } cases[] = {
        {"seven a and b", {0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x62}, {0x01, 0x61, 0x06, 0x01, 0x62}},
        {"no run", {0x61, 0x62, 0x63}, {}},
        {"run of three stays literal", {0x62, 0x61, 0x61, 0x61, 0x63}, {}},
        {"run of four", {0x62, 0x61, 0x61, 0x61, 0x61, 0x63}, {0x02, 0x62, 0x61, 0x03, 0x01, 0x63}},
        {"run at the end", {0x62, 0x61, 0x61, 0x61, 0x61}, {0x02, 0x62, 0x61, 0x03, 0x00}},
        {"two runs",
         {0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x02, 0x02, 0x02, 0x02},
         {0x01, 0x00, 0x03, 0x02, 0x01, 0x02, 0x04, 0x00}},
        {"long run", Bytes(300, 0x00), {0x01, 0x00, 0xAB, 0x02, 0x00}},
        {"long literal", longLiteral, longLiteralPacked},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        uint32_t n = static_cast<uint32_t>(c.in.size());
        Bytes out(n + 10, 0x5A);
        uint32_t length = Compress(c.in.data(), n, out.data());
        if (c.out.empty()) {
            EXPECT_EQ(length, n) << c.name;
            continue;
        }
        EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.out) << c.name;
        Bytes back(n);
        Decompress(out.data(), length, back.data(), n);
        EXPECT_EQ(back, c.in) << c.name;
    }
}

TEST(CompressionTest, RandomAreasRoundTripAndMatchTheReferenceByteForByte) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        Bytes in(rng() % 20000);
        // Runs of every length between stretches of noise; every other round
        // mostly runs of one to five bytes, which sit on either side of the
        // shortest run that is compressed.
        for (size_t i = 0; i < in.size();) {
            size_t run = round % 2 == 0 ? (rng() % 4 == 0 ? rng() % 600 : 1) : 1 + rng() % 5;
            uint8_t b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
            for (size_t j = 0; j < run && i < in.size(); ++j) in[i++] = b;
        }
        uint32_t n = static_cast<uint32_t>(in.size());
        Bytes out(n + 10);
        uint32_t length = Compress(in.data(), n, out.data());
        ASSERT_LE(length, n + 10);
        const Bytes expected = reference::Compress(in);
        if (expected.empty() || expected.size() > n + 10) {
            ASSERT_EQ(length, n) << round;
            continue;
        }
        ASSERT_EQ(Bytes(out.begin(), out.begin() + length), expected) << round;
        if (length == n) continue;
        Bytes back(n);
        Decompress(out.data(), length, back.data(), n);
        ASSERT_EQ(back, in) << round;
    }
}

TEST_F(PageTest, EqualLengthsAreWrittenOnlyForTheFirstEntry) {
    for (char c = '0'; c <= '9'; ++c) Add({B(std::string("k00") + c), B("vxyz")});
    std::vector<uint8_t> image = Encode(0);
    // First entry: flags, both lengths, 8 bytes; each further entry: flags with
    // 3 shared bytes ("k00") and a 5-byte tail.
    ASSERT_EQ(LoadLE16(&image[6]), 13 + (5 + 8) + 9 * (1 + 5));
    EXPECT_EQ(image[13], 0xC0);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(image[13 + 13 + 6 * (i - 1)], 0x03) << i;
}

TEST_F(PageTest, SharedBytesAreCountedOverAtMost63AndTheShorterEntry) {
    Bytes longKey(100, 'b');
    Bytes longKey2 = longKey;
    longKey.push_back('1');
    longKey2.push_back('2');
    Add({Item{B("a"), B("bc")}, Item{B("ab"), {}}, Item{longKey, {}}, Item{longKey2, {}}});
    std::vector<uint8_t> image = Encode(0);
    uint32_t p = 13;
    EXPECT_EQ(image[p], 0xC0);
    p += 5 + 3;
    // The bytes of "ab" are a prefix of "a" + "bc": it shares all it has (both
    // lengths changed) and its tail is empty.
    EXPECT_EQ(image[p], 0xC2);
    p += 5;
    EXPECT_EQ(image[p], 0xC0);
    p += 5 + 101;
    // The second long key shares 100 bytes, recorded as 63; same lengths.
    EXPECT_EQ(image[p], 0x3F);
    EXPECT_EQ(LoadLE16(&image[6]), p + 1 + (101 - 63));

    DecodedPage page = DecodePage(image.data(), static_cast<uint32_t>(image.size()), empty_.node);
    EXPECT_EQ(Items(page.entries), Items(root_));
    FreeEntryTree(page.entries, empty_.node);
}

TEST_F(PageTest, SevenEntriesDecodeWithTheFourthAtTheRoot) {
    for (char c = '1'; c <= '7'; ++c) Add({B(std::string(1, c)), {}});
    std::vector<uint8_t> image = Encode(0);
    DecodedPage page = DecodePage(image.data(), 256, empty_.node);
    TreeEntry* r = page.entries;
    EXPECT_EQ(KeyOf(r), B("4"));
    EXPECT_EQ(KeyOf(r->left), B("2"));
    EXPECT_EQ(KeyOf(r->left->left), B("1"));
    EXPECT_EQ(KeyOf(r->left->right), B("3"));
    EXPECT_EQ(KeyOf(r->right), B("6"));
    EXPECT_EQ(KeyOf(r->right->left), B("5"));
    EXPECT_EQ(KeyOf(r->right->right), B("7"));
    EXPECT_EQ(CheckTree(r, empty_.node).height, 3u);
    FreeEntryTree(page.entries, empty_.node);
}

// The stored size estimate sizes the buffer of the page's next encoding: one
// below what the entries cost (damaged, or from a writer that counts
// otherwise) is read as that cost, so the page can still take an entry and be
// written; a larger one is kept.
TEST_F(PageTest, StoredSizeEstimateIsNeverBelowTheEntries) {
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        Clear();
        for (int i = 0; i < 12; ++i) Add({B("key" + std::to_string(10 + i)), Bytes(30, 'v'), 100 + i});
        const uint32_t cost = PageSizeEstimate(root_, empty_.node, level);
        std::vector<uint8_t> image = Encode(level);
        FillPageForWrite(image, root_, empty_.node, 3);
        for (uint32_t stored : {13u, cost - 1, cost, cost + 500}) {
            SCOPED_TRACE(stored);
            StoreLE16(&image[8], static_cast<uint16_t>(stored));
            DecodedPage page = DecodePage(image.data(), static_cast<uint32_t>(image.size()), empty_.node);
            EXPECT_EQ(page.sizeEstimate, std::max(stored, cost));
            TreeEntry* added = MakeEntry(B("key99"), Bytes(40, 'w'));
            EntryTreeInsert(&page.entries, added, empty_.node);
            const uint32_t estimate = page.sizeEstimate + EntryCost(added, level);
            EXPECT_EQ(InternalErrorOf([&] { EncodePage(page.entries, empty_.node, level, estimate); }), 0);
            FreeEntryTree(page.entries, empty_.node);
        }
    }
}

TEST_F(PageTest, CompressionIsUsedOnlyWhenItSavesAUnit) {
    // One entry, key "k", value = zeros then a ramp (1, 2, ...) without runs;
    // unencoded 13 + 5 + 251 = 269 bytes either way.
    struct Case {
        size_t zeros;
        uint32_t stored;
        uint32_t block;
    } cases[] = {
        // 7 literals, repeat 99, then 150 literals: 13 + 1 + 7 + 1 + 2 + 150.
        {100, 174, 256},
        // The compressed form (265 bytes) still needs two units.
        {10, 269, 512},
    };
    for (const Case& c : cases) {
        Clear();
        Bytes value(c.zeros, 0);
        for (size_t i = c.zeros; i < 250; ++i) value.push_back(static_cast<uint8_t>(i - c.zeros + 1));
        Add({B("k"), value});
        std::vector<uint8_t> image = Encode(0);
        EXPECT_EQ(LoadLE16(&image[6]), 269) << c.zeros;
        EXPECT_EQ(LoadLE16(&image[4]), c.stored) << c.zeros;
        EXPECT_EQ(image.size(), c.block) << c.zeros;
        EXPECT_TRUE(std::all_of(image.begin() + c.stored, image.end(), [](uint8_t b) { return b == 0xB0; }));
        DecodedPage page = DecodePage(image.data(), c.block, empty_.node);
        EXPECT_EQ(Items(page.entries), Items(root_));
        FreeEntryTree(page.entries, empty_.node);
    }
}

TEST_F(PageTest, UpperLevelChildTableIsFilledAtWriteTime) {
    Add({Item{{}, {}, 7}, Item{B("m"), {}, -3}, Item{B("f"), {}, 0x12345}});
    std::vector<uint8_t> image = Encode(2);
    EXPECT_EQ(image[12], 2);
    EXPECT_EQ(LoadLE32(&image[13]), 0u);  // left zero until written
    FillPageForWrite(image, root_, empty_.node, 41);
    EXPECT_EQ(LoadLE32(&image[0]), 512u + 256u * 41);
    EXPECT_EQ(LoadLE32(&image[13]), 7u);
    EXPECT_EQ(LoadLE32(&image[17]), 0x12345u);
    EXPECT_EQ(static_cast<int32_t>(LoadLE32(&image[21])), -3);
    DecodedPage page = DecodePage(image.data(), 256, empty_.node);
    EXPECT_EQ(page.level, 2);
    EXPECT_EQ(Items(page.entries), Items(root_));
    FreeEntryTree(page.entries, empty_.node);

    // An image that these entries did not produce is refused.
    Add({B("z"), {}, 1});
    EXPECT_EQ(InternalErrorOf([&] { FillPageForWrite(image, root_, empty_.node, 41); }), 2406);
}

TEST_F(PageTest, RandomPagesRoundTripUpToTheLargestBlock) {
    std::mt19937 rng(99);
    int compressed = 0;
    size_t largestBlock = 0;
    for (int round = 0; round < 150; ++round) {
        Clear();
        int level = round % 3 == 0 ? 0 : static_cast<int>(rng() % 4);
        bool compressible = round % 4 == 1;
        // Incompressible pages stay within the largest block through their
        // estimate; compressible ones may be larger before compression.
        uint32_t target = 13 + rng() % (compressible ? 40000 : kMaxBlockLength - 13);
        uint32_t estimate = 13;
        std::set<Bytes> keys;
        if (level == 0 || rng() % 2 == 0) {
            Add({Item{{}, {}, static_cast<int32_t>(rng())}});
            keys.insert(Bytes{});
            estimate += 5 + (level != 0 ? 4 : 0);
        }
        for (;;) {
            Bytes key(rng() % (rng() % 8 == 0 ? 300 : 12));
            // A common prefix makes shared bytes likely.
            for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i < 3 ? 'p' : rng() % 4);
            Bytes value;
            if (level == 0) {
                value.resize(rng() % (rng() % 10 == 0 ? 6000 : 80));
                for (uint8_t& b : value)
                    b = static_cast<uint8_t>(compressible ? (rng() % 16 == 0 ? rng() : 0) : rng());
            }
            uint32_t cost = static_cast<uint32_t>(key.size() + value.size()) + 5 + (level != 0 ? 4 : 0);
            if (key.size() + value.size() >= kMaxEntryLength || estimate + cost > target) break;
            if (!keys.insert(key).second) continue;
            Add({key, value, static_cast<int32_t>(rng())});
            estimate += cost;
        }
        ASSERT_EQ(PageSizeEstimate(root_, empty_.node, level), estimate);
        SCOPED_TRACE(round);
        std::vector<uint8_t> image;
        int32_t error = InternalErrorOf([&] { image = Encode(level); });
        if (error == 1678) {
            // Only a compressible page larger than a block may fail, and only
            // when even its compressed form does not fit.
            EXPECT_TRUE(compressible && estimate > kMaxBlockLength) << round;
            continue;
        }
        ASSERT_EQ(error, 0) << round;
        ASSERT_EQ(image.size() % 256, 0u);
        ASSERT_LE(image.size(), kMaxBlockLength);
        EXPECT_EQ(image.size(), (LoadLE16(&image[4]) + 255u) / 256 * 256);
        if (LoadLE16(&image[4]) < LoadLE16(&image[6])) ++compressed;
        largestBlock = std::max(largestBlock, image.size());
        int32_t pageNumber = static_cast<int32_t>(rng() % 100000);
        FillPageForWrite(image, root_, empty_.node, pageNumber);

        DecodedPage page = DecodePage(image.data(), static_cast<uint32_t>(image.size()), empty_.node);
        EXPECT_EQ(page.level, level);
        EXPECT_EQ(page.sizeEstimate, estimate);
        TreeShape shape = CheckTree(page.entries, empty_.node);
        EXPECT_EQ(shape.size, keys.size());
        // Perfectly balanced: as low as a binary tree of that size can be.
        EXPECT_EQ(shape.height,
                  shape.size == 0 ? 0 : static_cast<uint32_t>(std::floor(std::log2(shape.size))) + 1);
        std::vector<Item> expected = Items(root_);
        if (level == 0) {
            for (Item& item : expected) item.childPage = 0;
        }
        EXPECT_EQ(Items(page.entries), expected) << round;

        // Encoding what was decoded gives the same block.
        std::vector<uint8_t> again = EncodePage(page.entries, empty_.node, level, page.sizeEstimate);
        FillPageForWrite(again, page.entries, empty_.node, pageNumber);
        EXPECT_EQ(again, image) << round;
        FreeEntryTree(page.entries, empty_.node);
    }
    EXPECT_GT(compressed, 10);
    EXPECT_GT(largestBlock, 12000u);
}

TEST_F(PageTest, EncodingRefusesPagesThatDoNotFit) {
    // 1659: the estimate given is below what the entries need.
    Add({Item{{}, {}}, Item{B("ab"), B("xyz")}});
    EXPECT_EQ(InternalErrorOf([&] { EncodePage(root_, empty_.node, 0, 27); }), 1659);
    EXPECT_EQ(InternalErrorOf([&] { EncodePage(root_, empty_.node, 1, 20); }), 1659);

    // The largest block holds exactly 15104 bytes; one more raises 1678.
    std::mt19937 rng(5);
    for (uint32_t extra : {0u, 1u}) {
        Clear();
        Bytes noise(kMaxBlockLength - 13 - 5 - 5 - 1 + extra);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
        Add({Item{{}, {}}, Item{B("k"), noise}});
        std::vector<uint8_t> image;
        EXPECT_EQ(InternalErrorOf([&] { image = Encode(0); }), extra == 0 ? 0 : 1678);
        if (extra == 0) {
            EXPECT_EQ(image.size(), kMaxBlockLength);
        }
    }

    // 1678: two units too long even after compression.
    Clear();
    for (char c : {'a', 'b'}) {
        Bytes noise(7700);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
        Add({B(std::string(1, c)), noise});
    }
    EXPECT_EQ(InternalErrorOf([&] { Encode(0); }), 1678);

    // 2404: compressible to one block, but its unencoded length passes the u16 field.
    Clear();
    for (char c : {'a', 'b', 'c', 'd', 'e'}) Add({B(std::string(1, c)), Bytes(15000, 0)});
    EXPECT_EQ(InternalErrorOf([&] { Encode(0); }), 2404);
}

TEST(PageDecodeTest, DamagedEntryAreasRaiseTheirErrors) {
    struct Case {
        const char* name;
        Bytes area;
        uint32_t count;
        int32_t error;
    } cases[] = {
        {"first entry without total length", {0x40, 0x00, 0x00}, 1, 2400},
        {"first entry without key length", {0x80, 0x00, 0x00}, 1, 2400},
        {"first entry sharing bytes", {0xC1, 0x01, 0x00, 0x00, 0x00}, 1, 2400},
        {"flags past the end", {0xC0, 0x00, 0x00, 0x00, 0x00}, 2, 2402},
        {"length past the end", {0xC0, 0x05}, 1, 2402},
        {"tail past the end", {0xC0, 0x05, 0x00, 0x02, 0x00, 0x41}, 1, 2402},
        {"shares more than the previous holds",
         {0xC0, 0x01, 0x00, 0x01, 0x00, 0x41, 0x82, 0x03, 0x00, 0x42},
         2,
         2402},
        {"shares more than it holds",
         {0xC0, 0x03, 0x00, 0x01, 0x00, 0x41, 0x42, 0x43, 0x82, 0x01, 0x00},
         2,
         2402},
        {"key longer than the entry", {0xC0, 0x01, 0x00, 0x02, 0x00, 0x41}, 1, 2403},
        {"second entry's key longer", {0xC0, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00}, 2, 2403},
    };
    for (const Case& c : cases) {
        EmptyNode empty;
        uint32_t consumed = 0;
        EXPECT_EQ(InternalErrorOf([&] {
                      TreeEntry* root = DecodeEntries(c.area.data(), static_cast<uint32_t>(c.area.size()),
                                                      c.count, empty.node, &consumed);
                      FreeEntryTree(root, empty.node);
                  }),
                  c.error)
            << c.name;
    }
    // An entry that claims 15094 bytes and has them is refused by NewEntry.
    Bytes huge = {0xC0, 0xF6, 0x3A, 0x00, 0x00};
    huge.resize(huge.size() + 15094, 0x41);
    EmptyNode empty;
    uint32_t consumed = 0;
    EXPECT_EQ(InternalErrorOf([&] {
                  DecodeEntries(huge.data(), static_cast<uint32_t>(huge.size()), 1, empty.node, &consumed);
              }),
              824);
}

TEST(PageDecodeTest, DamagedCompressedAreasRaiseTheirErrors) {
    struct Case {
        const char* name;
        Bytes in;
        uint32_t n;
        int32_t error;
    } cases[] = {
        {"literal count beyond the bytes wanted", {0x05, 1, 2, 3, 4, 5}, 4, 522},
        {"repeat count beyond the bytes wanted", {0x01, 0x61, 0x05}, 4, 530},
        {"ends before the bytes wanted", {0x01, 0x61, 0x01}, 4, 2401},
        {"ends inside a count", {0x01, 0x61, 0x81}, 4, 2401},
        {"empty input", {}, 4, 2401},
        {"literals past the input", {0x04, 0x61}, 4, 2401},
        {"count of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 4, 2401},
        {"repeat before any byte", {0x00, 0x03, 0x01, 0x61}, 4, 2401},
        {"count above 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 4, 522},
    };
    for (const Case& c : cases) {
        Bytes out(c.n);
        EXPECT_EQ(InternalErrorOf(
                      [&] { Decompress(c.in.data(), static_cast<uint32_t>(c.in.size()), out.data(), c.n); }),
                  c.error)
            << c.name;
    }
    // Bytes after the last group are left alone.
    Bytes trailing = {0x01, 0x61, 0x03, 0x00, 0x99};
    Bytes out(4);
    Decompress(trailing.data(), static_cast<uint32_t>(trailing.size()), out.data(), 4);
    EXPECT_EQ(out, Bytes(4, 0x61));
}

TEST(PageDecodeTest, DamagedBlocksRaiseTheirErrors) {
    // The worked example's block: stored = unencoded = 28, two leaf entries.
    Bytes good = {0x00, 0x02, 0x00, 0x00, 0x1C, 0x00, 0x1C, 0x00, 0x1C, 0x00, 0x02, 0x00, 0x00, 0xC0,
                  0x00, 0x00, 0x00, 0x00, 0xC0, 0x05, 0x00, 0x02, 0x00, 0x41, 0x42, 0x78, 0x79, 0x7A};
    good.resize(256, 0xB0);
    ASSERT_EQ(DecodeError(good, 256), 0);
    struct Case {
        const char* name;
        size_t offset;
        Bytes bytes;
        uint32_t blockLength;
        int32_t error;
    } cases[] = {
        {"block of another class", 0, {}, 512, 1477},
        {"stored length of two units", 4, {0x2C, 0x01}, 256, 1477},
        {"stored length 0", 4, {0x00, 0x00}, 256, 1477},
        {"block shorter than a header", 0, {}, 12, 1477},
        {"unencoded length short of the entries", 6, {0x1B, 0x00}, 256, 2402},
        {"entries end before the unencoded length", 4, {0x1D, 0x00, 0x1D, 0x00}, 256, 1602},
        {"child table swallows the first entry", 12, {0x01}, 256, 2400},
        {"child table longer than the stored length", 10, {0x0A, 0x00, 0x01}, 256, 2405},
        {"unencoded length below the header", 6, {0x05, 0x00}, 256, 2405},
        {"compressed area with a literal count too large", 4, {0x14, 0x00}, 256, 522},
    };
    for (const Case& c : cases) {
        Bytes image = good;
        std::copy(c.bytes.begin(), c.bytes.end(), image.begin() + static_cast<ptrdiff_t>(c.offset));
        image.resize(std::max<size_t>(image.size(), c.blockLength), 0xB0);
        EXPECT_EQ(DecodeError(image, c.blockLength), c.error) << c.name;
    }
}

TEST(PageDecodeTest, MutatedBlocksFailCleanlyOrDecode) {
    // Valid pages of both kinds, then random byte damage: every outcome is a
    // decoded page or a numbered internal error (the sanitizer build catches
    // any read out of bounds or leak).
    std::mt19937 rng(3);
    std::vector<Bytes> pages;
    for (int level : {0, 1}) {
        EmptyNode empty;
        TreeEntry* root = empty.node;
        for (int i = 0; i < 60; ++i) {
            Bytes key = {static_cast<uint8_t>('a' + i / 10), static_cast<uint8_t>('0' + i % 10)};
            Bytes value(level == 0 ? 20 + i : 0, static_cast<uint8_t>(i % 3));
            TreeEntry* e = MakeEntry(key, value);
            e->childPage = i;
            EntryTreeInsert(&root, e, empty.node);
        }
        Bytes image = EncodePage(root, empty.node, level, PageSizeEstimate(root, empty.node, level));
        FillPageForWrite(image, root, empty.node, 3);
        pages.push_back(image);
        FreeEntryTree(root, empty.node);
    }
    ASSERT_LT(LoadLE16(&pages[0][4]), LoadLE16(&pages[0][6]));  // the leaf is compressed
    int decoded = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes image = pages[round % pages.size()];
        int damage = 1 + static_cast<int>(rng() % 4);
        for (int d = 0; d < damage; ++d) {
            // Mostly the header and the first bytes of the area.
            size_t at = rng() % 2 == 0 ? rng() % 40 : rng() % image.size();
            image[at] = static_cast<uint8_t>(rng());
        }
        int32_t error = DecodeError(image, static_cast<uint32_t>(image.size()));
        // The checks the decoder documents, and the entry length limit.
        static const std::set<int32_t> kDecodeChecks = {522,  530,  824,  1477, 1602,
                                                        2400, 2401, 2402, 2403, 2405};
        EXPECT_TRUE(error == 0 || kDecodeChecks.count(error) == 1) << "round " << round << ": " << error;
        if (error == 0) ++decoded;
    }
    RecordProperty("decoded", decoded);
}

}  // namespace
}  // namespace pwk::test
