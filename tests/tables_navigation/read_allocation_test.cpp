// Sequential reads allocate nothing per record: a scan of a million records
// makes a million reads. Counted through the global operator new, which the
// driver loaded by name shares with the program on Linux (on Windows the
// driver has its own, and the count sees only the program's side).
#include <gtest/gtest.h>

#include <string>

#include "boundary/driver_fixture.h"
#include "support/allocation_counter.h"
#include "support/temp_dir.h"
#include "tables_navigation/items.h"

namespace {

using namespace navigation_test;

class ReadAllocation : public LoadedDriver {
protected:
    pwk::test::TempDir dir_;
    ItemType item_;
};

TEST_F(ReadAllocation, SequentialReadsAllocateNothingPerRecord) {
    const std::string name = dir_.File("alloc.pwk") + "\\!ITEMS";
    ASSERT_EQ(CreateItems(Driver(), item_, name), 0);
    Items items(Driver(), item_, name);
    ASSERT_EQ(items.Error(OP_OPEN, {kShared}), 0);
    constexpr int kRecords = 300;
    for (int n = 0; n < kRecords; ++n) items.Add(1000 + (n * 37) % kRecords, static_cast<int16_t>(n % 7));

    const struct {
        const char* order;
        int key;  // -1: record order
        int32_t operation;
    } cases[] = {
        {"record order, forwards", -1, OP_READ_NEXT},
        {"record order, backwards", -1, OP_READ_PREVIOUS},
        {"unique key, forwards", kById, OP_READ_NEXT},
        {"unique key, backwards", kById, OP_READ_PREVIOUS},
        {"duplicate key, forwards", kByGroup, OP_READ_NEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        auto position = [&] {
            return c.key < 0 ? items.Error(OP_ORDER_RECORDS) : items.KeyError(OP_ORDER_KEY, c.key);
        };
        // A first pass brings the pages in (a page read from the disk is
        // decoded into new entries); the second reads them from the cache.
        ASSERT_EQ(position(), 0);
        EXPECT_EQ(items.Walk(c.operation, kRecords + 1).size(), static_cast<size_t>(kRecords));
        ASSERT_EQ(position(), 0);
        // The first reads set the position up; the rest reuse what it holds.
        for (int n = 0; n < 3; ++n) ASSERT_EQ(items.Error(c.operation), 0);
        const size_t before = pwk::test::Allocations();
        int read = 3;
        while (items.Error(c.operation) == 0) ++read;
        EXPECT_EQ(pwk::test::Allocations() - before, 0u);
        EXPECT_EQ(read, kRecords);
    }
    EXPECT_EQ(items.Error(OP_CLOSE), 0);
}

}  // namespace
