// The external sorter on its own: runs of one million bytes, the single merge
// pass, the temporary file (never left behind, a clear error when it cannot
// be created or written) and reads that come back short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "keybuild/external_sorter.h"
#include "keybuild/temporary_folder.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace pwk {
namespace {

using Item = std::vector<uint8_t>;

size_t FilesIn(const std::string& folder) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++count;
    }
    return count;
}

// Random items of `size` bytes; many share all but their last byte.
std::vector<Item> RandomItems(size_t count, uint32_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Item> items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Item item(size);
        if (i % 3 == 1) {
            item = items.back();
            item[size - 1] = static_cast<uint8_t>(random());
        } else {
            for (auto& byte : item) byte = static_cast<uint8_t>(random());
        }
        items.push_back(std::move(item));
    }
    return items;
}

class SorterTest : public ::testing::Test {
protected:
    void SetUp() override { os::FaultPlan::Reset(); }
    void TearDown() override { os::FaultPlan::Reset(); }

    void AddAll(ExternalSorter& sorter, FixedItemTraits& traits, const std::vector<Item>& items) {
        for (const Item& item : items) {
            uint8_t* copy = traits.NewItem();
            std::memcpy(copy, item.data(), item.size());
            ASSERT_TRUE(sorter.Add(copy));
        }
    }
    std::vector<Item> Drain(ExternalSorter& sorter, uint32_t size) {
        std::vector<Item> out;
        while (void* next = sorter.Next()) {
            auto* bytes = static_cast<uint8_t*>(next);
            out.emplace_back(bytes, bytes + size);
            delete[] bytes;
        }
        return out;
    }

    test::TempDir folder_;
    test::TemporaryFolder temporary_{folder_.path()};
};

// With item size s, ceil(1,000,000 / s) items still make one run in memory;
// one more sends the first run to the temporary file and makes the last item
// a second run.
TEST_F(SorterTest, RunsCloseAtTheFirstItemPastOneMillionBytes) {
    struct Case {
        uint32_t size;
        size_t count;
        uint32_t runs;
    };
    const Case cases[] = {
        {100, 9999, 0}, {100, 10000, 0}, {100, 10001, 2}, {96, 10417, 0},  {96, 10418, 2},
        {8, 125000, 0}, {8, 125001, 2},  {100, 0, 0},     {100, 20001, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " count " << c.count);
        FixedItemTraits traits(c.size, c.size);
        std::vector<Item> items = RandomItems(c.count, c.size, c.size + static_cast<uint32_t>(c.count));
        {
            ExternalSorter sorter(traits);
            AddAll(sorter, traits, items);
            ASSERT_EQ(sorter.Finish(), kSorterOk);
            EXPECT_EQ(sorter.runsWritten(), c.runs);
            EXPECT_EQ(sorter.HasTemporaryFile(), c.runs != 0);
            std::vector<Item> out = Drain(sorter, c.size);
            std::sort(items.begin(), items.end());
            EXPECT_TRUE(out == items);
            EXPECT_EQ(sorter.status(), kSorterOk);
            EXPECT_EQ(SorterError(sorter), 0);
        }
        EXPECT_EQ(FilesIn(folder_.path()), 0u);
    }
}

// Items compare over their first compare-length bytes only; the rest rides
// along.
TEST_F(SorterTest, ItemsCompareOverTheirCompareLength) {
    FixedItemTraits traits(1, 2);
    const std::vector<Item> items = {{2, 1}, {1, 9}, {3, 0}, {0, 5}};
    ExternalSorter sorter(traits);
    AddAll(sorter, traits, items);
    ASSERT_EQ(sorter.Finish(), kSorterOk);
    const std::vector<Item> out = Drain(sorter, 2);
    EXPECT_EQ(out, (std::vector<Item>{{0, 5}, {1, 9}, {2, 1}, {3, 0}}));
    FixedItemTraits none(0, 1);
    uint8_t a = 1;
    uint8_t b = 2;
    EXPECT_EQ(none.Compare(&a, &b), 0);
    EXPECT_EQ(traits.Compare(&b, &a), 1);
    EXPECT_EQ(traits.Compare(&a, &b), -1);
}

// Many runs come back through one merge of all of them, in byte order, with
// items that differ only in their last byte in the order of that byte.
TEST_F(SorterTest, ManyRunsMergeInOnePass) {
    constexpr uint32_t kSize = 24;
    FixedItemTraits traits(kSize, kSize);
    std::vector<Item> items = RandomItems(41667 * 7 + 5, kSize, 7);
    ExternalSorter sorter(traits);
    AddAll(sorter, traits, items);
    ASSERT_EQ(sorter.Finish(), kSorterOk);
    EXPECT_EQ(sorter.runsWritten(), 8u);
    const std::vector<Item> out = Drain(sorter, kSize);
    std::sort(items.begin(), items.end());
    EXPECT_TRUE(out == items);
    EXPECT_EQ(sorter.Next(), nullptr);
}

// Items that share long leading bytes, first all of them and later fewer (a
// prefix that shrinks between runs, and within the last one), with compare
// lengths shorter and longer than the 8 bytes compared as a number: the
// output is in order of the compared bytes, in memory and through merged
// runs, with every item back whole.
TEST_F(SorterTest, SharedLeadingBytesDecideNothing) {
    struct Case {
        uint32_t size;
        uint32_t compareLength;
        size_t count;
        size_t sharedUntil;  // items before this one share all but their last 3 compared bytes
    };
    const Case cases[] = {
        {24, 24, 30000, 30000}, {24, 24, 90000, 50000}, {24, 24, 90000, 89999},  {24, 20, 90000, 1},
        {24, 11, 90000, 45000}, {24, 9, 50000, 41667},  {12, 5, 200000, 130000}, {24, 24, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " compare " << c.compareLength << " count "
                                        << c.count << " shared until " << c.sharedUntil);
        std::mt19937 random(static_cast<uint32_t>(c.count + c.compareLength));
        std::vector<Item> items;
        for (size_t i = 0; i < c.count; ++i) {
            Item item(c.size, 0x41);
            // Bytes from here on vary; before it they are the common ones.
            const size_t from = i < c.sharedUntil ? c.compareLength - std::min<uint32_t>(3, c.compareLength)
                                                  : random() % c.compareLength;
            for (size_t b = from; b < c.size; ++b) item[b] = static_cast<uint8_t>(random() % 4 + 0x40);
            items.push_back(std::move(item));
        }
        FixedItemTraits traits(c.compareLength, c.size);
        ExternalSorter sorter(traits);
        AddAll(sorter, traits, items);
        ASSERT_EQ(sorter.Finish(), kSorterOk);
        EXPECT_EQ(sorter.HasTemporaryFile(), c.count * c.size > kRunBytes);
        std::vector<Item> out = Drain(sorter, c.size);
        EXPECT_EQ(sorter.status(), kSorterOk);
        ASSERT_EQ(out.size(), items.size());
        auto compared = [&](const Item& a, const Item& b) {
            return std::memcmp(a.data(), b.data(), c.compareLength) < 0;
        };
        EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), compared));
        std::sort(out.begin(), out.end());
        std::sort(items.begin(), items.end());
        EXPECT_TRUE(out == items);
    }
}

// The merge serves items in place from each run's buffer, of sizes that
// divide it, leave part of an item at its end, or exceed it: items that the
// buffer holds only in part are read again whole.
TEST_F(SorterTest, MergedItemsAreServedWholeInPlace) {
    for (uint32_t size : {7u, 24u, 100u, 1000u, 8192u, 9000u}) {
        SCOPED_TRACE(size);
        FixedItemTraits traits(size, size);
        const std::vector<Item> items = RandomItems(kRunBytes / size * 3 + 11, size, size);
        ExternalSorter sorter(traits);
        AddAll(sorter, traits, items);
        ASSERT_EQ(sorter.Finish(), kSorterOk);
        const size_t perRun = (kRunBytes + size - 1) / size;
        EXPECT_EQ(sorter.runsWritten(), (items.size() + perRun - 1) / perRun);
        std::vector<Item> sorted = items;
        std::sort(sorted.begin(), sorted.end());
        size_t n = 0;
        while (const uint8_t* item = sorter.NextInPlace()) {
            ASSERT_LT(n, sorted.size());
            ASSERT_TRUE(std::equal(sorted[n].begin(), sorted[n].end(), item)) << n;
            ++n;
        }
        EXPECT_EQ(n, sorted.size());
        EXPECT_EQ(sorter.NextInPlace(), nullptr);
        EXPECT_EQ(sorter.status(), kSorterOk);
    }
}

// A sorter destroyed with items left, in the heap and in its runs, releases
// them (the sanitizers check) and leaves no temporary file.
TEST_F(SorterTest, DestroyWithItemsLeftRemovesTheFile) {
    constexpr uint32_t kSize = 100;
    FixedItemTraits traits(kSize, kSize);
    const std::vector<Item> items = RandomItems(25000, kSize, 3);
    for (bool finished : {false, true}) {
        {
            ExternalSorter sorter(traits);
            AddAll(sorter, traits, items);
            if (finished) {
                ASSERT_EQ(sorter.Finish(), kSorterOk);
                for (int i = 0; i < 10; ++i) delete[] static_cast<uint8_t*>(sorter.Next());
            }
            EXPECT_TRUE(sorter.HasTemporaryFile());
            // The file has no name that another program could open: on Linux
            // it left the folder when it was made, on Windows it is opened
            // for this handle alone and goes with it.
            EXPECT_LE(FilesIn(folder_.path()), 1u);
        }
        EXPECT_EQ(FilesIn(folder_.path()), 0u);
    }
}

// A temporary folder that is missing or is no folder, and a disk that fills
// up: Finish says the write failed, the error names the cause, nothing comes
// out, and no file is left.
TEST_F(SorterTest, AnUnusableTemporaryFolderIsAClearError) {
    constexpr uint32_t kSize = 100;
    FixedItemTraits traits(kSize, kSize);
    const std::vector<Item> items = RandomItems(10001, kSize, 5);
    const std::string notAFolder = folder_.File("plain");
    FILE* plain = std::fopen(notAFolder.c_str(), "wb");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
    for (const std::string& folder : {folder_.File("missing"), notAFolder}) {
        SCOPED_TRACE(folder);
        test::TemporaryFolder unusable(folder);
        ExternalSorter sorter(traits);
        AddAll(sorter, traits, items);
        EXPECT_EQ(sorter.Finish(), kSorterWriteFailed);
        EXPECT_FALSE(sorter.HasTemporaryFile());
        const int32_t error = SorterError(sorter);
        EXPECT_TRUE(error == static_cast<int32_t>(os::kErrorPathNotFound) ||
                    error == static_cast<int32_t>(os::kErrorFileNotFound) ||
                    error == static_cast<int32_t>(os::kErrorAccessDenied) || error == 267)
            << error;
        EXPECT_EQ(sorter.Next(), nullptr);
    }
    for (uint32_t nth : {1u, 5u, 62u}) {
        SCOPED_TRACE(nth);
        os::FaultPlan::Reset();
        os::FaultPlan::FailWrite(nth, os::kErrorDiskFull, true);
        {
            ExternalSorter sorter(traits);
            AddAll(sorter, traits, items);
            EXPECT_EQ(sorter.Finish(), kSorterWriteFailed);
            EXPECT_EQ(SorterError(sorter), static_cast<int32_t>(os::kErrorDiskFull));
            EXPECT_EQ(sorter.Next(), nullptr);
        }
        EXPECT_EQ(FilesIn(folder_.path()), 1u);  // only "plain"
    }
}

// A run whose bytes end early, or whose length is no whole number of items,
// gives no item made of the bytes it lacks: the reader fails instead.
TEST_F(SorterTest, AShortReadNeverYieldsAnItem) {
    constexpr uint32_t kSize = 100;
    FixedItemTraits traits(kSize, kSize);
    struct Case {
        uint32_t stored;  // bytes in the stream
        uint64_t end;     // the run's end as its length says
        int items;        // items delivered before the failure
        bool fails;
    };
    const Case cases[] = {
        {250, 300, 2, true},     {300, 300, 3, false},   {300, 150, 1, true},
        {1200, 1200, 12, false}, {1150, 1200, 11, true}, {0, 100, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << " of " << c.end);
        SpillStream stream;
        std::vector<uint8_t> bytes(c.stored);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / kSize + 1);
        if (!bytes.empty()) stream.Write(bytes.data(), c.stored);
        RunReader reader(stream, 0, c.end);
        int delivered = 0;
        while (reader.LoadNext(traits)) {
            const auto* item = static_cast<const uint8_t*>(reader.current);
            EXPECT_TRUE(std::all_of(item, item + kSize, [&](uint8_t b) { return b == delivered + 1; }));
            traits.DisposeItem(reader.current);
            ++delivered;
        }
        EXPECT_EQ(delivered, c.items);
        EXPECT_EQ(reader.failed, c.fails);
        EXPECT_EQ(reader.current, nullptr);
    }
}

// Reads of the reader's buffer size or more go straight to the caller; a
// spill stream keeps its first 16 KB in memory and then carries on in the
// file with the same bytes.
TEST_F(SorterTest, StreamsServeTheBytesWritten) {
    for (uint32_t size : {16384u, 16385u, 40000u, 90000u}) {
        SCOPED_TRACE(size);
        SpillStream stream;
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
        // Pieces that straddle the file buffer's end, and one larger than it.
        uint32_t done = 0;
        for (const auto& [piece, until] : {std::pair{1000u, size / 3}, std::pair{5u, size / 3 * 2}}) {
            for (; done + piece <= until; done += piece) stream.Write(bytes.data() + done, piece);
        }
        stream.Write(bytes.data() + done, size - done);
        EXPECT_EQ(stream.HasFile(), size > kSpillMemoryBytes);
        EXPECT_EQ(stream.size(), size);
        for (uint32_t chunk : {1u, 499u, 500u, 7000u}) {
            RunReader reader(stream, 3, size);
            std::vector<uint8_t> back(size - 3);
            uint32_t got = 0;
            while (got < back.size()) {
                const uint32_t n = reader.Read(back.data() + got, std::min<uint32_t>(chunk, size - 3 - got));
                ASSERT_GT(n, 0u);
                got += n;
            }
            EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin() + 3)) << chunk;
        }
    }
}

}  // namespace
}  // namespace pwk
