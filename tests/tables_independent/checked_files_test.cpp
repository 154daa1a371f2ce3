// Files made through the driver, as a program makes them, pass the
// independent checker: several tables in one file, unique and duplicate keys
// over numbers and strings, descending, case-insensitive and null-excluding
// keys, memos and BLOBs, after adds, updates and deletes. Damaged copies of
// such a file fail it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tables_independent/tables_support.h"

namespace independent_test {
namespace {

using namespace pwk::reference;

// A packed decimal of 7 digits: sign nibble (0 or F), then the digits.
void PutDecimal(Bytes& image, uint32_t offset, int32_t value) {
    // The digits are taken from the right, so nibble 7 holds the ones. -1234 gives the nibbles F 0
    // 0 0 1 2 3 4 and thus the bytes F0 00 12 34. A magnitude above 9999999 would lose its upper
    // digits.
    uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
    uint8_t nibbles[8] = {static_cast<uint8_t>(value < 0 ? 0xF : 0)};
    for (int i = 7; i >= 1; --i, magnitude /= 10) nibbles[i] = static_cast<uint8_t>(magnitude % 10);
    for (int i = 0; i < 4; ++i)
        image[offset + i] = static_cast<uint8_t>(nibbles[2 * i] << 4 | nibbles[2 * i + 1]);
}

// Gives each test an empty directory and the name of one file in it. Create adds tables to that
// file, MakeFile fills three of them, and FileBytes reads the result for the checker.
class CheckedFiles : public LoadedDriver {
protected:
    void SetUp() override {
        LoadedDriver::SetUp();
        path_ = dir_.File("made.pwk");
    }
    // Creates the table inside the shared file, addressed as the file's path, a backslash, an
    // exclamation mark and the table's name, and leaves it open. It uses EXPECT because the ASSERT
    // macros cannot be used in a function that returns a value.
    std::unique_ptr<Declared> Create(const TableLayout& layout) {
        auto table =
            std::make_unique<Declared>(Driver(), layout, path_ + "\\!" + layout.name, HOSTFILE_CREATE);
        EXPECT_EQ(table->Error(OP_CREATE), 0) << layout.name;
        EXPECT_EQ(table->Error(OP_OPEN, {kShared}), 0) << layout.name;
        return table;
    }

    // Three tables filled, updated and thinned out; the numbers of records
    // each keeps.
    void MakeFile() {
        const TableLayout orders = OrdersLayout();
        const TableLayout parts = PartsLayout();
        const TableLayout people = PeopleLayout();
        auto o = Create(orders);
        auto p = Create(parts);
        auto q = Create(people);
        for (int i = 0; i < 60; ++i) {
            Bytes image(orders.recordLength, 0);
            // The IDs run from -100 to 313 in steps of 7: distinct, as the unique key demands, and
            // on both sides of zero, so that the order of negative numbers is tested too.
            PutValue(image, orders.fields[kId].offset, int32_t{i * 7 - 100});
            // Just five values, -2 to 2, over 60 records, which gives plenty of duplicates.
            PutValue(image, orders.fields[kQty].offset, static_cast<int16_t>(i % 5 - 2));
            // 59998 to 60000 lie above 32767, so code that took the field for a signed 16-bit
            // number would see negative values.
            PutValue(image, orders.fields[kCode].offset, static_cast<uint16_t>(60000 - i % 3));
            PutValue(image, orders.fields[kStamp].offset, static_cast<uint32_t>(i) * 0x01010101u);
            PutValue(image, orders.fields[kPrice].offset, (i % 9 - 4) * 0.75);
            PutValue(image, orders.fields[kRate].offset, static_cast<float>(i % 4) - 1.5f);
            // Odd records begin with the accented byte C9 and even ones with a plain letter, so
            // the keys over names have to weigh characters outside ASCII. The appended number
            // makes the names distinct.
            PutPadded(image, orders.fields[kName], (i % 2 ? "\xC9t\xE9" : "ete") + std::to_string(i));
            o->Put(image);
            // Lengths go from 0 for the first record up to 590 in steps of 10, so an empty memo is
            // covered as well as long ones.
            o->SetMemo(0, Bytes(static_cast<size_t>(i * 10 % 601), static_cast<uint8_t>('a' + i % 26)));
            // The remainder scatters the BLOB lengths: record 9 gets 873 bytes and record 10 gets
            // 970 - 900 = 70.
            o->SetMemo(1, Bytes(static_cast<size_t>(i * 97 % 900), static_cast<uint8_t>(i)));
            ASSERT_EQ(o->Error(OP_ADD_RECORD), 0) << i;
            // The same ID again is refused by the unique key.
            ASSERT_EQ(o->Error(OP_ADD_RECORD), 40) << i;
        }
        for (int i = 0; i < 25; ++i) {
            Bytes image(parts.recordLength, 0);
            PutValue(image, parts.fields[0].offset, int32_t{i});
            // Upper and lower case prefixes alternate, so the order of the names depends on
            // whether a key regards case.
            PutPadded(image, parts.fields[1], (i % 2 ? "P" : "p") + std::to_string(i));
            p->Put(image);
            ASSERT_EQ(p->Error(OP_ADD_RECORD), 0) << i;
        }
        // The literal with E4 is split because the letters b and c are hexadecimal digits and
        // would otherwise be read as part of the escape. The two empty strings produce null nick
        // keys.
        const char* nicks[] = {"ann",
                               "Bob",
                               "",
                               "\xE4"
                               "bc",
                               "cy",
                               "",
                               "Dora",
                               "eve"};
        for (int i = 0; i < 40; ++i) {
            Bytes image(people.recordLength, 0);
            PutValue(image, people.fields[kPersonId].offset, int32_t{i});
            const std::string nick = nicks[i % 8];
            // The number keeps the nicks distinct for the unique key: i = 0 gives "ann0" and i = 8
            // gives "ann8". Empty nicks stay empty, which puts 10 of the 40 records outside the
            // null-excluding key.
            const std::string unique = nick.empty() ? "" : nick + std::to_string(i);
            std::copy(unique.begin(), unique.end(), image.begin() + people.fields[kNick].offset);
            // Tags are "", "t" and "tg" in turn. The field starts with a length byte, and the
            // characters follow it.
            const std::string tag = std::string("tg").substr(0, static_cast<size_t>(i % 3));
            image[people.fields[kTag].offset] = static_cast<uint8_t>(tag.size());
            std::copy(tag.begin(), tag.end(), image.begin() + people.fields[kTag].offset + 1);
            // The values are -3702, -2468, -1234, 1, 1234, 2468 and 3702; the added 1 replaces the
            // zero in the middle.
            PutDecimal(image, people.fields[kAmount].offset, (i % 7 - 3) * 1234 + (i % 7 == 3 ? 1 : 0));
            // A day of 0 is the null value, so every fourth record stays out of the key over days.
            // The other days repeat, which gives that key duplicates.
            PutValue(image, people.fields[kDay].offset,
                     static_cast<uint32_t>(i % 4 == 0 ? 0 : 700000 + i % 6));
            q->Put(image);
            q->SetMemo(0, Bytes(static_cast<size_t>(i * 13 % 300), static_cast<uint8_t>('A' + i % 26)));
            ASSERT_EQ(q->Error(OP_ADD_RECORD), 0) << i;
        }
        // A case-insensitive unique key refuses a nick that differs only in case.
        Bytes clash(people.recordLength, 0);
        // ID 1000 is not in use (the loop stopped at 39), so the refusal can come only from the
        // nick: "ANN0" against the stored "ann0".
        PutValue(clash, people.fields[kPersonId].offset, int32_t{1000});
        const std::string upper = "ANN0";
        std::copy(upper.begin(), upper.end(), clash.begin() + people.fields[kNick].offset);
        q->Put(clash);
        ASSERT_EQ(q->Error(OP_ADD_RECORD), 40);

        // Updates of keys, memos and BLOBs, then deletes, in record order.
        ASSERT_EQ(o->Error(OP_ORDER_RECORDS), 0);
        // Any error ends the loop, the end of the records included. A full pass over 60 records
        // updates 20 of them and deletes 10: positions such as 1, 5 and 13, but not 9, which is a
        // multiple of 3 and is updated instead.
        for (int i = 0; o->Error(OP_READ_NEXT) == 0; ++i) {
            if (i % 3 == 0) {
                Bytes image = o->Image();
                PutValue(image, orders.fields[kQty].offset, static_cast<int16_t>(-i));
                PutPadded(image, orders.fields[kName], "upd" + std::to_string(i));
                o->Put(image);
                // The new lengths are 0, 150, 300 or 450, so memos both grow and shrink: record 3
                // goes from 30 bytes to 450, and record 12 from 120 to none.
                o->SetMemo(0, Bytes(static_cast<size_t>(i % 4 * 150), 'z'));
                o->SetMemo(1, Bytes(static_cast<size_t>(i % 5 * 200), 0x5A));
                ASSERT_EQ(o->Error(OP_UPDATE_RECORD), 0) << i;
            } else if (i % 4 == 1) {
                ASSERT_EQ(o->Error(OP_DELETE_RECORD), 0) << i;
            }
        }
        ASSERT_EQ(q->Error(OP_ORDER_RECORDS), 0);
        for (int i = 0; q->Error(OP_READ_NEXT) == 0; ++i) {
            if (i % 5 == 2) {
                Bytes image = q->Image();
                // A zero first byte makes the nick empty. The update therefore has to remove the
                // record's entry from that key and not just move it.
                image[people.fields[kNick].offset] = 0;  // now a null key
                // i is at least 2 here, so a negative zero never arises; i = 2 is stored as F0 00
                // 00 02.
                PutDecimal(image, people.fields[kAmount].offset, -i);
                q->Put(image);
                ASSERT_EQ(q->Error(OP_UPDATE_RECORD), 0) << i;
            } else if (i % 6 == 5) {
                ASSERT_EQ(q->Error(OP_DELETE_RECORD), 0) << i;
            }
        }
        // Taken from the driver while the tables are still open. The tests compare these numbers
        // with what the checker counts in the file.
        counts_ = {static_cast<uint32_t>(o->Call(OP_COUNT_RECORDS).value),
                   static_cast<uint32_t>(p->Call(OP_COUNT_RECORDS).value),
                   static_cast<uint32_t>(q->Call(OP_COUNT_RECORDS).value)};
        EXPECT_EQ(o->Error(OP_CLOSE), 0);
        EXPECT_EQ(p->Error(OP_CLOSE), 0);
        EXPECT_EQ(q->Error(OP_CLOSE), 0);
    }

    Bytes FileBytes() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    pwk::test::TempDir dir_;
    std::string path_;
    std::vector<uint32_t> counts_;  // ORDERS, PARTS, PEOPLE
};

// The pointer leads into the report, so the report must outlive it. Null means that no table has
// exactly this name; case counts.
const CheckedTable* Find(const CheckReport& report, const std::string& name) {
    for (const CheckedTable& table : report.tables) {
        if (table.name == name) return &table;
    }
    return nullptr;
}

TEST_F(CheckedFiles, DriverFilePassesWithTheDeclaredLayouts) {
    // A failed ASSERT in MakeFile leaves only MakeFile. This wrapper stops the test as well, which
    // would otherwise go on with half a file.
    ASSERT_NO_FATAL_FAILURE(MakeFile());
    const CheckReport report = CheckTableFile(path_);
    EXPECT_TRUE(report.ok()) << report.Text();
    ASSERT_EQ(report.tables.size(), 3u);
    const TableLayout declared[] = {OrdersLayout(), PartsLayout(), PeopleLayout()};
    // The declared layouts stand in the same order as counts_, so one index serves both. The
    // checker's tables are found by name, so their order in the file does not matter.
    for (size_t t = 0; t < 3; ++t) {
        const TableLayout& want = declared[t];
        SCOPED_TRACE(want.name);
        std::string upper = want.name;
        // The checker reports names in upper case. The cast to unsigned char is needed because
        // toupper is undefined for negative values.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const CheckedTable* table = Find(report, upper);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->records, counts_[t]);
        // Guards against an empty match, where both sides agree on 0 records and the comparison
        // proves nothing.
        EXPECT_GT(table->records, 0u);
        // The stored definition has the structure the table writer writes.
        const TableLayout& got = table->layout;
        EXPECT_EQ(got.recordLength, want.recordLength);
        // An ASSERT, since the loop below indexes both lists by the same number and would run past
        // the shorter one.
        ASSERT_EQ(got.fields.size(), want.fields.size());
        for (size_t f = 0; f < got.fields.size(); ++f) {
            EXPECT_EQ(got.fields[f].type, want.fields[f].type) << f;
            EXPECT_EQ(got.fields[f].offset, want.fields[f].offset) << f;
            EXPECT_EQ(got.fields[f].size, want.fields[f].size) << f;
        }
        ASSERT_EQ(got.keys.size(), want.keys.size());
        for (size_t k = 0; k < got.keys.size(); ++k) {
            EXPECT_EQ(got.keys[k].flags, want.keys[k].flags) << k;
            ASSERT_EQ(got.keys[k].components.size(), want.keys[k].components.size()) << k;
            for (size_t c = 0; c < got.keys[k].components.size(); ++c) {
                EXPECT_EQ(got.keys[k].components[c].field, want.keys[k].components[c].field);
                EXPECT_EQ(got.keys[k].components[c].descending, want.keys[k].components[c].descending);
            }
        }
        ASSERT_EQ(got.memos.size(), want.memos.size());
        for (size_t m = 0; m < got.memos.size(); ++m) {
            EXPECT_EQ(got.memos[m].size, want.memos[m].size);
            EXPECT_EQ(got.memos[m].flags, want.memos[m].flags);
        }
    }
    // Null keys leave records out of BY_NICK and BY_DAY; the other keys hold every record.
    const CheckedTable* people = Find(report, "PEOPLE");
    ASSERT_NE(people, nullptr);
    // Strictly less: if null keys were entered after all, the two numbers would be equal and this
    // would fail.
    EXPECT_LT(people->keyEntries[0], people->records);
    EXPECT_LT(people->keyEntries[4], people->records);
    EXPECT_EQ(people->keyEntries[1], people->records);
    EXPECT_GT(Find(report, "ORDERS")->memoChunks, 0u);
}

// A table whose records are stored in the OEM character set: its strings
// are weighed by the OEM weights of the file's collation record, and its
// case-insensitive key folds case in the program's set.
TEST_F(CheckedFiles, OemTablePasses) {
    const TableLayout people = PeopleLayout();
    {
        // The inner block destroys the table after it was closed, before the file is read below.
        auto table = std::make_unique<Declared>(Driver(), people, path_ + "\\!PEOPLE",
                                                static_cast<uint8_t>(HOSTFILE_CREATE | HOSTFILE_OEM));
        ASSERT_EQ(table->Error(OP_CREATE), 0);
        ASSERT_EQ(table->Error(OP_OPEN, {kShared}), 0);
        // The nicks are bytes of the program's set, before conversion to OEM. C4 and E4 are the
        // two cases of one letter, so case folding outside ASCII is exercised. The last literal is
        // split because its f would otherwise extend the escape.
        const char* nicks[] = {"\xE9t\xE9",
                               "\xC4rger",
                               "\xE4rmel",
                               "caf\xE9",
                               "Zo\xEB",
                               "na\xEF"
                               "f"};
        for (int i = 0; i < 6; ++i) {
            Bytes image(people.recordLength, 0);
            PutValue(image, people.fields[kPersonId].offset, int32_t{i});
            const std::string nick = nicks[i];
            std::copy(nick.begin(), nick.end(), image.begin() + people.fields[kNick].offset);
            PutDecimal(image, people.fields[kAmount].offset, i * 11);
            table->Put(image);
            table->SetMemo(0, Bytes{0xE9, 'x'});
            ASSERT_EQ(table->Error(OP_ADD_RECORD), 0) << i;
        }
        ASSERT_EQ(table->Error(OP_CLOSE), 0);
    }
    const Bytes bytes = FileBytes();
    const CheckReport report = CheckTables(bytes);
    EXPECT_TRUE(report.ok()) << report.Text();
    ASSERT_EQ(report.tables.size(), 1u);
    // None of the six nicks is empty, so the null-excluding key must hold all of them.
    EXPECT_EQ(report.tables[0].keyEntries[0], 6u);
    // The stored image holds the OEM form of the first nick.
    std::vector<Entry> entries;
    std::vector<std::string> problems;
    ASSERT_TRUE(ReadTreeEntries(bytes, entries, problems));
    bool found = false;
    for (const Entry& e : entries) {
        // Selects the data record (kind F3) of person 0 by the zero in its first byte; the other
        // IDs go from 1 to 5. Its nick begins at byte 4 of the value.
        if (e.key.size() == 9 && e.key[4] == 0xF3 && e.value.size() > 6 && e.value[0] == 0) {
            // The program wrote E9 as the first character; its OEM code is 82. Finding E9 here
            // would mean that the driver stored the text unconverted.
            EXPECT_EQ(e.value[4], 0x82);
            found = true;
        }
    }
    // Without this the test would pass when no entry matched and the comparison above never ran.
    EXPECT_TRUE(found);
}

// Each damage rewrites the driver's file with one entry changed, through the
// reference writer, or patches the file's bytes.
TEST_F(CheckedFiles, DamagedCopiesFail) {
    ASSERT_NO_FATAL_FAILURE(MakeFile());
    const Bytes sound = FileBytes();
    std::vector<Entry> entries;
    std::vector<std::string> problems;
    ASSERT_TRUE(ReadTreeEntries(sound, entries, problems));
    const CheckReport clean = CheckTables(sound);
    // The undamaged file has to pass, or the failures expected below would say nothing about the
    // damage.
    ASSERT_TRUE(clean.ok()) << clean.Text();
    // An entry's key starts with the table number, highest byte first, followed by a byte for the
    // kind of entry. The cases below use a small number for the key of that index, F3 for data
    // records, F6 for counts and FC for memo chunks.
    auto of = [](uint32_t table, const Entry& e, uint8_t kind) {
        return e.key.size() > 4 && e.key[4] == kind &&
               (static_cast<uint32_t>(e.key[0]) << 24 | e.key[1] << 16 | e.key[2] << 8 | e.key[3]) == table;
    };
    const uint32_t orders = Find(clean, "ORDERS")->number;
    const uint32_t people = Find(clean, "PEOPLE")->number;
    auto ofOrders = [&](const Entry& e, uint8_t kind) { return of(orders, e, kind); };
    // The index of the n-th entry that satisfies the test.
    auto nth = [&](const std::function<bool(const Entry&)>& test, int n) -> size_t {
        for (size_t i = 0; i < entries.size(); ++i) {
            // n counts down only on a match, because && skips the second half otherwise. With n =
            // 2 two matches are passed over and the third is returned.
            if (test(entries[i]) && n-- == 0) return i;
        }
        ADD_FAILURE() << "no such entry";
        return 0;
    };
    // damage gets a fresh copy of the entries. nth searches the unchanged originals, so an index
    // it returns is valid in the copy as long as it is used before anything is erased there.
    struct Case {
        const char* what;
        std::function<void(std::vector<Entry>&)> damage;
        const char* problem;
    } cases[] = {
        {"a key entry removed",
         [&](std::vector<Entry>& e) {
             e.erase(e.begin() +
                     static_cast<ptrdiff_t>(nth([&](const Entry& x) { return ofOrders(x, 0); }, 3)));
         },
         "missing entry"},
        {"a numeric key field changed in a data record",
         [&](std::vector<Entry>& e) {
             e[nth([&](const Entry& x) { return ofOrders(x, 0xF3); }, 2)].value[4] ^= 0x40;
         },
         "that no record gives"},
        {"a case-sensitive string key field changed",
         [&](std::vector<Entry>& e) {
             // Flipping bit 0x20 turns an ASCII letter into its other case, a change that a
             // case-sensitive key must notice.
             e[nth([&](const Entry& x) { return ofOrders(x, 0xF3); }, 4)].value[24] ^= 0x20;
         },
         "key BY_NAME: entry"},
        {"a case-insensitive descending string changed in more than case",
         [&](std::vector<Entry>& e) {
             // The first nick byte must not be 0, since a null nick has no entry that could
             // disagree. Bit 0x02 changes the character itself; bit 0x20 could change just its
             // case, which this key ignores.
             e[nth([&](const Entry& x) { return of(people, x, 0xF3) && x.value[4] != 0; }, 0)].value[5] ^=
                 0x02;
         },
         "key BY_NICK: entry"},
        {"a decimal key field changed",
         [&](std::vector<Entry>& e) {
             // The low half of each byte of a packed decimal is a digit, and flipping its lowest
             // bit keeps it between 0 and 9 (4 becomes 5, 9 becomes 8). The field stays well
             // formed, and only its value disagrees with the key.
             e[nth([&](const Entry& x) { return of(people, x, 0xF3); }, 1)].value[23] ^= 0x01;
         },
         "key BY_AMOUNT_DOWN: entry"},
        {"a key's count off by one",
         [&](std::vector<Entry>& e) {
             // Byte 5 of a count entry's key says what is counted: here the key with index 1, in
             // the next case F3 for the data records.
             e[nth([&](const Entry& x) { return ofOrders(x, 0xF6) && x.key[5] == 1; }, 0)].value[0] += 1;
         },
         "count"},
        {"the table's count off by one",
         [&](std::vector<Entry>& e) {
             e[nth([&](const Entry& x) { return ofOrders(x, 0xF6) && x.key[5] == 0xF3; }, 0)].value[0] -= 1;
         },
         "records"},
        {"a data record removed",
         [&](std::vector<Entry>& e) {
             e.erase(e.begin() +
                     static_cast<ptrdiff_t>(nth([&](const Entry& x) { return ofOrders(x, 0xF3); }, 0)));
         },
         "names no record"},
        {"a middle memo chunk removed",
         [&](std::vector<Entry>& e) {
             // Chunk 1 of a memo that has a chunk 2.
             const size_t third =
                 nth([&](const Entry& x) { return ofOrders(x, 0xFC) && x.key[9] == 0 && x.key[11] == 2; }, 0);
             // The entries are in key order, so chunk 1 stands directly before chunk 2. Removing
             // it leaves the numbers 0 and 2.
             e.erase(e.begin() + static_cast<ptrdiff_t>(third - 1));
         },
         "not numbered"},
        {"a BLOB's length prefix wrong",
         [&](std::vector<Entry>& e) {
             // Memo 1 is the BLOB, and the length stands at the start of its chunk 0. The data
             // stays the same, so the prefix claims a length that the chunks do not have.
             e[nth([&](const Entry& x) { return ofOrders(x, 0xFC) && x.key[9] == 1 && x.key[11] == 0; }, 0)]
                 .value[0] += 1;
         },
         "BLOB length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Entry> damaged = entries;
        c.damage(damaged);
        const CheckReport report = CheckTables(BuildFile(damaged).bytes);
        EXPECT_FALSE(report.ok());
        // The text is compared too, so that a case cannot pass because the checker complained
        // about something else.
        EXPECT_NE(report.Text().find(c.problem), std::string::npos) << report.Text();
    }

    // Bytes patched in the file itself: the signature, and the entry count of
    // the root page.
    Bytes patched = sound;
    patched[0x0e] ^= 1;
    EXPECT_NE(CheckTables(patched).Text().find("signature"), std::string::npos);
    patched = sound;
    // The root's page number is stored lowest byte first at 0x1c. Pages are counted in units of
    // 256 bytes after the first 512, so a root of 3 begins at 512 + 768 = 1280 and the byte
    // patched below is 1290.
    const uint32_t root = patched[0x1c] | patched[0x1d] << 8 | patched[0x1e] << 16 | patched[0x1f] << 24;
    patched[512 + 256 * root + 10] ^= 0x01;
    EXPECT_FALSE(CheckTables(patched).ok());
}

}  // namespace
}  // namespace independent_test
