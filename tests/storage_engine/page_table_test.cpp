// The page table: finding cached pages by number while the table grows with
// the cache and shrinks after it, through renumbering, destruction in any
// order, temporary and extreme page numbers; and a file joined to a
// transaction that keeps more than a thousand changed pages until one commit.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "engine_support.h"
#include "support/temp_dir.h"

namespace engine_test {
namespace {

using pwk::CachedPage;

class PageTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        file = OpenFile(name);
        file->EnterWriteMode();
    }
    void TearDown() override {
        if (file) pwk::Rollback(*file);
    }

    // A new dirty page given the number, as a commit or a move gives a block.
    CachedPage* PageNumbered(int32_t number) {
        CachedPage* page = pwk::NewPage(*file, 0);
        pwk::Renumber(page, number);
        return page;
    }

    // Walks every chain: each page is chained once, the count is the number of
    // cached pages, and the chains stay short. Returns the longest chain.
    size_t CheckTable() {
        const pwk::PageTable& table = file->cache.table;
        const size_t chains = table.chains.size();
        EXPECT_GE(chains, pwk::kMinimumPageChains);
        EXPECT_EQ(chains & (chains - 1), 0u) << "a power of two";
        EXPECT_EQ(size_t{1} << (32 - table.indexShift), chains);
        size_t pages = 0;
        size_t longest = 0;
        for (CachedPage* head : table.chains) {
            size_t length = 0;
            for (CachedPage* page = head; page != nullptr; page = page->tableNext) ++length;
            pages += length;
            longest = std::max(longest, length);
        }
        EXPECT_EQ(pages, table.pageCount);
        EXPECT_EQ(pages, size_t{file->cache.cleanCount} + file->dirtyCount);
        // Sized to the cache: no more pages than chains, and, past the
        // smallest table, no fewer than a quarter of them.
        EXPECT_LE(pages, chains);
        if (chains > pwk::kMinimumPageChains) {
            EXPECT_GE(pages, chains / 4);
        }
        return longest;
    }

    pwk::test::TempDir dir;
    std::string name = dir.File("table.pwk");
    std::unique_ptr<pwk::PwkFile> file;
};

TEST_F(PageTableTest, GrowsWithManyTemporaryPagesAndShrinksAsTheyGo) {
    constexpr int kPages = 100000;
    std::vector<CachedPage*> pages;
    for (int i = 0; i < kPages; ++i) pages.push_back(pwk::NewPage(*file, 0));
    EXPECT_EQ(file->lastTemporaryPage, -kPages);
    EXPECT_GE(file->cache.table.chains.size(), size_t{kPages});
    EXPECT_LE(CheckTable(), 8u) << "a chain holds about one page";
    for (int i = 0; i < kPages; i += 7) {
        ASSERT_EQ(pwk::FindCachedPage(*file, -1 - i), pages[i]);
        ASSERT_EQ(pwk::FetchPage(*file, -1 - i), pages[i]) << "a cached temporary page is fetched";
    }
    EXPECT_EQ(pwk::FindCachedPage(*file, -kPages - 1), nullptr);
    EXPECT_EQ(InternalErrorOf([&] { pwk::FetchPage(*file, -kPages - 1); }), 2413);

    // Destroyed in random order, every page left is still found.
    std::shuffle(pages.begin(), pages.end(), std::mt19937(11));
    for (int i = 0; i < kPages - 50; ++i) {
        const int32_t number = pages[i]->pageNumber;
        pwk::Destroy(pages[i]);
        if (i % 997 == 0) {
            ASSERT_EQ(pwk::FindCachedPage(*file, number), nullptr);
            CheckTable();
        }
    }
    EXPECT_EQ(file->cache.table.chains.size(), pwk::kMinimumPageChains);
    CheckTable();
    for (int i = kPages - 50; i < kPages; ++i)
        EXPECT_EQ(pwk::FindCachedPage(*file, pages[i]->pageNumber), pages[i]);
    pwk::DiscardAll(*file);
    EXPECT_EQ(file->cache.table.pageCount, 0u);
    EXPECT_EQ(file->cache.table.chains.size(), pwk::kMinimumPageChains);
}

TEST_F(PageTableTest, DoublesWhenPagesOutnumberChainsAndHalvesBelowAQuarter) {
    std::vector<CachedPage*> pages;
    auto resizeTo = [&](size_t count) {
        while (pages.size() < count) pages.push_back(pwk::NewPage(*file, 0));
        while (pages.size() > count) {
            pwk::Destroy(pages.back());
            pages.pop_back();
        }
        return file->cache.table.chains.size();
    };
    ASSERT_EQ(file->cache.table.pageCount, 0u);
    // {pages, chains}: on the way up the table doubles at one page more than
    // chains; on the way down it halves at one page less than a quarter, so
    // that neither a page more nor a page less near a size resizes it again.
    const std::pair<size_t, size_t> steps[] = {
        {128, 128}, {129, 256}, {256, 256}, {257, 512}, {513, 1024}, {256, 1024},
        {255, 512}, {128, 512}, {127, 256}, {64, 256},  {63, 128},   {0, 128},
    };
    for (auto [count, chains] : steps) {
        EXPECT_EQ(resizeTo(count), chains) << count << " pages";
        CheckTable();
    }
}

TEST_F(PageTableTest, FindsEveryNumberOfTheSignedRange) {
    // Numbers that once shared a chain (equal modulo 100 as unsigned values),
    // the ends of the range, and runs that a multiplicative hash must spread.
    std::vector<int32_t> numbers = {
        0, 100, 200, 1, -1, -101, INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1, -2147483600, 96};
    for (int32_t i = 0; i < 3000; ++i) {
        numbers.push_back(1000 + i * 128);   // a stride of the table's size
        numbers.push_back(-5000 - i * 100);  // and of the old chain count
        numbers.push_back(1 << (i % 31));
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::map<int32_t, CachedPage*> pages;
    for (int32_t number : numbers) pages[number] = PageNumbered(number);
    EXPECT_LE(CheckTable(), 8u);
    for (auto [number, page] : pages) {
        ASSERT_EQ(pwk::FindCachedPage(*file, number), page) << number;
        ASSERT_EQ(pwk::FetchPage(*file, number), page) << number;
    }
    for (int32_t absent : {3, -2, 301, INT32_MIN + 2, 99})
        EXPECT_EQ(pwk::FindCachedPage(*file, absent), nullptr);
}

TEST_F(PageTableTest, RenumberMovesAPageAndTheLastChainedOfTwoIsFound) {
    CachedPage* freed = PageNumbered(40);
    CachedPage* moved = PageNumbered(77);
    CachedPage* other = PageNumbered(41);
    // A page moved into the block of a freed page shares its number until the
    // freed page is destroyed.
    pwk::Renumber(moved, 40);
    EXPECT_EQ(pwk::FindCachedPage(*file, 77), nullptr);
    EXPECT_EQ(pwk::FindCachedPage(*file, 40), moved);
    CheckTable();

    // The pair keeps its order while the table grows past it and shrinks back.
    std::vector<CachedPage*> filler;
    for (int i = 0; i < 5000; ++i) filler.push_back(pwk::NewPage(*file, 0));
    EXPECT_GT(file->cache.table.chains.size(), size_t{4096});
    EXPECT_EQ(pwk::FindCachedPage(*file, 40), moved);
    for (CachedPage* page : filler) pwk::Destroy(page);
    EXPECT_EQ(file->cache.table.chains.size(), pwk::kMinimumPageChains);
    EXPECT_EQ(pwk::FindCachedPage(*file, 40), moved);
    CheckTable();

    // Destroying goes by identity: the freed page leaves, the moved one stays.
    pwk::Destroy(freed);
    EXPECT_EQ(pwk::FindCachedPage(*file, 40), moved);
    pwk::Renumber(moved, -3);
    EXPECT_EQ(pwk::FindCachedPage(*file, 40), nullptr);
    EXPECT_EQ(pwk::FindCachedPage(*file, -3), moved);
    EXPECT_EQ(pwk::FindCachedPage(*file, 41), other);
    EXPECT_EQ(CheckTable(), 1u);
}

// A file joined to a transaction defers every commit, so its changed pages
// stay cached, more than a thousand of them, until the one commit writes them:
// new pages with temporary numbers, changed pages with blocks, and pages moved
// into the blocks of pages that emptied.
TEST_F(PageTableTest, AJoinedFileKeepsItsChangedPagesUntilItsCommit) {
    Model model;
    auto numbered = [](int i) {
        char key[16];
        snprintf(key, sizeof key, "n%06d", i);
        return B(key);
    };
    for (int i = 0; i < 40000; ++i) {
        model[numbered(i)] = Bytes(60, static_cast<uint8_t>(i));
        Put(*file, numbered(i), model[numbered(i)]);
    }
    ASSERT_EQ(file->EndOperation(), 0u);

    file->joined = true;
    std::mt19937 random(5);
    for (int i = 0; i < 30000; ++i) {
        file->EnterWriteMode();
        if (i < 8000) {
            // A run of keys goes: its pages empty and are freed.
            model.erase(numbered(10000 + i));
            Erase(*file, numbered(10000 + i));
        } else if (i % 2 == 0) {
            const Bytes key = numbered(std::uniform_int_distribution<int>(0, 39999)(random));
            if (model.count(key) == 0) continue;
            model[key] = RandomValue(random, 90);
            Put(*file, key, model[key]);
        } else {
            const Bytes key = RandomKey(random, 16);
            model[key] = RandomValue(random, 100);
            Put(*file, key, model[key]);
        }
        ASSERT_EQ(file->EndOperation(), 0u);
    }
    EXPECT_GT(file->dirtyCount, 1000u);
    EXPECT_GE(file->cache.table.chains.size(), size_t{file->dirtyCount});
    CheckTable();
    Model contents;
    CheckTree(*file, &contents);
    EXPECT_EQ(contents, model);

    file->joined = false;
    ASSERT_EQ(file->EndOperation(), 0u);
    EXPECT_EQ(file->dirtyCount, 0u);
    CheckTable();
    file->Close();
    file = OpenFile(name);
    contents.clear();
    TreeShape shape = CheckTree(*file, &contents);
    EXPECT_EQ(contents, model);
    CheckRegions(*file, shape);
}

}  // namespace
}  // namespace engine_test
