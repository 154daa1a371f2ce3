// Random adds, updates and deletes on the test table, with walks in record
// order and in the order of every key, both ways, and reads from positions,
// checked against an in-memory model of the table; the same again after the
// table was closed and opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "support/temp_dir.h"
#include "tables_navigation/items.h"

namespace {

using namespace navigation_test;

constexpr int kRecordOrder = -1;  // "key" of record order
constexpr int kKeys[] = {kRecordOrder, kById, kByGroup, kByIdDown, kByName};
// Names differing only in case are equal in the case-insensitive key; the
// empty name is blank and has no entry in it.
const char* const kNames[] = {"alpha", "Alpha", "ALPHA", "beta", "Beta", "delta", "gamma", ""};

struct ModelRecord {
    uint32_t number;
    int32_t id;
    int16_t group;
    std::string name;
};

// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
// "Alpha" and "ALPHA" both give "alpha".
std::string Folded(const std::string& name) {
    std::string folded = name;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// The order of two records' values in a key; record order compares nothing.
int CompareValues(int key, const ModelRecord& a, const ModelRecord& b) {
    // Gives a negative, zero or positive value. The descending key swaps the tests, so IDs 7 and 3
    // compare as -1 there and as 1 in the ascending key.
    switch (key) {
        case kById:
            return a.id < b.id ? -1 : a.id > b.id;
        case kByGroup:
            return a.group < b.group ? -1 : a.group > b.group;
        case kByIdDown:
            return a.id > b.id ? -1 : a.id < b.id;
        case kByName:
            return Folded(a.name).compare(Folded(b.name));
        default:
            return 0;
    }
}

bool HasEntry(int key, const ModelRecord& r) { return key != kByName || !r.name.empty(); }

class NavigationModel : public LoadedDriver {
protected:
    void SetUp() override {
        LoadedDriver::SetUp();
        name_ = dir_.File("model.pwk") + "\\!MODEL";
        ASSERT_EQ(CreateItems(Driver(), item_, name_), 0);
        Reopen();
    }
    // Closes the current block before a new one takes its place. On the first call, from SetUp,
    // there is none to close.
    void Reopen() {
        if (items_ != nullptr) {
            ASSERT_EQ(items_->Error(OP_CLOSE), 0);
        }
        items_ = std::make_unique<Items>(Driver(), item_, name_);
        ASSERT_EQ(items_->Error(OP_OPEN, {kShared}), 0);
    }

    // The records in the order of a key (record number within equal values).
    std::vector<ModelRecord> Ordered(int key) const {
        std::vector<ModelRecord> rows;
        // The map yields ascending record numbers and the stable sort keeps that order among equal
        // values, which is the tie order of duplicate keys. In record order every comparison is 0,
        // so the rows stay as they come.
        for (const auto& [number, r] : model_) {
            if (HasEntry(key, r)) rows.push_back(r);
        }
        std::stable_sort(rows.begin(), rows.end(), [key](const ModelRecord& a, const ModelRecord& b) {
            return CompareValues(key, a, b) < 0;
        });
        return rows;
    }
    static std::vector<int32_t> Ids(const std::vector<ModelRecord>& rows, size_t from = 0) {
        std::vector<int32_t> ids;
        for (size_t i = from; i < rows.size(); ++i) ids.push_back(rows[i].id);
        return ids;
    }
    // Also resets the position, so the next read starts at either end of the order, depending on
    // its direction.
    void Order(int key) {
        if (key == kRecordOrder) {
            ASSERT_EQ(items_->Error(OP_ORDER_RECORDS), 0);
        } else {
            ASSERT_EQ(items_->KeyError(OP_ORDER_KEY, key), 0);
        }
    }

    void CheckWalks() {
        for (int key : kKeys) {
            SCOPED_TRACE(key);
            const std::vector<int32_t> forwards = Ids(Ordered(key));
            Order(key);
            // One read more than the model has rows: with 8 rows the ninth must fail with 33. A
            // limit of 8 would end the walk before a surplus record could show.
            ASSERT_EQ(items_->Walk(OP_READ_NEXT, forwards.size() + 1), forwards);
            EXPECT_EQ(items_->Value(OP_TEST_END), 1);
            Order(key);
            std::vector<int32_t> backwards(forwards.rbegin(), forwards.rend());
            ASSERT_EQ(items_->Walk(OP_READ_PREVIOUS, forwards.size() + 1), backwards);
        }
    }

    // From a random record: 46 reads it and continues after it; 45 with its
    // values reads the first record of equal value forwards and the last one
    // backwards.
    void CheckPositioned(std::mt19937& random) {
        if (model_.empty()) return;
        for (int key : {kById, kByGroup, kByIdDown, kByName}) {
            SCOPED_TRACE(key);
            const std::vector<ModelRecord> rows = Ordered(key);
            // The name key has no rows when every name in the model is blank, and the modulo below
            // needs at least one.
            if (rows.empty()) continue;
            const size_t at = random() % rows.size();
            const ModelRecord& r = rows[at];
            ASSERT_EQ(items_->KeyError(OP_ORDER_KEY_AT_RECORD, key, {static_cast<intptr_t>(r.number)}), 0);
            EXPECT_EQ(items_->Walk(OP_READ_NEXT, rows.size() + 1), Ids(rows, at));

            // Widens from the chosen row to all rows of equal value. With groups 1, 2, 2, 2, 3 and
            // at = 2, first becomes 1 and last becomes 3.
            size_t first = at;
            while (first > 0 && CompareValues(key, rows[first - 1], r) == 0) --first;
            size_t last = at;
            while (last + 1 < rows.size() && CompareValues(key, rows[last + 1], r) == 0) ++last;
            // An empty name goes in as "", not null, so Set fills the field with blanks instead of
            // making up "N<id>".
            items_->Set(r.id, r.group, r.name.c_str());
            ASSERT_EQ(items_->KeyError(OP_LOCATE_THEN_KEY, key), 0);
            EXPECT_EQ(items_->Read(OP_READ_NEXT), rows[first].id);
            // The read above replaced the buffer with rows[first], so r's values are set again for
            // the second locate.
            items_->Set(r.id, r.group, r.name.c_str());
            ASSERT_EQ(items_->KeyError(OP_LOCATE_THEN_KEY, key), 0);
            EXPECT_EQ(items_->Read(OP_READ_PREVIOUS), rows[last].id);
        }
    }

    // Draws from -500 to 500 until the ID is free, because both ID keys are unique. The loop ends
    // as long as the model holds fewer than 1001 records; the test makes at most 300. The cast
    // comes before the subtraction so that it is done in signed numbers.
    int32_t UnusedId(std::mt19937& random) const {
        for (;;) {
            const int32_t id = static_cast<int32_t>(random() % 1001) - 500;
            bool used = false;
            for (const auto& [number, r] : model_) used = used || r.id == id;
            if (!used) return id;
        }
    }
    // The model must not be empty. The reference stays valid until that record is erased.
    ModelRecord& AnyRecord(std::mt19937& random) {
        auto it = model_.begin();
        std::advance(it, static_cast<long>(random() % model_.size()));
        return it->second;
    }
    void RandomStep(std::mt19937& random) {
        const uint32_t choice = random() % 100;
        const int16_t group = static_cast<int16_t>(static_cast<int>(random() % 5) - 2);
        const char* name = kNames[random() % std::size(kNames)];
        // Below five records it always adds, so AnyRecord has something to choose from. Otherwise
        // about half the steps add, a quarter update and a quarter delete.
        if (model_.size() < 5 || choice < 50) {
            const int32_t id = UnusedId(random);
            const uint32_t number = items_->Add(id, group, name);
            model_[number] = {number, id, group, name};
            return;
        }
        ModelRecord& r = AnyRecord(random);
        // Makes the record current, which the update or delete below acts on.
        ASSERT_EQ(items_->Read(OP_READ_BY_NUMBER, {static_cast<intptr_t>(r.number)}), r.id);
        if (choice < 75) {
            // Half of the updates keep the ID, so the ID keys stay the same while group and name
            // may change.
            const int32_t id = random() % 2 == 0 ? r.id : UnusedId(random);
            items_->Set(id, group, name);
            ASSERT_EQ(items_->Error(OP_UPDATE_RECORD), 0);
            r = {r.number, id, group, name};
        } else {
            ASSERT_EQ(items_->Error(OP_DELETE_RECORD), 0);
            model_.erase(r.number);
        }
    }

    pwk::test::TempDir dir_;
    // Items keeps a reference to this, so it is declared before items_ and destroyed after it.
    ItemType item_;
    std::string name_;
    std::unique_ptr<Items> items_;
    std::map<uint32_t, ModelRecord> model_;
};

TEST_F(NavigationModel, WalksAgreeWithTheModel) {
    // The fixed seed and plain modulo repeat the same steps on each run. CheckPositioned draws
    // from the same generator, so a change to its draws alters the steps after it.
    std::mt19937 random(20261222);
    for (int step = 1; step <= 300; ++step) {
        // An ASSERT in a helper returns only from that helper; this wrapper makes its failure end
        // the test.
        ASSERT_NO_FATAL_FAILURE(RandomStep(random)) << "step " << step;
        if (step % 25 == 0) {
            SCOPED_TRACE(step);
            ASSERT_NO_FATAL_FAILURE(CheckWalks());
            ASSERT_NO_FATAL_FAILURE(CheckPositioned(random));
        }
    }
    Reopen();
    CheckWalks();
    CheckPositioned(random);
}

}  // namespace
