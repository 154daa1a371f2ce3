// A file written by the independent table writer, read back by a program
// through the driver: every record with its memo and BLOB, in record order
// and in the order of every key, both ways, and by number and key value.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tables_independent/tables_support.h"

namespace independent_test {
namespace {

using namespace pwk::reference;

constexpr uint32_t kOrdersTable = 3;
constexpr uint32_t kPartsTable = 7;
constexpr int kOrders = 40;

// Typed values of an order, from which both the image and the expected key
// orders come.
struct Order {
    uint32_t number;
    int32_t id;
    int16_t qty;
    uint16_t code;
    uint32_t stamp;
    double price;
    float rate;
    std::string name;
};

// First words of the names in the default collation's order: upper case
// before lower case of a letter, accented letters after their base letter.
const std::vector<std::string> kWords = {"Apple",
                                         "apple",
                                         "bee",
                                         "Eel",
                                         "eclair",
                                         "\xE9"
                                         "clair",
                                         "fig",
                                         "Zed"};

// Letters run on from the seed and wrap after z, so three letters from seed 25 are z, a, b;
// neighbouring orders start at different letters.
Bytes Letters(size_t n, size_t seed) {
    Bytes text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<uint8_t>('a' + (i + seed) % 26));
    return text;
}
// The step of 31 is odd, so the bytes pass through all 256 values before repeating; a BLOB that
// long holds zeros, spaces and high bytes. Seed 1 starts 7, 38, 69.
Bytes Binary(size_t n, size_t seed) {
    Bytes bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>((i * 31 + seed * 7) & 0xFF));
    return bytes;
}

// Derives both the file and the expectations from the same typed values. SetUp builds two tables,
// keeps each expected record under its number and writes both tables into one temporary file,
// which the tests open through the driver or hand to the checker.
class WrittenTables : public LoadedDriver {
protected:
    void SetUp() override {
        LoadedDriver::SetUp();
        const TableLayout orders = OrdersLayout();
        const double prices[] = {-2.5, -1.0, 0.0, 1.0, 2.5, 1e6, -1e-3, 3.25};
        const float rates[] = {-1.5f, 0.5f, 2.0f, -0.25f, 7.0f};
        for (int i = 0; i < kOrders; ++i) {
            Order o;
            // Orders take 10, 13, up to 127 and parts 11, 14, up to 38, so the tables' numbers
            // interleave without meeting. The gaps keep a record's number distinct from its
            // position.
            o.number = 10 + 3 * static_cast<uint32_t>(i);
            // 101 is prime, so up to 101 orders get different IDs, as the unique key needs. They
            // lie between -50 and 50 and do not follow record order: -50, -13, 24, -40 come first.
            o.id = (i * 37) % 101 - 50;
            o.qty = static_cast<int16_t>(i % 7 - 3);
            // Five codes repeat over the orders, eight times each, so CODE alone is not unique;
            // the stamp differs in every order and makes the pair unique.
            o.code = static_cast<uint16_t>(i % 5 * 1000 + 3);
            o.stamp = static_cast<uint32_t>(i) * 123457u;
            o.price = prices[i % 8];
            o.rate = rates[i % 5];
            // Eight words with the suffixes 0 to 4 give 40 different names, as the unique key on
            // NAME requires; order 9 is apple1.
            o.name = kWords[static_cast<size_t>(i) % kWords.size()] + std::to_string(i / 8);
            orders_.push_back(o);

            TableRecord record;
            record.number = o.number;
            record.image.assign(orders.recordLength, 0);
            PutValue(record.image, orders.fields[kId].offset, o.id);
            PutValue(record.image, orders.fields[kQty].offset, o.qty);
            PutValue(record.image, orders.fields[kCode].offset, o.code);
            PutValue(record.image, orders.fields[kStamp].offset, o.stamp);
            PutValue(record.image, orders.fields[kPrice].offset, o.price);
            PutValue(record.image, orders.fields[kRate].offset, o.rate);
            PutPadded(record.image, orders.fields[kName], o.name);
            // Notes cycle through 3 lengths and BLOBs through 4, so every pairing occurs within 12
            // orders, both empty included. Order 11 has a note of 16 letters and a BLOB of 268
            // bytes.
            const size_t noteLength[] = {0, 300, 5 + static_cast<size_t>(i)};
            const size_t blobLength[] = {0, 600, 256, 257 + static_cast<size_t>(i)};
            Bytes note = Letters(noteLength[i % 3], static_cast<size_t>(i));
            // The writer gets the note at its true length, so this copy must be made before the
            // resize below. The expectation needs the padded form because Declared::Memo returns
            // the whole buffer; a BLOB keeps its own length.
            record.memos = {note, Binary(blobLength[i % 4], static_cast<size_t>(i))};
            note.resize(orders.memos[0].size, ' ');
            expectedOrders_[o.number] = {record.image, {note, record.memos[1]}};
            ordersContent_.records.push_back(std::move(record));
        }
        ordersContent_.layout = orders;
        ordersContent_.number = kOrdersTable;
        ordersContent_.collation = CurrentCollation();

        const TableLayout parts = PartsLayout();
        for (size_t j = 0; j < partLabels_.size(); ++j) {
            TableRecord record;
            record.number = 11 + 3 * static_cast<uint32_t>(j);
            record.image.assign(parts.recordLength, 0);
            // IDs rise with the record number, from 0 to 27 in steps of 3, so the descending ID
            // key is exactly the reverse of record order.
            PutValue(record.image, parts.fields[0].offset, static_cast<int32_t>(j * 3));
            PutPadded(record.image, parts.fields[1], partLabels_[j]);
            expectedParts_[record.number] = {record.image, {}};
            partsContent_.records.push_back(std::move(record));
        }
        partsContent_.layout = parts;
        partsContent_.number = kPartsTable;
        partsContent_.collation = CurrentCollation();

        path_ = dir_.File("written.pwk");
        // Small pages, so that the tree has upper levels above its leaves.
        Options options;
        options.pageTarget = 1024;
        options.maxEntriesPerPage = 8;
        const FileImage file = BuildTableFile({ordersContent_, partsContent_}, options);
        // Checks that the small pages did produce the deep tree the tests are meant to read
        // through. A fatal failure here keeps the test body from running.
        ASSERT_GE(file.committed.levels, 3);
        image_ = file.bytes;
        ASSERT_TRUE(WriteFile(path_, image_));
    }

    // Record numbers of the orders sorted by the comparison; ties keep record order.
    std::vector<uint32_t> OrderBy(const std::function<bool(const Order&, const Order&)>& less) const {
        std::vector<Order> sorted = orders_;
        std::stable_sort(sorted.begin(), sorted.end(), less);
        std::vector<uint32_t> numbers;
        for (const Order& o : sorted) numbers.push_back(o.number);
        return numbers;
    }
    // Gives the position of the word that starts the name, compared with case, so eclair2 ranks 4.
    // No word begins another, so at most one matches; an unknown name ranks last.
    static size_t WordRank(const std::string& name) {
        for (size_t w = 0; w < kWords.size(); ++w) {
            if (name.compare(0, kWords[w].size(), kWords[w]) == 0) return w;
        }
        return kWords.size();
    }

    pwk::test::TempDir dir_;
    std::string path_;
    Bytes image_;
    std::vector<Order> orders_;
    std::map<uint32_t, ExpectedRecord> expectedOrders_;
    std::map<uint32_t, ExpectedRecord> expectedParts_;
    // Each small-letter word stands before its capitalised twin, the opposite of the collation's
    // order, so record order cannot pass for label order.
    const std::vector<std::string> partLabels_ = {"bolt", "Bolt", "nut", "Nut", "gear",
                                                  "axle", "cog",  "pin", "rod", "zip"};
    TableContent ordersContent_;
    TableContent partsContent_;
};

std::vector<uint32_t> Reversed(std::vector<uint32_t> v) { return {v.rbegin(), v.rend()}; }

TEST_F(WrittenTables, TheCheckerAcceptsWhatTheWriterWrote) {
    const CheckReport report = CheckTables(image_);
    EXPECT_TRUE(report.ok()) << report.Text();
    ASSERT_EQ(report.tables.size(), 2u);
    EXPECT_EQ(report.tables[0].name, "ORDERS");
    EXPECT_EQ(report.tables[0].records, static_cast<uint32_t>(kOrders));
    EXPECT_EQ(report.tables[1].records, partLabels_.size());
}

TEST_F(WrittenTables, OrdersReadInRecordAndKeyOrderBothWays) {
    Declared table(Driver(), OrdersLayout(), path_ + "\\!ORDERS");
    ASSERT_EQ(table.Error(OP_OPEN, {kShared}), 0);
    EXPECT_EQ(table.Call(OP_COUNT_RECORDS).value, kOrders);

    // A comparison that never says less makes all orders tie, and the stable sort then leaves them
    // in record order.
    const std::vector<uint32_t> recordOrder = OrderBy([](const Order&, const Order&) { return false; });
    struct Case {
        const char* what;
        int key;  // -1: record order
        std::vector<uint32_t> forwards;
    } cases[] = {
        {"record order", -1, recordOrder},
        {"signed 4 bytes", 0, OrderBy([](const Order& a, const Order& b) { return a.id < b.id; })},
        {"signed 2 bytes descending, duplicates", 1,
         OrderBy([](const Order& a, const Order& b) { return a.qty > b.qty; })},
        {"real 8 bytes, duplicates", 2,
         OrderBy([](const Order& a, const Order& b) { return a.price < b.price; })},
        {"string, case-sensitive", 3, OrderBy([](const Order& a, const Order& b) {
             // Plain byte order would put Zed before apple, so the rank of the word decides first;
             // the single-digit suffix then sorts the names that share a word.
             const size_t ra = WordRank(a.name), rb = WordRank(b.name);
             return ra != rb ? ra < rb : a.name < b.name;
         })},
        {"unsigned 2 bytes, then unsigned 4 bytes descending", 4, OrderBy([](const Order& a, const Order& b) {
             return a.code != b.code ? a.code < b.code : a.stamp > b.stamp;
         })},
        {"real 4 bytes descending, duplicates", 5,
         OrderBy([](const Order& a, const Order& b) { return a.rate > b.rate; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A walk runs until the read fails past the last record, so the order has to be set again
        // before walking the other way.
        auto order = [&] {
            if (c.key < 0) {
                ASSERT_EQ(table.Error(OP_ORDER_RECORDS), 0);
            } else {
                ASSERT_EQ(table.KeyError(OP_ORDER_KEY, c.key), 0);
            }
        };
        order();
        EXPECT_EQ(WalkAndCompare(table, OP_READ_NEXT, expectedOrders_), c.forwards);
        order();
        EXPECT_EQ(WalkAndCompare(table, OP_READ_PREVIOUS, expectedOrders_), Reversed(c.forwards));
        if (c.key >= 0) {
            EXPECT_EQ(table.File().CallKey(OP_COUNT_KEY_ENTRIES, c.key).value, kOrders);
        }
    }
    EXPECT_EQ(table.Error(OP_CLOSE), 0);
}

TEST_F(WrittenTables, OrdersReadByNumberAndByKeyValue) {
    const TableLayout layout = OrdersLayout();
    Declared table(Driver(), layout, path_ + "\\!ORDERS");
    ASSERT_EQ(table.Error(OP_OPEN, {kShared}), 0);
    for (const auto& [number, expected] : expectedOrders_) {
        SCOPED_TRACE(number);
        ASSERT_EQ(table.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(number)}), 0);
        EXPECT_EQ(table.Image(), expected.image);
        EXPECT_EQ(table.Memo(0), expected.memos[0]);
        EXPECT_EQ(table.Memo(1), expected.memos[1]);
        // Each unique key finds the record from its own fields alone.
        for (int key : {0, 3, 4}) {
            // Fields outside the key stay zero, so the record can be found only by the key's own
            // fields, and the read must then replace the probe with the whole stored image.
            Bytes probe(expected.image.size(), 0);
            for (const TableComponent& c : layout.keys[static_cast<size_t>(key)].components) {
                const TableField& field = layout.fields[c.field];
                std::copy_n(expected.image.begin() + field.offset, field.size, probe.begin() + field.offset);
            }
            table.Put(probe);
            ASSERT_EQ(table.KeyError(OP_READ_BY_KEY, key), 0) << "key " << key;
            EXPECT_EQ(table.Current(), number) << "key " << key;
            EXPECT_EQ(table.Image(), expected.image) << "key " << key;
        }
    }
    EXPECT_EQ(table.Error(OP_READ_BY_NUMBER, {1000}), 35);
    EXPECT_EQ(table.Error(OP_CLOSE), 0);
}

TEST_F(WrittenTables, SecondTableOfTheFileInItsOwnOrders) {
    // The other test opens this table as PARTS; opening it as parts shows that the case of the
    // name does not matter.
    Declared table(Driver(), PartsLayout(), path_ + "\\!parts");
    ASSERT_EQ(table.Error(OP_OPEN, {kShared}), 0);
    EXPECT_EQ(table.Call(OP_COUNT_RECORDS).value, static_cast<intptr_t>(partLabels_.size()));
    std::vector<uint32_t> byLabel;
    // Written out by hand in collation order, capital before small for the same word. Each label
    // is turned into its record number: axle is entry 5, so record 26.
    for (const char* label : {"axle", "Bolt", "bolt", "cog", "gear", "Nut", "nut", "pin", "rod", "zip"}) {
        const size_t j = static_cast<size_t>(std::find(partLabels_.begin(), partLabels_.end(), label) -
                                             partLabels_.begin());
        byLabel.push_back(11 + 3 * static_cast<uint32_t>(j));
    }
    std::vector<uint32_t> byNumber;
    for (const auto& entry : expectedParts_) byNumber.push_back(entry.first);
    ASSERT_EQ(table.Error(OP_ORDER_RECORDS), 0);
    EXPECT_EQ(WalkAndCompare(table, OP_READ_NEXT, expectedParts_), byNumber);
    ASSERT_EQ(table.KeyError(OP_ORDER_KEY, 0), 0);
    EXPECT_EQ(WalkAndCompare(table, OP_READ_NEXT, expectedParts_), byLabel);
    ASSERT_EQ(table.KeyError(OP_ORDER_KEY, 1), 0);  // ID descending: the reverse of record order
    EXPECT_EQ(WalkAndCompare(table, OP_READ_NEXT, expectedParts_), Reversed(byNumber));
    ASSERT_EQ(table.KeyError(OP_ORDER_KEY, 1), 0);
    EXPECT_EQ(WalkAndCompare(table, OP_READ_PREVIOUS, expectedParts_), byNumber);
    EXPECT_EQ(table.Error(OP_CLOSE), 0);
}

// Adding to a written table goes on from its number counter and keeps the
// file as the checker expects it.
TEST_F(WrittenTables, AddingToAWrittenTableKeepsItConsistent) {
    {
        // The enclosing block destroys the declared file before the checker reads the same path
        // from disk.
        Declared table(Driver(), PartsLayout(), path_ + "\\!PARTS");
        ASSERT_EQ(table.Error(OP_OPEN, {kShared}), 0);
        Bytes image(PartsLayout().recordLength, 0);
        PutValue(image, 0, int32_t{99});
        PutPadded(image, PartsLayout().fields[1], "washer");
        table.Put(image);
        ASSERT_EQ(table.Error(OP_ADD_RECORD), 0);
        // PARTS itself ends at 38, so a number above the last order's 127 shows that the counter
        // covers both tables.
        EXPECT_GT(table.Current(), 10 + 3u * (kOrders - 1));  // beyond every number the writer used
        PutPadded(image, PartsLayout().fields[1], "nut");
        table.Put(image);
        // Both unique keys clash here: nut is already the label of record 17, and ID 99 was added
        // a moment ago.
        EXPECT_EQ(table.Error(OP_ADD_RECORD), 40);
        EXPECT_EQ(table.Error(OP_CLOSE), 0);
    }
    const CheckReport report = CheckTableFile(path_);
    EXPECT_TRUE(report.ok()) << report.Text();
    ASSERT_EQ(report.tables.size(), 2u);
    // One more than was written, since the refused second add must leave no record behind.
    EXPECT_EQ(report.tables[1].records, partLabels_.size() + 1);
}

}  // namespace
}  // namespace independent_test
