/*
 * Moves Person values between the tests and the driver's record buffer, and reads or edits closed
 * table files directly through PwkFile. A Table declares the layout and its keys, and Put and Get
 * then place each field by the offsets in People. DumpTable walks the entries of one table number
 * and sorts them by kind, while the two editing helpers delete or swap a single entry in write
 * mode. The RecordsTest methods join these steps: a table is created, opened, closed, and only
 * then dumped by its number.
 */
#include "tables_records/record_support.h"

#include <cstring>

#include "blocks/control_blocks.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "tables/entry_layout.h"

namespace records_test {

// Keeps only a reference to `people`, which must therefore outlive the table.
Table::Table(const hv::Driver& driver, const std::string& name, const People& people, uint32_t extraKeyFlags,
             uint8_t fileFlags)
    : people_(people), decl_(people.type) {
    decl_.SetName(name);
    decl_.SetFlags(fileFlags);
    // Keys are numbered in the order they are added, so this order has to match the Key enum.
    decl_.AddKey({"BY_ID", "", {people.id}, extraKeyFlags});
    decl_.AddKey({"BY_NAME", "", {people.name}, HOSTKEY_DUPLICATES | HOSTKEY_NOCASE | extraKeyFlags});
    // A negated field number makes the component descending.
    decl_.AddKey({"BY_CITY", "", {-people.city}, HOSTKEY_EXCLUDE_NULL | extraKeyFlags});
    decl_.AddKey({"BY_SCORE", "", {-people.score}, HOSTKEY_DUPLICATES | extraKeyFlags});
    file_ = std::make_unique<hv::File>(driver, decl_);
}

Bytes ImageOf(const People& people, const Person& person) {
    // The zero fill supplies the terminator and the unused tail of CITY, so images of equal
    // persons compare equal byte by byte.
    Bytes image(people.type.Length(), 0);
    std::memcpy(image.data() + people.type.Offset(people.id), &person.id, 4);
    uint8_t* name = image.data() + people.type.Offset(people.name);
    // NAME has a fixed length and no terminator: "Ann" is stored as three letters and nine blanks.
    std::memset(name, ' ', people.type.Size(people.name));
    std::memcpy(name, person.name.data(),
                std::min<size_t>(person.name.size(), people.type.Size(people.name)));
    // Copies at most 9 of the 10 bytes, so the last stays zero and Get can read CITY as a C
    // string.
    std::memcpy(image.data() + people.type.Offset(people.city), person.city.data(),
                std::min<size_t>(person.city.size(), people.type.Size(people.city) - 1));
    std::memcpy(image.data() + people.type.Offset(people.score), &person.score, 2);
    return image;
}

void Table::Put(const Person& person) {
    const Bytes image = ImageOf(people_, person);
    std::memcpy(file_->Record(), image.data(), image.size());
}

Person Table::Get() const {
    const uint8_t* record = file_->Record();
    Person person;
    std::memcpy(&person.id, record + people_.type.Offset(people_.id), 4);
    std::string name(reinterpret_cast<const char*>(record + people_.type.Offset(people_.name)),
                     people_.type.Size(people_.name));
    // For an all-blank name the search gives npos, and npos + 1 wraps to 0, so the whole string is
    // erased.
    name.erase(name.find_last_not_of(' ') + 1);
    person.name = name;
    person.city = reinterpret_cast<const char*>(record + people_.type.Offset(people_.city));
    std::memcpy(&person.score, record + people_.type.Offset(people_.score), 2);
    return person;
}

uint32_t Table::Current() {
    const Drv_FCB* block = file_->Block();
    return block != nullptr ? pwk::RawToNative(block->currentRecord) : 0;
}

uint32_t Table::TableNumber() {
    const Drv_FCB* block = file_->Block();
    return block != nullptr ? pwk::RawToNative(block->tableNumber) : 0;
}

TableDump DumpTable(const std::string& path, uint32_t table) {
    TableDump dump;
    pwk::PwkFile file;
    // A file that does not open fails the test but still returns, with an empty dump.
    if (file.Open(path.c_str(), kShared, nullptr) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return dump;
    }
    uint8_t number[4];
    pwk::NativeToRaw(table, number);
    for (pwk::TreeEntry* entry = pwk::FirstOfTable(file, number); entry != nullptr;
         entry = pwk::NextOfTable(file, number, entry)) {
        const uint8_t* key = entry->Key();
        switch (pwk::ClassifyEntry(entry)) {
            case pwk::EntryKind::kDataRecord:
                dump.records[pwk::RawToNative(pwk::EntryRecordNumber(entry))] =
                    Bytes(entry->Value(), entry->Value() + entry->ValueLength());
                break;
            case pwk::EntryKind::kKeyEntry:
                // The key starts with four bytes of table number and one of key number. A 13-byte
                // key thus leaves 8 bytes here, which in a duplicates key end with the record
                // number.
                dump.keys[key[4]].emplace_back(Bytes(key + 5, key + entry->keyLength),
                                               pwk::RawToNative(pwk::KeyEntryRecordNumber(entry)));
                break;
            case pwk::EntryKind::kStatistics:
                dump.statistics[pwk::StatisticsSubject(entry)] = {pwk::StatisticsCount(entry),
                                                                  pwk::StatisticsRebuildFrom(entry)};
                break;
            default:
                break;
        }
    }
    file.EndOperation();
    file.Close();
    return dump;
}

void RemoveStatistics(const std::string& path, uint32_t table, uint8_t s) {
    pwk::PwkFile file;
    ASSERT_EQ(file.Open(path.c_str(), kShared, nullptr), 0u) << path;
    uint8_t number[4];
    pwk::NativeToRaw(table, number);
    // The zero count and rebuild-from only fill the search entry; a record with other values is
    // found too.
    pwk::OwnedEntry key = pwk::NewStatisticsEntry(number, s, 0, 0);
    file.EnterWriteMode();
    pwk::TreeEntry* record = pwk::FindExact(file, key.get());
    ASSERT_NE(record, nullptr);
    pwk::DeleteEntry(file, record);
    ASSERT_EQ(file.EndOperation(), 0u);
    file.Close();
}

void ReplaceRecordValue(const std::string& path, uint32_t table, uint32_t record, const Bytes& value) {
    pwk::PwkFile file;
    ASSERT_EQ(file.Open(path.c_str(), kShared, nullptr), 0u) << path;
    uint8_t number[4];
    uint8_t raw[4];
    pwk::NativeToRaw(table, number);
    pwk::NativeToRaw(record, raw);
    file.EnterWriteMode();
    // The record must exist. Its replacement goes in under the same table and record number, and
    // may have any length, which is how a test makes a damaged record.
    pwk::DeleteEntry(file, pwk::FindDataRecord(file, number, raw));
    pwk::InsertEntry(
        file, pwk::NewDataEntry(number, raw, value.data(), static_cast<uint32_t>(value.size())).release());
    ASSERT_EQ(file.EndOperation(), 0u);
    file.Close();
}

std::string RecordsTest::CreateTable(const std::string& leaf, uint32_t extraKeyFlags, uint8_t fileFlags) {
    const std::string name = Path(leaf) + "\\!PEOPLE";
    // This Table only creates the file and is never opened; the caller declares another with the
    // same flags to use it.
    Table table(Driver(), name, people_, extraKeyFlags, fileFlags);
    EXPECT_EQ(table.Error(OP_CREATE), 0);
    return name;
}

Table& RecordsTest::OpenTable(const std::string& leaf) {
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    tables_.push_back(std::make_unique<Table>(Driver(), CreateTable(leaf), people_));
    EXPECT_EQ(tables_.back()->Open(), 0);
    return *tables_.back();
}

TableDump RecordsTest::CloseAndDump(Table& table, const std::string& leaf) {
    const uint32_t number = table.TableNumber();
    EXPECT_EQ(table.Close(), 0);
    return DumpTable(Path(leaf), number);
}

}  // namespace records_test
