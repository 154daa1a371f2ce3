// Thousands of random adds, updates, deletes and walks in record and key
// order, both ways, over a table with unique, duplicate, descending,
// case-insensitive and null-excluding keys, checked against an in-memory
// model after every step; then a reopen, the independent checker and the pwk
// tool's check on the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "tables_independent/tables_support.h"

namespace independent_test {
namespace {

using namespace pwk::reference;

constexpr int kSteps = 2500;
// ModelOrder sorts a copy of the whole model for each key counted, so key entries are compared on
// every tenth step and the record count on every step.
constexpr int kKeyCountsEvery = 10;

// ID int32, NAME string 10, CITY cstring 8, SCORE int16; keys
//   0 BY_ID unique             2 BY_CITY unique, descending, null keys excluded
//   1 BY_NAME duplicates,      3 BY_SCORE duplicates, descending
//     case-insensitive
TableLayout ModelLayout() {
    TableLayout layout;
    layout.name = "Model";
    layout.recordLength = 24;
    // The offsets leave no gap: 4 + 10 + 8 + 2 = 24, the record length.
    layout.fields = {{"ID", kTypeInt32, 0, 4},
                     {"NAME", kTypeString, 4, 10},
                     {"CITY", kTypeCString, 14, 8},
                     {"SCORE", kTypeInt16, 22, 2}};
    // A key's position in this list is its number in the driver calls and in the switch of
    // ModelOrder, so a reordering here must be carried into that switch. Each part pairs a field
    // index with whether it descends.
    layout.keys = {{"BY_ID", 0, {{0, false}}},
                   {"BY_NAME", kKeyDuplicates | kKeyNoCase, {{1, false}}},
                   {"BY_CITY", kKeyExcludeNull, {{2, true}}},
                   {"BY_SCORE", kKeyDuplicates, {{3, true}}}};
    return layout;
}

struct Row {
    int32_t id = 0;
    std::string name;
    std::string city;  // empty: left out of BY_CITY
    int16_t score = 0;
};

std::string Lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// rows_ is the model: it changes only after the driver's answer matched the predicted one, and the
// expected walks and counts are derived from it afresh each time. A failed ASSERT in a helper only
// returns to the caller, so the test wraps those calls in ASSERT_NO_FATAL_FAILURE.
class ModelTest : public LoadedDriver {
protected:
    Bytes ImageOf(const Row& row) const {
        Bytes image(layout_.recordLength, 0);
        PutValue(image, layout_.fields[0].offset, row.id);
        PutPadded(image, layout_.fields[1], row.name);
        // The image starts as zeros, so a short city is followed by zero bytes and an empty one
        // leaves its field all zero. The copy checks no length; the longest city drawn, such as
        // c59, takes 3 of the 8 bytes.
        std::copy(row.city.begin(), row.city.end(), image.begin() + layout_.fields[2].offset);
        PutValue(image, layout_.fields[3].offset, row.score);
        return image;
    }
    // The ranges are narrow, which makes duplicates frequent: 261 IDs, 60 cities, nine scores, and
    // eight spellings of five names that differ only in case.
    Row RandomRow() {
        static const char* const names[] = {"ann", "Ann", "ANN", "bob", "Bob", "cy", "dan", "Eve"};
        Row row;
        row.id = std::uniform_int_distribution<int32_t>(-60, 200)(random_);
        row.name = names[std::uniform_int_distribution<int>(0, 7)(random_)];
        // Draws 0 to 2 out of 0 to 9 leave the city empty, so about three rows in ten stay out of
        // BY_CITY.
        if (std::uniform_int_distribution<int>(0, 9)(random_) >= 3)
            row.city = "c" + std::to_string(std::uniform_int_distribution<int>(0, 59)(random_));
        row.score = static_cast<int16_t>(std::uniform_int_distribution<int>(-4, 4)(random_));
        return row;
    }
    // Whether a record other than `except` has the ID or the non-null city.
    bool Collides(const Row& row, uint32_t except) const {
        // Only the unique keys matter: equal names or scores are allowed, and two empty cities do
        // not collide. An update passes its own number, so a row that keeps its ID is not matched
        // with itself; an add passes 0, which assumes that no record has that number.
        for (const auto& [number, other] : rows_) {
            if (number == except) continue;
            if (other.id == row.id || (!row.city.empty() && other.city == row.city)) return true;
        }
        return false;
    }
    uint32_t AnyRecord() {
        auto it = rows_.begin();
        // With an empty model size() - 1 would wrap around; the test turns such a step into an
        // add, so at least one row exists here.
        std::advance(it, std::uniform_int_distribution<size_t>(0, rows_.size() - 1)(random_));
        return it->first;
    }

    // The record numbers in the order of key `key` (-1: record order).
    std::vector<uint32_t> ModelOrder(int key) const {
        // The map yields ascending record numbers and the sort is stable, so rows with equal key
        // values stay in record number order, even under a descending key. Scores 2, 4, 4 in
        // records 1, 3, 7 give 3, 7, 1, and the backward walk must be the exact reverse.
        std::vector<std::pair<uint32_t, Row>> sorted(rows_.begin(), rows_.end());
        auto by = [&](auto less) {
            std::stable_sort(sorted.begin(), sorted.end(),
                             [&](const auto& a, const auto& b) { return less(a.second, b.second); });
        };
        switch (key) {
            case 0:
                by([](const Row& a, const Row& b) { return a.id < b.id; });
                break;
            case 1:
                by([](const Row& a, const Row& b) { return Lower(a.name) < Lower(b.name); });
                break;
            case 2:
                // Rows without a city must go before the sort, since the size of this result is
                // also the expected entry count of the key. Cities compare as text, so descending
                // order puts c9 before c59.
                sorted.erase(std::remove_if(sorted.begin(), sorted.end(),
                                            [](const auto& e) { return e.second.city.empty(); }),
                             sorted.end());
                by([](const Row& a, const Row& b) { return a.city > b.city; });
                break;
            case 3:
                by([](const Row& a, const Row& b) { return a.score > b.score; });
                break;
            default:
                break;
        }
        std::vector<uint32_t> numbers;
        for (const auto& entry : sorted) numbers.push_back(entry.first);
        return numbers;
    }
    std::map<uint32_t, ExpectedRecord> Expected() const {
        std::map<uint32_t, ExpectedRecord> expected;
        // The memo list stays empty, so WalkAndCompare checks only the record image.
        for (const auto& [number, row] : rows_) expected[number] = {ImageOf(row), {}};
        return expected;
    }
    // Setting the order again restarts the walk at the end that the direction needs. The limit of
    // five reads beyond the expected length lets surplus records show up in the comparison while
    // still stopping a walk that never ends.
    void CheckWalk(Declared& table, int key, bool forwards, int step) {
        if (key < 0) {
            ASSERT_EQ(table.Error(OP_ORDER_RECORDS), 0) << "step " << step;
        } else {
            ASSERT_EQ(table.KeyError(OP_ORDER_KEY, key), 0) << "step " << step;
        }
        std::vector<uint32_t> want = ModelOrder(key);
        if (!forwards) std::reverse(want.begin(), want.end());
        ASSERT_EQ(
            WalkAndCompare(table, forwards ? OP_READ_NEXT : OP_READ_PREVIOUS, Expected(), want.size() + 5),
            want)
            << "step " << step << " key " << key << (forwards ? " forwards" : " backwards");
    }
    void CheckCounts(Declared& table, bool keys, int step) {
        ASSERT_EQ(table.Call(OP_COUNT_RECORDS).value, static_cast<intptr_t>(rows_.size())) << "step " << step;
        // With keys false the loop condition fails at once and only the record count is checked.
        for (int key = 0; keys && key < 4; ++key) {
            ASSERT_EQ(table.File().CallKey(OP_COUNT_KEY_ENTRIES, key).value,
                      static_cast<intptr_t>(ModelOrder(key).size()))
                << "step " << step << " key " << key;
        }
    }

    const TableLayout layout_ = ModelLayout();
    // The fixed seed repeats the same sequence of steps, so the step number in a failure message
    // can be reached again with the same build.
    std::mt19937 random_{1222};
    std::map<uint32_t, Row> rows_;
    pwk::test::TempDir dir_;
};

TEST_F(ModelTest, RandomChangesAndWalksThenReopenAndBothChecks) {
    const std::string path = dir_.File("model.pwk");
    const std::string name = path + "\\!MODEL";
    {
        Declared table(Driver(), layout_, name, HOSTFILE_CREATE);
        ASSERT_EQ(table.Error(OP_CREATE), 0);
        ASSERT_EQ(table.Error(OP_OPEN, {kShared}), 0);
        std::uniform_int_distribution<int> choose(0, 99);
        for (int step = 1; step <= kSteps; ++step) {
            // Out of 100 draws, 40 add, 25 update, 15 delete and 20 walk.
            const int what = choose(random_);
            if (rows_.empty() || what < 40) {
                const Row row = RandomRow();
                // The outcome is predicted before the call. A refused change leaves the model
                // alone, so the later counts and walks also show whether the driver left traces of
                // it.
                const bool collides = Collides(row, 0);
                table.Put(ImageOf(row));
                ASSERT_EQ(table.Error(OP_ADD_RECORD), collides ? 40 : 0) << "step " << step;
                // The driver assigns the record number; the model takes it from the current record
                // after the add.
                if (!collides) rows_[table.Current()] = row;
            } else if (what < 65) {
                const uint32_t number = AnyRecord();
                // The update works on the current record, so the chosen one is read first; the
                // delete below does the same.
                ASSERT_EQ(table.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(number)}), 0)
                    << "step " << step;
                Row row = RandomRow();
                // Draws 40 to 49 keep the ID; 50 to 64 take a random one, which may collide.
                if (what < 50) row.id = rows_[number].id;  // often only some keys change
                const bool collides = Collides(row, number);
                table.Put(ImageOf(row));
                ASSERT_EQ(table.Error(OP_UPDATE_RECORD), collides ? 40 : 0) << "step " << step;
                if (!collides) rows_[number] = row;
            } else if (what < 80) {
                const uint32_t number = AnyRecord();
                ASSERT_EQ(table.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(number)}), 0)
                    << "step " << step;
                ASSERT_EQ(table.Error(OP_DELETE_RECORD), 0) << "step " << step;
                rows_.erase(number);
            } else {
                const int key = std::uniform_int_distribution<int>(-1, 3)(random_);
                ASSERT_NO_FATAL_FAILURE(CheckWalk(table, key, what % 2 == 0, step));
            }
            ASSERT_NO_FATAL_FAILURE(CheckCounts(table, step % kKeyCountsEvery == 0, step));
        }
        ASSERT_EQ(table.Error(OP_CLOSE), 0);
    }
    ASSERT_GT(rows_.size(), 20u);  // the walks covered a table of some size
    {
        // A new object without the create flag has to find everything in the file that the first
        // one closed.
        Declared table(Driver(), layout_, name);
        ASSERT_EQ(table.Error(OP_OPEN, {kShared}), 0);
        ASSERT_NO_FATAL_FAILURE(CheckCounts(table, true, kSteps));
        for (int key = -1; key < 4; ++key) {
            ASSERT_NO_FATAL_FAILURE(CheckWalk(table, key, true, kSteps));
            ASSERT_NO_FATAL_FAILURE(CheckWalk(table, key, false, kSteps));
        }
        ASSERT_EQ(table.Error(OP_CLOSE), 0);
    }
    const CheckReport report = CheckTableFile(path);
    EXPECT_TRUE(report.ok()) << report.Text();
    // This has to be an ASSERT, because the next line indexes the first table.
    ASSERT_EQ(report.tables.size(), 1u);
    EXPECT_EQ(report.tables[0].records, rows_.size());

    // The tool reads no owner from the environment for this unenciphered file.
    const pwk::test::ProgramResult check =
        pwk::test::RunProgram(pwk::test::ProgramBesideThis("pwk"), {"check", path}, {"PWK_OWNER"});
    EXPECT_EQ(check.exitCode, 0) << check.output << check.errors;
}

}  // namespace
}  // namespace independent_test
