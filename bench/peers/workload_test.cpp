// The generated keys and the forms of the workloads that bench_peers runs:
// the unique key must arrive scattered (a load in a few ascending sweeps
// flatters a B-tree), and the visits of updates and deletes must meet every
// record at most once.
#include "peers/workload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {
namespace {

// Whether f(0..n-1) is a permutation of 1..n; the longest run of rising
// values and the number of rises are returned.
template <typename Function>
bool IsPermutation(uint32_t n, Function f, uint32_t* longestRise, uint64_t* rises) {
    std::vector<bool> seen(n + 1, false);
    uint32_t run = 1;
    *longestRise = n > 0 ? 1 : 0;
    *rises = 0;
    int32_t previous = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t value = f(i);
        if (value < 1 || static_cast<uint32_t>(value) > n || seen[value]) return false;
        seen[value] = true;
        if (i > 0 && value > previous) {
            ++*rises;
            *longestRise = std::max(*longestRise, ++run);
        } else {
            run = 1;
        }
        previous = value;
    }
    return true;
}

TEST(GeneratedKeys, UniqueKeysAndVisitsArePermutationsWithoutAscendingSweeps) {
    // Sizes at and around powers of two and of four (where the permutation's
    // range changes), the smoke and the full run's sizes.
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 15u, 16u, 17u, 1000u, 4096u, 4097u, 20000u, 1000000u}) {
        SCOPED_TRACE(n);
        for (bool visits : {false, true}) {
            uint32_t longest = 0;
            uint64_t rises = 0;
            const auto key = [&](uint32_t i) { return visits ? VisitedId(i, n) : PersonId(i, n); };
            ASSERT_TRUE(IsPermutation(n, key, &longest, &rises));
            if (n < 1000) continue;
            // A random order rises about half the time, and its longest rising
            // run is short (about 10 in a million); the old order (3i + 1
            // modulo n) rose in three sweeps of n / 3.
            EXPECT_NEAR(static_cast<double>(rises) / n, 0.5, 0.02);
            EXPECT_LT(longest, 16u);
        }
    }
}

TEST(GeneratedKeys, LoadOrderAndVisitOrderDiffer) {
    // The visits are another permutation than the load: updates that followed
    // the load's order would meet the pages in the order they were written.
    constexpr uint32_t kRecords = 20000;
    uint32_t same = 0;
    for (uint32_t i = 0; i < kRecords; ++i) same += PersonId(i, kRecords) == VisitedId(i, kRecords) ? 1 : 0;
    EXPECT_LT(same, 10u);
}

TEST(WorkloadForms, EachSecondFormRunsItsCommonFormAnotherWay) {
    for (Workload workload : kAllWorkloads) {
        SCOPED_TRACE(WorkloadName(workload));
        Workload named;
        ASSERT_TRUE(WorkloadFromName(WorkloadName(workload), &named));
        EXPECT_EQ(named, workload);
        const Workload common = CommonForm(workload);
        EXPECT_EQ(CommonForm(common), common);
        EXPECT_LE(int{InOneTransaction(workload)} + int{OpensDenyWrite(workload)} +
                      int{AppendsThenBuilds(workload)},
                  1);
        // A workload is its own common form exactly when it is no second form.
        EXPECT_EQ(common == workload, !InOneTransaction(workload) && !OpensDenyWrite(workload) &&
                                          !AppendsThenBuilds(workload) && !HoldsTableInStore(workload));
        EXPECT_EQ(NeedsLoadedTable(workload), NeedsLoadedTable(common));
        EXPECT_EQ(ChangesTable(workload), ChangesTable(common));
        // Only reading work opens deny-write or chooses its store; only writing
        // work commits in one transaction.
        if (OpensDenyWrite(workload) || HoldsTableInStore(workload)) {
            EXPECT_TRUE(NeedsLoadedTable(workload));
            EXPECT_FALSE(ChangesTable(workload));
        }
    }
}

TEST(WorkloadForms, WhatEachKindOfWorkNeedsAndChanges) {
    struct Case {
        Workload workload;
        bool needsLoadedTable;
        bool changesTable;
    };
    for (const Case& c :
         {Case{Workload::AddCommitEach, false, false}, Case{Workload::BulkAddTransaction, false, false},
          Case{Workload::AppendBuild, false, false}, Case{Workload::BuildKey, true, true},
          Case{Workload::Import, false, false}, Case{Workload::ReadRandomDenyWrite, true, false},
          Case{Workload::ReadRandomStore, true, false}, Case{Workload::ReadRandomStoreDenyWrite, true, false},
          Case{Workload::ScanRecordOrder, true, false}, Case{Workload::UpdateName, true, true},
          Case{Workload::UpdateNameTransaction, true, true}, Case{Workload::DeleteRandom, true, true},
          Case{Workload::DeleteRandomTransaction, true, true}}) {
        SCOPED_TRACE(WorkloadName(c.workload));
        EXPECT_EQ(NeedsLoadedTable(c.workload), c.needsLoadedTable);
        EXPECT_EQ(ChangesTable(c.workload), c.changesTable);
    }
    Workload workload;
    for (const char* name :
         {"", "read-random-", "Read-Random", "read-random-dw2", "bulk-add-txn ", "read-random-dw-store"}) {
        EXPECT_FALSE(WorkloadFromName(name, &workload)) << '"' << name << '"';
    }
}

// The import workload's CSV holds the bulk load's records in its order, each
// field in the column its header names, without padding and with the balance
// exact (it is a whole number of hundredths).
TEST(PeopleCsv, HoldsTheBulkLoadsRecords) {
    constexpr uint32_t kRecords = 500;
    char pattern[] = "/tmp/people-csv-XXXXXX";
    const int descriptor = mkstemp(pattern);
    ASSERT_GE(descriptor, 0);
    const std::string path = pattern;
    ASSERT_TRUE(WritePeopleCsv(path, kRecords));
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "ID,NAME,CITY,SCORE,BALANCE,DAY,NOTE");
    uint32_t rows = 0;
    for (; std::getline(in, line); ++rows) {
        ASSERT_LT(rows, kRecords);
        const Person person = MakePerson(PersonId(rows, kRecords), kRecords);
        std::vector<std::string> values;
        std::stringstream fields(line);
        for (std::string value; std::getline(fields, value, ',');) values.push_back(value);
        ASSERT_EQ(values.size(), 7u) << line;
        EXPECT_EQ(values[0], std::to_string(person.id));
        EXPECT_EQ(values[1], Trimmed(person.name, sizeof person.name));
        EXPECT_EQ(values[2], Trimmed(person.city, sizeof person.city));
        EXPECT_EQ(values[3], std::to_string(person.score));
        EXPECT_EQ(std::strtod(values[4].c_str(), nullptr), person.balance) << values[4];
        EXPECT_EQ(values[5], std::to_string(person.day));
        EXPECT_EQ(values[6], Trimmed(person.note, sizeof person.note));
    }
    EXPECT_EQ(rows, kRecords);
    close(descriptor);
    std::remove(path.c_str());
}

TEST(WorkloadForms, DenyWriteKeepsTheAccessAndLetsOthersOnlyRead) {
    struct Case {
        uint32_t access;
        uint32_t denyWrite;
    };
    for (const Case& c : {Case{0x42, 0x22}, Case{0x40, 0x20}, Case{0x12, 0x22}, Case{0x00, 0x20},
                          Case{0x32, 0x22}, Case{0x142, 0x122}}) {
        EXPECT_EQ(DenyWriteAccess(c.access), c.denyWrite) << std::hex << c.access;
    }
}

// The store forms keep the access of the default rows except where they are
// deny-write, and ask for a store larger than the file, whole MiB, never
// less than the driver's default.
TEST(WorkloadForms, StoreFormsHoldTheTable) {
    EXPECT_FALSE(OpensDenyWrite(Workload::ReadRandomStore));
    EXPECT_TRUE(OpensDenyWrite(Workload::ReadRandomStoreDenyWrite));
    EXPECT_FALSE(HoldsTableInStore(Workload::ReadRandom));
    EXPECT_FALSE(HoldsTableInStore(Workload::ReadRandomDenyWrite));
    struct Case {
        uint64_t fileBytes;
        uint32_t mebibytes;
    };
    for (const Case& c : {Case{0, 16}, Case{1 << 20, 16}, Case{4 << 20, 16}, Case{(4 << 20) + 1, 17},
                          Case{93925888, 359}, Case{uint64_t{1} << 30, 4096}}) {
        EXPECT_EQ(StoreHoldingTable(c.fileBytes), c.mebibytes) << c.fileBytes;
    }
}

}  // namespace
}  // namespace bench
