// The store of decoded pages: its budget counted in the memory the pages
// really hold, least recently retained pages evicted first, the file's and the
// process's budgets, and what a fetch takes back out of it.
#include <cstdio>
#include <vector>

#include "engine_support.h"
#include "support/temp_dir.h"

namespace engine_test {
namespace {

using pwk::CachedPage;
using pwk::RetainedPage;
using pwk::RetainedPages;

Bytes Key(int i) {
    char key[16];
    snprintf(key, sizeof key, "k%06d", i);
    return B(key);
}

// The memory the entries of a tree hold at the least: each entry's record and
// its bytes, at the 8-byte alignment that every entry keeps.
size_t EntryBytesAtLeast(const pwk::TreeEntry* entry, const pwk::TreeEntry* empty) {
    if (entry == empty) return 0;
    return pwk::EntryFootprint(entry->totalLength) + EntryBytesAtLeast(entry->left, empty) +
           EntryBytesAtLeast(entry->right, empty);
}

// The page numbers of the recency list, oldest first; checks the links both
// ways and that the list and the counts agree with the map.
std::vector<int32_t> RecencyOrder(const pwk::PwkFile& file) {
    const RetainedPages& retained = file.cache.retained;
    std::vector<int32_t> order;
    size_t bytes = 0;
    const RetainedPage* previous = nullptr;
    for (const RetainedPage* page = retained.oldest; page != nullptr; page = page->newer) {
        EXPECT_EQ(page->older, previous);
        EXPECT_EQ(retained.pages.count(page->pageNumber), 1u);
        EXPECT_GE(page->bytes, EntryBytesAtLeast(page->entries, file.emptyNode));
        order.push_back(page->pageNumber);
        bytes += page->bytes;
        previous = page;
    }
    EXPECT_EQ(retained.newest, previous);
    EXPECT_EQ(order.size(), retained.pages.size());
    EXPECT_EQ(bytes, retained.bytes);
    return order;
}

class PageStoreTest : public ::testing::Test {
protected:
    void TearDown() override { pwk::SetProcessStoreBudget(pwk::kDefaultProcessStoreBudget); }

    // A committed file of `count` entries with values of `valueLength` bytes;
    // its leaves in key order.
    std::vector<int32_t> Committed(const std::string& file, int count, size_t valueLength) {
        auto writer = OpenFile(file);
        writer->EnterWriteMode();
        for (int i = 0; i < count; ++i) Put(*writer, Key(i), Bytes(valueLength, 7));
        EXPECT_EQ(writer->EndOperation(), 0u);
        EXPECT_EQ(writer->SyncHeader(), 0u);
        Model contents;
        TreeShape shape = CheckTree(*writer, &contents);
        writer->EndOperation();
        writer->Close();
        EXPECT_EQ(contents.size(), size_t(count));
        return shape.leaves;
    }

    // A reader inside an operation, its store valid for the file on disk.
    std::unique_ptr<pwk::PwkFile> Reader(const std::string& file) {
        auto reader = OpenFile(file);
        EXPECT_EQ(reader->SyncHeader(), 0u);
        EXPECT_TRUE(reader->cache.retained.valid);
        return reader;
    }

    // Fetches the pages (fewer than the trim leaves alone, so that it retires
    // none of them itself) and retires them in the given order.
    static void RetireInOrder(pwk::PwkFile& file, const std::vector<int32_t>& pages) {
        ASSERT_LT(pages.size() + file.cache.cleanCount, size_t{pwk::kTrimFloor});
        std::vector<CachedPage*> fetched;
        for (int32_t number : pages) fetched.push_back(pwk::FetchPage(file, number));
        for (CachedPage* page : fetched) pwk::Retire(page);
    }

    pwk::test::TempDir dir;
    std::string name = dir.File("store.pwk");
};

TEST_F(PageStoreTest, BudgetCountsTheMemoryThatTheDecodedEntriesHold) {
    // Small entries, so that what each costs beside its bytes matters.
    Committed(name, 40000, 8);
    auto reader = Reader(name);
    constexpr size_t kBudget = size_t{1} << 20;
    pwk::SetStoreBudget(*reader, kBudget);
    EXPECT_EQ(ReadAll(*reader).size(), 40000u);

    const RetainedPages& retained = reader->cache.retained;
    ASSERT_GT(retained.pages.size(), 10u) << "the walk left pages in the store";
    size_t held = 0;
    for (const auto& [number, page] : retained.pages)
        held += EntryBytesAtLeast(page.entries, reader->emptyNode);
    RecencyOrder(*reader);
    EXPECT_LE(retained.bytes, kBudget);
    EXPECT_LE(held, kBudget) << "the entries held exceed the budget";
    // What the store counts beyond the entries' records and bytes is the
    // allocator's share and its own records: a few per cent.
    EXPECT_GT(held, kBudget / 10 * 9) << "the budget is not used for pages: " << retained.bytes
                                      << " counted, " << retained.pages.size() << " pages";
    EXPECT_EQ(pwk::ProcessStoreBytes(), retained.bytes);
    reader->EndOperation();
}

// Pages that a commit wrote home are retained with entries allocated one by
// one; the store bounds what they hold from their size estimates.
TEST_F(PageStoreTest, PagesACommitWroteHomeAreCountedByABound) {
    Committed(name, 3000, 20);
    auto writer = Reader(name);
    writer->EnterWriteMode();
    ASSERT_EQ(writer->SyncHeader(), 0u);
    for (int i = 0; i < 3000; i += 3) Put(*writer, Key(i), Bytes(30, 9));
    ASSERT_EQ(writer->EndOperation(), 0u);
    const RetainedPages& retained = writer->cache.retained;
    ASSERT_GT(retained.pages.size(), 10u) << "the commit left its pages retained";
    size_t separate = 0;
    size_t held = 0;
    for (const auto& [number, page] : retained.pages) {
        if (page.pristineBlock == nullptr) ++separate;
        held += EntryBytesAtLeast(page.entries, writer->emptyNode);
    }
    EXPECT_GT(separate, 10u);
    RecencyOrder(*writer);  // no page counted below what its entries hold
    EXPECT_LT(retained.bytes, held / 2 * 3) << "counted far beyond what they hold";
    EXPECT_EQ(pwk::ProcessStoreBytes(), retained.bytes);
}

TEST_F(PageStoreTest, EvictsTheLeastRecentlyRetainedAndAFetchTakesAPageBack) {
    const std::vector<int32_t> leaves = Committed(name, 1500, 60);
    ASSERT_GE(leaves.size(), 12u);
    auto reader = Reader(name);
    // The order of retirement, not the order of the pages.
    const std::vector<int32_t> order = {leaves[5], leaves[0], leaves[9],  leaves[2], leaves[11], leaves[7],
                                        leaves[1], leaves[3], leaves[10], leaves[4], leaves[8],  leaves[6]};
    RetireInOrder(*reader, order);
    EXPECT_EQ(RecencyOrder(*reader), order);

    // A fetch takes its page out of the store; retired again it is the newest.
    CachedPage* taken = pwk::FetchPage(*reader, leaves[9]);
    EXPECT_EQ(reader->cache.retained.pages.count(leaves[9]), 0u);
    ASSERT_NE(taken->entries, nullptr);
    pwk::Retire(taken);
    std::vector<int32_t> expected = order;
    expected.erase(expected.begin() + 2);
    expected.push_back(leaves[9]);
    EXPECT_EQ(RecencyOrder(*reader), expected);

    // A smaller budget gives up the oldest at once, keeping the rest in order.
    const RetainedPages& retained = reader->cache.retained;
    size_t newestFive = 0;
    for (size_t i = expected.size() - 5; i < expected.size(); ++i)
        newestFive += retained.pages.at(expected[i]).bytes;
    pwk::SetStoreBudget(*reader, newestFive);
    EXPECT_EQ(RecencyOrder(*reader), std::vector<int32_t>(expected.end() - 5, expected.end()));
    EXPECT_LE(retained.bytes, newestFive);

    // Retiring beyond the budget evicts from the old end as well.
    RetireInOrder(*reader, {leaves[0]});
    EXPECT_EQ(RecencyOrder(*reader).back(), leaves[0]);
    EXPECT_EQ(RecencyOrder(*reader).front(), expected[expected.size() - 4]);
    EXPECT_LE(retained.bytes, newestFive);

    // Nothing is retained under a budget of 0, and what is read is read again.
    pwk::SetStoreBudget(*reader, 0);
    EXPECT_TRUE(RecencyOrder(*reader).empty());
    RetireInOrder(*reader, {leaves[1], leaves[2]});
    EXPECT_TRUE(retained.pages.empty());
    EXPECT_EQ(pwk::ProcessStoreBytes(), 0u);
    reader->EndOperation();
}

// A page larger than the whole budget is not kept, and pushes out nothing.
TEST_F(PageStoreTest, APageLargerThanTheBudgetLeavesTheStoreAsItWas) {
    const std::vector<int32_t> leaves = Committed(name, 1500, 60);
    auto reader = Reader(name);
    const int32_t root = reader->header.rootPage;
    RetireInOrder(*reader, {root});
    const size_t rootBytes = reader->cache.retained.bytes;
    ASSERT_GT(rootBytes, 0u);
    RetireInOrder(*reader, {leaves[0]});
    const size_t leafBytes = reader->cache.retained.bytes - rootBytes;
    ASSERT_GT(leafBytes, rootBytes) << "the root is the smaller page";
    // Both taken back, then retired again under a budget between their sizes.
    CachedPage* rootPage = pwk::FetchPage(*reader, root);
    CachedPage* leafPage = pwk::FetchPage(*reader, leaves[0]);
    EXPECT_TRUE(reader->cache.retained.pages.empty());
    pwk::SetStoreBudget(*reader, leafBytes - 1);
    pwk::Retire(rootPage);
    pwk::Retire(leafPage);
    EXPECT_EQ(RecencyOrder(*reader), std::vector<int32_t>{root});
    reader->EndOperation();
}

TEST_F(PageStoreTest, ProcessBudgetMakesTheFileThatGoesBeyondItGiveUpItsOwnPages) {
    const std::vector<int32_t> leaves = Committed(name, 1500, 60);
    const std::string second = dir.File("second.pwk");
    const std::vector<int32_t> secondLeaves = Committed(second, 1500, 60);
    ASSERT_GE(leaves.size(), 8u);
    ASSERT_GE(secondLeaves.size(), 8u);
    auto first = Reader(name);
    auto other = Reader(second);

    RetireInOrder(*first, {leaves.begin(), leaves.begin() + 8});
    const size_t firstBytes = first->cache.retained.bytes;
    // Room for the first file's pages and about three more.
    pwk::SetProcessStoreBudget(firstBytes + 3 * (firstBytes / 8) + 64);
    RetireInOrder(*other, {secondLeaves.begin(), secondLeaves.begin() + 8});
    EXPECT_EQ(first->cache.retained.bytes, firstBytes) << "the first file keeps its pages";
    const std::vector<int32_t> kept = RecencyOrder(*other);
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), 8u);
    EXPECT_EQ(kept, std::vector<int32_t>(secondLeaves.begin() + 8 - static_cast<long>(kept.size()),
                                         secondLeaves.begin() + 8))
        << "the newest stay";
    EXPECT_LE(pwk::ProcessStoreBytes(), pwk::ProcessStoreBudget());
    EXPECT_EQ(pwk::ProcessStoreBytes(), first->cache.retained.bytes + other->cache.retained.bytes);

    // Closing a file gives its share back.
    first->EndOperation();
    first->Close();
    EXPECT_EQ(pwk::ProcessStoreBytes(), other->cache.retained.bytes);
    other->EndOperation();
}

}  // namespace
}  // namespace engine_test
