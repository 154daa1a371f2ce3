// Thousands of random adds, updates and deletes on a table with unique,
// duplicate, descending, case-insensitive and null-excluding keys, checked
// against an in-memory model: the counts after every step, every data record
// and key entry of the file at intervals and after a reopen at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tables_records/record_support.h"

namespace records_test {
namespace {

// 500 divides 3000, so the file is checked six times, the last time right after the final step.
constexpr int kSteps = 3000;
constexpr int kCheckEvery = 500;

// The expected content of the table, by record number. The test changes it only after the driver
// accepted the same change, so a refused operation must leave both sides as they were.
class Model {
public:
    // Whether a record other than `except` has the id, or the non-null city.
    bool Collides(const Person& person, uint32_t except) const {
        // Only id and city are compared, since names and scores may repeat. An update passes its
        // own record number as `except` so that it may keep its values; an add passes 0, which is
        // no record's number.
        for (const auto& [record, other] : records) {
            if (record == except) continue;
            if (other.id == person.id) return true;
            if (!person.city.empty() && other.city == person.city) return true;
        }
        return false;
    }
    intptr_t KeyEntries(int key) const {
        // Every key but BY_CITY has one entry per record; BY_CITY leaves out the records with an
        // empty city.
        if (key != kByCity) return static_cast<intptr_t>(records.size());
        intptr_t n = 0;
        for (const auto& entry : records) n += entry.second.city.empty() ? 0 : 1;
        return n;
    }
    uint32_t AnyRecord(std::mt19937& random) const {
        auto it = records.begin();
        // Needs at least one record, as size() - 1 would wrap on an empty map. The test adds
        // whenever the model is empty.
        std::advance(it, std::uniform_int_distribution<size_t>(0, records.size() - 1)(random));
        return it->first;
    }

    std::map<uint32_t, Person> records;
};

std::string Lower(std::string text) {
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class RecordsModelTest : public RecordsTest {
protected:
    // Draws from small ranges so that collisions are frequent: 301 ids, 80 cities, 7 scores, and 8
    // spellings of 5 names. Three persons in ten get no city, which makes a null key.
    Person RandomPerson() {
        static const char* const names[] = {"ann", "Ann", "ANN", "bob", "Bob", "cy", "dan", "Eve"};
        Person person;
        person.id = std::uniform_int_distribution<int32_t>(-50, 250)(random_);
        person.name = names[std::uniform_int_distribution<int>(0, 7)(random_)];
        if (std::uniform_int_distribution<int>(0, 9)(random_) >= 3) {
            person.city = "c" + std::to_string(std::uniform_int_distribution<int>(0, 79)(random_));
        }
        person.score = static_cast<int16_t>(std::uniform_int_distribution<int>(-3, 3)(random_));
        return person;
    }

    void CheckCounts(Table& table, int step) {
        ASSERT_EQ(table.Count(), static_cast<intptr_t>(model_.records.size())) << "step " << step;
        for (int key = 0; key < kKeyCount; ++key) {
            ASSERT_EQ(table.KeyCount(key), model_.KeyEntries(key)) << "step " << step << " key " << key;
        }
    }

    // Every data record, key entry and count of the closed file.
    void CheckFile(uint32_t number, int step) {
        // The caller must have closed the table and set path_ before this.
        TableDump dump = DumpTable(path_, number);
        ASSERT_EQ(dump.records.size(), model_.records.size()) << "step " << step;
        for (const auto& [record, person] : model_.records) {
            // A record missing from the dump shows up as an empty value here, which differs from
            // any image. With the equal sizes above, this also rules out extra records.
            ASSERT_EQ(dump.records[record], ImageOf(people_, person))
                << "step " << step << " record " << record;
        }
        // BY_ID: every record, in id order.
        std::vector<std::pair<int32_t, uint32_t>> byId;
        for (const auto& [record, person] : model_.records) byId.emplace_back(person.id, record);
        // Ids are unique, so the record number never decides the order.
        std::sort(byId.begin(), byId.end());
        ASSERT_EQ(dump.keys[kById].size(), byId.size()) << "step " << step;
        for (size_t i = 0; i < byId.size(); ++i) ASSERT_EQ(dump.keys[kById][i].second, byId[i].second);
        // BY_SCORE: descending score, then ascending record number.
        std::vector<std::pair<int, uint32_t>> byScore;
        // Negating the score lets an ascending sort give the descending order: score 3 in record 7
        // and score -1 in record 4 become (-3, 7) and (1, 4).
        for (const auto& [record, person] : model_.records) byScore.emplace_back(-person.score, record);
        std::sort(byScore.begin(), byScore.end());
        ASSERT_EQ(dump.keys[kByScore].size(), byScore.size()) << "step " << step;
        for (size_t i = 0; i < byScore.size(); ++i)
            ASSERT_EQ(dump.keys[kByScore][i].second, byScore[i].second);
        // BY_NAME: one value per name regardless of case, each record once.
        std::map<std::string, Bytes> valueOfName;
        std::set<uint32_t> named;
        for (const auto& [bytes, record] : dump.keys[kByName]) {
            ASSERT_TRUE(model_.records.count(record)) << "step " << step;
            // Entries of a duplicates key end with the four-byte record number, which is cut off
            // to leave the value.
            const Bytes value(bytes.begin(), bytes.end() - 4);
            // The first entry of a name sets the expected value, and later ones must match it:
            // "ann" and "ANN" share one.
            auto [it, fresh] = valueOfName.emplace(Lower(model_.records[record].name), value);
            if (!fresh) {
                ASSERT_EQ(it->second, value) << "step " << step;
            }
            named.insert(record);
        }
        ASSERT_EQ(named.size(), model_.records.size()) << "step " << step;
        // The reverse check: two different names must not share a value.
        std::set<Bytes> nameValues;
        for (const auto& entry : valueOfName) nameValues.insert(entry.second);
        ASSERT_EQ(nameValues.size(), valueOfName.size()) << "step " << step;
        // BY_CITY: the records with a city, each value once.
        std::set<uint32_t> withCity;
        for (const auto& [record, person] : model_.records) {
            if (!person.city.empty()) withCity.insert(record);
        }
        std::set<uint32_t> cityEntries;
        std::set<Bytes> cityValues;
        for (const auto& [bytes, record] : dump.keys[kByCity]) {
            cityEntries.insert(record);
            // BY_CITY is unique, so its bytes are compared whole, and as many distinct values as
            // records means no city is stored twice.
            cityValues.insert(bytes);
        }
        ASSERT_EQ(cityEntries, withCity) << "step " << step;
        ASSERT_EQ(cityValues.size(), withCity.size()) << "step " << step;
        // 0xF3 is the subject of the table's own statistics record, whose count covers the data
        // records.
        ASSERT_EQ(dump.statistics[0xF3].first, model_.records.size());
    }

    // The fixed seed makes a failing step come back at the same number on the next run.
    std::mt19937 random_{20261222};
    Model model_;
    std::string path_;
};

TEST_F(RecordsModelTest, RandomAddsUpdatesAndDeletesKeepKeysAndCounts) {
    const std::string name = CreateTable("model.pwk");
    path_ = Path("model.pwk");
    auto table = std::make_unique<Table>(Driver(), name, people_);
    ASSERT_EQ(table->Open(), 0);
    // Taken while the table is open, because CheckFile needs it after the close.
    const uint32_t number = table->TableNumber();
    uint32_t lastNumber = 0;
    std::uniform_int_distribution<int> choose(0, 99);
    for (int step = 1; step <= kSteps; ++step) {
        // Out of 100 draws, 45 add, 30 update, 22 delete and 3 name a missing record. An empty
        // model always adds, since updates and deletes need a record to pick.
        const int what = choose(random_);
        if (model_.records.empty() || what < 45) {
            const Person person = RandomPerson();
            const bool collides = model_.Collides(person, 0);
            ASSERT_EQ(table->Add(person), collides ? 40 : 0) << "step " << step;
            if (!collides) {
                // New numbers must exceed all earlier ones, even after the newest record was
                // deleted.
                ASSERT_GT(table->Current(), lastNumber) << "step " << step;
                lastNumber = table->Current();
                model_.records[lastNumber] = person;
            }
        } else if (what < 75) {
            const uint32_t record = model_.AnyRecord(random_);
            Person person = RandomPerson();
            // Draws 45 to 54, a third of the updates, keep the id.
            if (what < 55) person.id = model_.records[record].id;  // often only some keys change
            const bool collides = model_.Collides(person, record);
            ASSERT_EQ(table->UpdateByNumber(record, person), collides ? 40 : 0) << "step " << step;
            if (!collides) model_.records[record] = person;
        } else if (what < 97) {
            const uint32_t record = model_.AnyRecord(random_);
            // The delete acts on the current record, so an update with the stored values first
            // makes the chosen one current without changing it.
            ASSERT_EQ(table->UpdateByNumber(record, model_.records[record]), 0) << "step " << step;
            ASSERT_EQ(table->Error(OP_DELETE_RECORD), 0) << "step " << step;
            model_.records.erase(record);
        } else {
            // A record number that names no record of the table.
            ASSERT_EQ(table->UpdateByNumber(lastNumber + 1000, RandomPerson()), 33) << "step " << step;
        }
        CheckCounts(*table, step);
        if (step % kCheckEvery == 0) {
            ASSERT_EQ(table->Close(), 0);
            CheckFile(number, step);
            // A new control block goes on with the file, so later steps also depend on what the
            // close left there.
            table = std::make_unique<Table>(Driver(), name, people_);
            ASSERT_EQ(table->Open(), 0);
        }
    }
    // The last step ended with a reopen, so these counts and the reads below come from a freshly
    // opened table.
    CheckCounts(*table, kSteps);
    // Reading by number gives back every record of the model.
    for (const auto& [record, person] : model_.records) {
        const int32_t error = table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)});
        if (error == 80) break;  // reading is not available in this build
        ASSERT_EQ(error, 0) << record;
        EXPECT_EQ(table->Get(), person) << record;
    }
}

}  // namespace
}  // namespace records_test
