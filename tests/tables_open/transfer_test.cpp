// Tables with records, keys and memos through copies, renames, empties and
// removals, as a program reads them back afterwards; the file's number counter
// through many copies and at its end.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "hvrunx/collation.h"
#include "storage/commit.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"

namespace {

namespace fs = std::filesystem;

constexpr intptr_t kShared = 0x42;   // read-write, others may read and write
constexpr uint32_t kNoteSize = 300;  // more than one chunk when full

// ID int32, NAME string 20; keys BY_ID (unique) and BY_NAME (duplicates,
// case-insensitive); a memo NOTE.
struct CustomerRecord {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 20);
};

enum : int { kById = 0, kByName = 1 };

struct Customer {
    int32_t id = 0;
    std::string name;  // in the program's character set (code page 1252)
    std::string note;
    bool operator==(const Customer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Customer& c) {
    return out << c.id << " '" << c.name << "' '" << c.note << "'";
}

std::string Trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Lower case in code page 1252, for the letters the tests use.
std::string Lowered(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 0xC0 && byte <= 0xDE && byte != 0xD7))
            c = static_cast<char>(byte + 0x20);
    }
    return text;
}

class Customers {
public:
    Customers(const hv::Driver& driver, const std::string& name, const CustomerRecord& record,
              uint8_t flags = HOSTFILE_CREATE)
        : record_(record), decl_(record.type) {
        decl_.SetName(name);
        decl_.SetFlags(flags);
        decl_.AddKey({"BY_ID", "", {record.id}, 0});
        decl_.AddKey({"BY_NAME", "", {record.name}, HOSTKEY_DUPLICATES | HOSTKEY_NOCASE});
        decl_.AddMemo({"NOTE", "", kNoteSize, 0});
        file_ = std::make_unique<hv::File>(driver, decl_);
    }

    hv::Result Call(int32_t operation, std::vector<intptr_t> args = {},
                    const std::vector<std::string>& strings = {}) {
        return file_->Call(operation, std::move(args), strings);
    }
    int32_t Error(int32_t operation, std::vector<intptr_t> args = {},
                  const std::vector<std::string>& strings = {}) {
        return Call(operation, std::move(args), strings).error;
    }
    int32_t Open() { return Error(OP_OPEN, {kShared}); }
    int32_t Close() { return Error(OP_CLOSE); }
    hv::Result AddCall(const Customer& customer) {
        Put(customer);
        return Call(OP_ADD_RECORD);
    }
    int32_t Add(const Customer& customer) { return AddCall(customer).error; }
    intptr_t Count() { return Call(OP_COUNT_RECORDS).value; }
    intptr_t KeyCount(int key) { return file_->CallKey(OP_COUNT_KEY_ENTRIES, key).value; }

    // What the key finds for the key fields of `probe`: the error, and the
    // record read in *found.
    int32_t Find(int key, const Customer& probe, Customer* found) {
        Put({probe.id, probe.name, ""});
        const int32_t error = file_->CallKey(OP_READ_BY_KEY, key).error;
        *found = Get();
        return error;
    }
    // Every record in record order (reading stops at the first error).
    std::vector<Customer> All() {
        std::vector<Customer> all;
        if (Error(OP_ORDER_RECORDS) != 0) return all;
        while (Error(OP_READ_NEXT) == 0) all.push_back(Get());
        return all;
    }
    hv::File& File() { return *file_; }

private:
    void Put(const Customer& customer) {
        uint8_t* record = file_->Record();
        std::memcpy(record + record_.type.Offset(record_.id), &customer.id, 4);
        char* name = reinterpret_cast<char*>(record + record_.type.Offset(record_.name));
        std::memset(name, ' ', 20);
        std::memcpy(name, customer.name.data(), std::min<size_t>(customer.name.size(), 20));
        const HostMemo* memo = decl_.Memo(0);
        uint8_t* note = V(memo->buffer);
        std::memset(note, ' ', kNoteSize);
        std::memcpy(note, customer.note.data(), std::min<size_t>(customer.note.size(), kNoteSize));
    }
    Customer Get() {
        Customer customer;
        const uint8_t* record = file_->Record();
        std::memcpy(&customer.id, record + record_.type.Offset(record_.id), 4);
        customer.name = Trimmed(
            std::string(reinterpret_cast<const char*>(record + record_.type.Offset(record_.name)), 20));
        const HostMemo* memo = decl_.Memo(0);
        customer.note = Trimmed(std::string(reinterpret_cast<const char*>(V(memo->buffer)), kNoteSize));
        return customer;
    }

    const CustomerRecord& record_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

// Names and notes with accents (code page 1252), two names equal but for case.
const std::vector<Customer> kCustomers = {
    {1, "Zo\xEB Brun", "Caf\xE9 au lait, cr\xE8me " + std::string(250, 'x')},
    {2, "\xC9mile Dur\xE9", "d\xE9j\xE0 vu"},
    {3, "zo\xEB brun", ""},
    {4, "Andr\xE9",
     "na\xEFve fa\xE7"
     "ade"},
};

// A collation that orders bytes by their codes, unlike the default one, in
// both character sets: keys built with it differ from the default's.
std::vector<uint8_t> CodeOrderCollation() {
    std::vector<uint8_t> table(HOST_COLLATION_SIZE);
    Hol$AccessColSeqInfo(table.data(), HOST_COLSEQ_DEFAULT);
    for (int b = 0; b < 256; ++b) {
        table[HOST_COLLATION_ANSI_WEIGHTS + b] = static_cast<uint8_t>(b);
        table[HOST_COLLATION_OEM_WEIGHTS + b] = static_cast<uint8_t>(b);
    }
    return table;
}

// While it lives, the program's collation is the code order.
struct ProgramCollation {
    ProgramCollation() { HvHost_SetCollation(CodeOrderCollation().data()); }
    ~ProgramCollation() { HvHost_SetCollation(nullptr); }
};

class Transfers : public LoadedDriver {
protected:
    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }

    // A table of kCustomers created and filled, as an OEM table unless asked
    // otherwise, by a program whose collation is the code order.
    void CreateCustomers(const std::string& name, bool oem = true) {
        ProgramCollation collation;
        Customers table(Driver(), name, record_,
                        static_cast<uint8_t>(HOSTFILE_CREATE | (oem ? HOSTFILE_OEM : 0)));
        ASSERT_EQ(table.Error(OP_CREATE), 0);
        ASSERT_EQ(table.Open(), 0);
        for (const Customer& customer : kCustomers) ASSERT_EQ(table.Add(customer), 0);
        ASSERT_EQ(table.Close(), 0);
    }

    // Opens the table as a program with the default collation that does not
    // declare the OEM flag, and checks what it reads: every customer, in
    // record order, found by each key, with the counts.
    void ExpectCustomers(const std::string& name, const std::vector<Customer>& expected) {
        SCOPED_TRACE(name);
        Customers table(Driver(), name, record_);
        ASSERT_EQ(table.Open(), 0);
        EXPECT_EQ(table.All(), expected);
        EXPECT_EQ(table.Count(), static_cast<intptr_t>(expected.size()));
        EXPECT_EQ(table.KeyCount(kById), static_cast<intptr_t>(expected.size()));
        EXPECT_EQ(table.KeyCount(kByName), static_cast<intptr_t>(expected.size()));
        for (const Customer& customer : expected) {
            Customer found;
            EXPECT_EQ(table.Find(kById, customer, &found), 0) << customer;
            EXPECT_EQ(found, customer);
            // BY_NAME finds the first record of the name, whatever its case.
            EXPECT_EQ(table.Find(kByName, customer, &found), 0) << customer;
            for (const Customer& first : expected) {
                if (Lowered(first.name) != Lowered(customer.name)) continue;
                EXPECT_EQ(found, first) << customer;
                break;
            }
        }
        EXPECT_EQ(table.Close(), 0);
    }

    int32_t Transfer(int32_t operation, const std::string& from, const std::string& to) {
        Customers table(Driver(), from, record_);
        return table.Error(operation, {}, {to});
    }
    int32_t OpenError(const std::string& name) {
        Customers table(Driver(), name, record_);
        const int32_t error = table.Open();
        if (error == 0) table.Close();
        return error;
    }

    CustomerRecord record_;

private:
    pwk::test::TempDir dir_;
};

// ------------------------------------------------------------------ copy and rename

// The records, keys, memos and the collation record (the OEM flag and
// collation table the strings and keys were written with) go with the table.
TEST_F(Transfers, CopiesAndRenamesCarryRecordsKeysMemosAndTheCollation) {
    struct Case {
        const char* what;
        int32_t operation;
        const char* target;  // in the file of the case, or another
        bool sourceStays;
    } cases[] = {
        {"rename inside the file", OP_RENAME, "a.pwk\\!MOVED", false},
        {"rename into another file", OP_RENAME, "b.pwk\\!MOVED", false},
        {"copy inside the file", OP_COPY_FILE, "a.pwk\\!COPY", true},
        {"copy into another file", OP_COPY_FILE, "b.pwk\\!COPY", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = "case" + std::to_string(++n);
        fs::create_directory(Path(dir));
        const std::string source = Path(dir) + "/a.pwk\\!T";
        const std::string target = Path(dir) + "/" + c.target;
        CreateCustomers(source);
        ASSERT_EQ(Transfer(c.operation, source, target), 0);
        ExpectCustomers(target, kCustomers);
        if (c.sourceStays) {
            ExpectCustomers(source, kCustomers);
        } else {
            EXPECT_EQ(OpenError(source), 2);
        }
    }
}

// Removes the collation record of table T, as earlier driver versions left a
// table they renamed or emptied.
void DropCollationRecord(const std::string& path) {
    pwk::PwkFile file;
    ASSERT_EQ(file.Open(path.c_str(), 0x42, nullptr), 0u);
    file.EnterWriteMode();
    const pwk::TreeEntry* name = pwk::FindTableName(file, "T", 1);
    ASSERT_NE(name, nullptr);
    uint8_t key[pwk::kCollationKeyLength];
    std::memcpy(key, pwk::TableNameNumber(name), 4);
    key[4] = pwk::kCollationKind;
    key[5] = pwk::kCollationSubKey;
    pwk::TreeEntry* record = pwk::FindExact(file, key, sizeof key);
    ASSERT_NE(record, nullptr);
    pwk::DeleteEntry(file, record);
    ASSERT_EQ(pwk::Commit(file), 0u);
    file.Close();
}

// Emptying drops every record with its key entries and memo chunks, and
// writes the collation record again from the open table, so that the records
// added after it are read and found as the earlier ones were.
TEST_F(Transfers, EmptyKeepsTheCollationForTheRecordsAddedAfterIt) {
    struct Case {
        const char* what;
        bool oem;
        bool withoutRecord;  // as earlier versions left a renamed table
    } cases[] = {
        {"OEM table", true, false},
        {"ANSI table", false, false},
        {"table without a collation record", false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = Path("e" + std::to_string(++n) + ".pwk");
        const std::string name = file + "\\!T";
        CreateCustomers(name, c.oem);
        if (c.withoutRecord) DropCollationRecord(file);
        {
            ProgramCollation collation;
            Customers table(Driver(), name, record_,
                            static_cast<uint8_t>(HOSTFILE_CREATE | (c.oem ? HOSTFILE_OEM : 0)));
            ASSERT_EQ(table.Open(), 0);
            ASSERT_EQ(table.Error(OP_EMPTY_TABLE), 0);
            EXPECT_EQ(table.Count(), 0);
            EXPECT_EQ(table.KeyCount(kById), 0);
            EXPECT_EQ(table.KeyCount(kByName), 0);
            EXPECT_TRUE(table.All().empty());
            Customer found;
            EXPECT_EQ(table.Find(kById, kCustomers[0], &found), 35);
            ASSERT_EQ(table.Add(kCustomers[1]), 0);
            ASSERT_EQ(table.Add(kCustomers[3]), 0);
            ASSERT_EQ(table.Close(), 0);
        }
        ExpectCustomers(name, {kCustomers[1], kCustomers[3]});
        // Nothing of the emptied records stays: every memo chunk left is one
        // of a record that exists.
        pwk::PwkFile pwk;
        ASSERT_EQ(pwk.Open(file.c_str(), 0x40, nullptr), 0u);
        const pwk::TreeEntry* record = pwk::FindTableName(pwk, "T", 1);
        ASSERT_NE(record, nullptr);
        uint8_t table[4];
        std::memcpy(table, pwk::TableNameNumber(record), 4);
        std::vector<std::vector<uint8_t>> owners;
        for (const pwk::TreeEntry* entry = pwk::FirstOfKind(pwk, table, pwk::kMemoChunkKind);
             entry != nullptr && pwk::IsTableEntryOfKind(entry, table, pwk::kMemoChunkKind);
             entry = pwk::NextOfTable(pwk, table, entry)) {
            owners.emplace_back(pwk::EntryRecordNumber(entry), pwk::EntryRecordNumber(entry) + 4);
        }
        EXPECT_FALSE(owners.empty());
        for (const std::vector<uint8_t>& owner : owners) {
            EXPECT_NE(pwk::FindDataRecord(pwk, table, owner.data()), nullptr)
                << pwk::RawToNative(owner.data());
        }
        pwk.Close();
    }
}

// ------------------------------------------------------------------ numbers

// The file's number counter, read from its header.
uint32_t Counter(const std::string& path) {
    pwk::PwkFile file;
    EXPECT_EQ(file.Open(path.c_str(), 0x40, nullptr), 0u);
    const uint32_t counter = pwk::RawToNative(file.header.numberCounter);
    file.Close();
    return counter;
}

// Sets the number counter of a closed file.
void SetCounter(const std::string& path, uint32_t counter) {
    pwk::PwkFile file;
    ASSERT_EQ(file.Open(path.c_str(), 0x42, nullptr), 0u);
    file.EnterWriteMode();
    ASSERT_EQ(file.SyncHeader(), 0u);
    uint8_t raw[4];
    pwk::NativeToRaw(counter, raw);
    file.SetTableNumber(raw);
    file.changed = true;
    ASSERT_EQ(pwk::Commit(file), 0u);
    file.Close();
}

// Each copy numbers its records compactly: a copy of a copy of ... takes as
// many numbers as it has records, and one for the table.
TEST_F(Transfers, ManyCopiesInOneFileKeepTheCounterSmall) {
    const std::string file = Path("many.pwk");
    CreateCustomers(file + "\\!C0");
    const uint32_t start = Counter(file);
    constexpr int kCopies = 40;
    for (int i = 1; i <= kCopies; ++i) {
        const std::string from = file + "\\!C" + std::to_string(i - 1);
        ASSERT_EQ(Transfer(OP_COPY_FILE, from, file + "\\!C" + std::to_string(i)), 0) << "copy " << i;
    }
    EXPECT_EQ(Counter(file), start + kCopies * (kCustomers.size() + 1));
    for (int i : {1, 20, kCopies}) ExpectCustomers(file + "\\!C" + std::to_string(i), kCustomers);
}

// A counter that has issued its last number is an ordinary error, with a text
// that says so; nothing of the refused operation stays.
TEST_F(Transfers, ExhaustedCounterRefusesAddsCreatesAndCopies) {
    const std::string file = Path("full.pwk");
    const uint32_t last = pwk::kLargestNumber;
    CreateCustomers(file + "\\!T");
    // A copy takes a table number, a base, one number per record after it,
    // and keeps the next one free: four records need six numbers.
    SetCounter(file, last - 5);
    EXPECT_EQ(Transfer(OP_COPY_FILE, file + "\\!T", file + "\\!COPY"),
              static_cast<int32_t>(pwk::kErrorNumbersExhausted));
    EXPECT_EQ(Counter(file), last - 5);
    EXPECT_EQ(OpenError(file + "\\!COPY"), 2);
    SetCounter(file, last - 6);
    ASSERT_EQ(Transfer(OP_COPY_FILE, file + "\\!T", file + "\\!COPY"), 0);
    EXPECT_EQ(Counter(file), last - 1);
    {
        Customers table(Driver(), file + "\\!COPY", record_);
        ASSERT_EQ(table.Open(), 0);
        EXPECT_EQ(table.Add({5, "Last", "the last number"}), 0);
        const hv::Result refused = table.AddCall({6, "One more", ""});
        EXPECT_EQ(refused.error, static_cast<int32_t>(pwk::kErrorNumbersExhausted));
        EXPECT_EQ(refused.fileErrorCode, "112");
        EXPECT_NE(refused.fileErrorMessage.find("numbers"), std::string::npos) << refused.fileErrorMessage;
        EXPECT_EQ(table.Count(), 5);
        EXPECT_EQ(table.Close(), 0);
    }
    EXPECT_EQ(Counter(file), last);
    Customers fresh(Driver(), file + "\\!NEW", record_);
    EXPECT_EQ(fresh.Error(OP_CREATE), static_cast<int32_t>(pwk::kErrorNumbersExhausted));
    // Replacing a table needs a number too: the table stays.
    Customers again(Driver(), file + "\\!T", record_);
    EXPECT_EQ(again.Error(OP_CREATE), static_cast<int32_t>(pwk::kErrorNumbersExhausted));
    EXPECT_EQ(Transfer(OP_COPY_FILE, file + "\\!T", file + "\\!MORE"),
              static_cast<int32_t>(pwk::kErrorNumbersExhausted));
    EXPECT_EQ(OpenError(file + "\\!NEW"), 2);
    EXPECT_EQ(OpenError(file + "\\!MORE"), 2);
    ExpectCustomers(file + "\\!T", kCustomers);
    std::vector<Customer> expected = kCustomers;
    expected.push_back({5, "Last", "the last number"});
    ExpectCustomers(file + "\\!COPY", expected);
    // Its tables copied into a new file go on there.
    ASSERT_EQ(Transfer(OP_COPY_FILE, file + "\\!COPY", Path("next.pwk\\!T")), 0);
    Customers moved(Driver(), Path("next.pwk\\!T"), record_);
    ASSERT_EQ(moved.Open(), 0);
    EXPECT_EQ(moved.Add({6, "One more", ""}), 0);
    EXPECT_EQ(moved.Close(), 0);
}

}  // namespace
