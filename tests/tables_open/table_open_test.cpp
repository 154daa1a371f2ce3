// Opening, creating, naming, copying, renaming, emptying, removing and locking
// tables, as a program does them through the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "hvrunx/collation.h"
#include "hvrunx/name_services.h"
#include "platform/os.h"
#include "storage/commit.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/child_process.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr char kSep = '\\';
constexpr bool kCaselessNames = true;
#else
constexpr char kSep = '/';
constexpr bool kCaselessNames = false;
#endif

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write

// ID int32, NAME string 20; a unique key on ID.
struct People {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 20);
};

// The same record with a different type for ID.
struct OtherPeople {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int16);
    int name = type.Field("NAME", hv::FieldType::String, 22);
};

// One declared file bound to the driver.
class Table {
public:
    Table(const hv::Driver& driver, const std::string& name, const hv::RecordType* type,
          uint8_t flags = HOSTFILE_CREATE)
        : decl_(type) {
        decl_.SetName(name);
        decl_.SetFlags(flags);
        if (type != nullptr) decl_.AddKey({"BY_ID", "", {1}, 0});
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
    int32_t Open(intptr_t mode = kShared) { return Error(OP_OPEN, {mode}); }
    std::string Name() { return Call(OP_FILE_NAME).text.value_or("<none>"); }
    uint32_t TableNumber() {
        const Drv_FCB* block = file_->Block();
        if (block == nullptr) return 0;
        uint8_t raw[4];
        for (int i = 0; i < 4; ++i) raw[i] = block->tableNumber[i];
        return pwk::RawToNative(raw);
    }
    hv::File& File() { return *file_; }
    hv::FileDecl& Decl() { return decl_; }

private:
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

// The name the host's check makes of a file name.
std::string Normalized(const std::string& name) {
    char buffer[HOST_NAME_BUFFER];
    EXPECT_EQ(_drv_ChkName(name.c_str(), buffer, ".PWK", 0), 0) << name;
    return buffer;
}

// The big-endian number counter of a file's header.
uint32_t NumberCounter(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t header[0x18] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    return pwk::RawToNative(header + 0x14);
}

// Data records written into a table directly, as records a program added.
std::vector<uint32_t> AddRecords(const std::string& file, const std::string& table, int count) {
    pwk::PwkFile pwk;
    EXPECT_EQ(pwk.Open(file.c_str(), 0x42, nullptr), 0u);
    pwk.EnterWriteMode();
    const pwk::TreeEntry* name = pwk::FindTableName(pwk, table.c_str(), static_cast<uint32_t>(table.size()));
    EXPECT_NE(name, nullptr);
    std::vector<uint32_t> numbers;
    if (name == nullptr) return numbers;
    uint8_t number[4];
    std::memcpy(number, pwk::TableNameNumber(name), 4);
    const uint8_t image[24] = {7};
    for (int i = 0; i < count; ++i) {
        uint8_t record[4];
        pwk.NextNumber(record);
        numbers.push_back(pwk::RawToNative(record));
        pwk::InsertEntry(pwk, pwk::NewDataEntry(number, record, image, sizeof image).release());
    }
    EXPECT_EQ(pwk::Commit(pwk), 0u);
    pwk.Close();
    return numbers;
}

// The record numbers of the data records of a table, and the file's counter.
struct StoredTable {
    std::vector<uint32_t> records;
    uint32_t counter = 0;
};
StoredTable ReadRecords(const std::string& file, const std::string& table) {
    StoredTable stored;
    pwk::PwkFile pwk;
    EXPECT_EQ(pwk.Open(file.c_str(), 0x40, nullptr), 0u);
    if (const pwk::TreeEntry* name =
            pwk::FindTableName(pwk, table.c_str(), static_cast<uint32_t>(table.size()))) {
        uint8_t number[4];
        std::memcpy(number, pwk::TableNameNumber(name), 4);
        for (const pwk::TreeEntry* entry = pwk::FirstOfKind(pwk, number, pwk::kDataKind);
             entry != nullptr && pwk::IsTableEntryOfKind(entry, number, pwk::kDataKind);
             entry = pwk::NextOfTable(pwk, number, entry)) {
            stored.records.push_back(pwk::RawToNative(pwk::EntryRecordNumber(entry)));
        }
    }
    stored.counter = pwk::RawToNative(pwk.header.numberCounter);
    pwk.Close();
    return stored;
}

// True when nothing of this process holds the file: an open that denies all
// sharing succeeds.
bool NothingHolds(const std::string& file) {
    pwk::PwkFile pwk;
    const uint32_t error = pwk.Open(file.c_str(), 0x112, nullptr);
    pwk.Close();
    return error == 0;
}

// Whether any entry of the table numbered `number` is left in the file.
bool TableEntriesLeft(const std::string& path, uint32_t number) {
    pwk::PwkFile file;
    EXPECT_EQ(file.Open(path.c_str(), 0x40, nullptr), 0u);
    uint8_t raw[4];
    pwk::NativeToRaw(number, raw);
    const bool left = pwk::FirstOfTable(file, raw) != nullptr;
    file.Close();
    return left;
}

class TablesOpen : public LoadedDriver {
protected:
    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }
    std::string Directory(const std::string& leaf) const {
        const std::string path = dir_.File(leaf);
        fs::create_directory(path);
        return path;
    }
    int32_t Create(const std::string& name, const hv::RecordType* type = nullptr) {
        Table table(Driver(), name, type != nullptr ? type : &people_.type);
        return table.Error(OP_CREATE);
    }
    // Opens and closes the table; the open's error.
    int32_t OpenAndClose(const std::string& name) {
        Table table(Driver(), name, &people_.type);
        const int32_t error = table.Open();
        if (error == 0) {
            EXPECT_EQ(table.Error(OP_CLOSE), 0);
        }
        return error;
    }
    // A copy or rename (operation) of the table or file `from` to `to`.
    int32_t Transfer(int32_t operation, const std::string& from, const std::string& to) {
        Table table(Driver(), from, &people_.type);
        return table.Error(operation, {}, {to});
    }
    uint32_t NumberOf(const std::string& name) {
        Table table(Driver(), name, &people_.type);
        if (table.Open() != 0) return 0;
        return table.TableNumber();
    }

    People people_;

private:
    pwk::test::TempDir dir_;
};

// ------------------------------------------------------------------ names

TEST_F(TablesOpen, NameFormsOpenTheTableTheyName) {
    struct Case {
        const char* create;
        const char* open;
        const char* fileLeaf;  // the file the table is in
        const char* table;     // the name's table part after an open, "" for none
    } cases[] = {
        {"data", "data\\!UNNAMED", "data.PWK", ""},           {"data2\\!unnamed", "data2", "data2.PWK", ""},
        {"f.pwk\\!cust", "f.pwk\\!Cust", "f.pwk", "CUST"},    {"g\\!", "g\\!unnamed", "g.PWK", ""},
        {"h.dat\\!a\\!b", "h.dat\\!A\\!B", "h.dat", "A\\!B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.create);
        ASSERT_EQ(Create(Path(c.create)), 0);
        EXPECT_TRUE(fs::exists(Path(c.fileLeaf)));
        Table table(Driver(), Path(c.open), &people_.type);
        ASSERT_EQ(table.Open(), 0);
        std::string expected = Normalized(Path(c.fileLeaf));
        if (c.table[0] != '\0') expected += std::string("\\!") + c.table;
        EXPECT_EQ(table.Name(), expected);
        EXPECT_EQ(table.Error(OP_CLOSE), 0);
    }
}

TEST_F(TablesOpen, DirectoryBeforeSeparatorBelongsToTheFileName) {
    const std::string sub = Directory("sub");
    // "sub\!X" with sub a directory is the file "!X" in it, default table.
    ASSERT_EQ(Create(sub + "\\!X"), 0);
    const std::string file = sub + kSep + "!X.PWK";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(sub + ".PWK"));
    Table table(Driver(), sub + "\\!X", &people_.type);
    ASSERT_EQ(table.Open(), 0);
    EXPECT_EQ(table.Name(), Normalized(file));
}

TEST_F(TablesOpen, BackslashSeparatesDirectories) {
    const std::string sub = Directory("sub");
    std::string name = sub + "\\t.pwk\\!T";
    ASSERT_EQ(Create(name), 0);
    EXPECT_TRUE(fs::exists(sub + kSep + "t.pwk"));
    EXPECT_EQ(OpenAndClose(sub + kSep + "t.pwk\\!t"), 0);
}

TEST_F(TablesOpen, FileNamesCompareAsThePlatformCompares) {
    ASSERT_EQ(Create(Path("Case.pwk\\!A")), 0);
    Table first(Driver(), Path("Case.pwk\\!A"), &people_.type);
    Table second(Driver(), Path("CASE.PWK\\!A"), &people_.type);
    ASSERT_EQ(first.Open(), 0);
    if (kCaselessNames) {
        ASSERT_EQ(second.Open(), 0);
        EXPECT_EQ(V(first.File().Block()->file), V(second.File().Block()->file));
    } else {
        EXPECT_EQ(second.Open(), 2);  // another file, which does not exist
    }
}

// A file opened without sharing is found by its identity too: a second block
// of the process shares it rather than being refused by its sharing.
TEST_F(TablesOpen, BlocksOfOneProcessShareAFileOpenedWithoutSharing) {
    ASSERT_EQ(Create(Path("alone.pwk\\!T")), 0);
    Table first(Driver(), Path("alone.pwk\\!T"), &people_.type);
    Table second(Driver(), Path("alone.pwk\\!T"), &people_.type);
    ASSERT_EQ(first.Open(0x12), 0);
    ASSERT_EQ(second.Open(0x12), 0);
    EXPECT_EQ(V(first.File().Block()->file), V(second.File().Block()->file));
    EXPECT_EQ(first.Error(OP_CLOSE), 0);
    EXPECT_EQ(second.Error(OP_ADD_RECORD), 0);
    EXPECT_EQ(second.Error(OP_CLOSE), 0);
    EXPECT_EQ(ReadRecords(Path("alone.pwk"), "T").records.size(), 1u);
}

TEST(NameServices, NameCheckNormalizes) {
    const std::string sep(1, kSep);
    struct Case {
        const char* name;
        int32_t error;
        std::string ending;  // of the normalized name
    } cases[] = {
        {"", HOST_NAME_EMPTY, ""},
        {"   ", HOST_NAME_EMPTY, ""},
        {"a", 0, sep + "a.PWK"},
        {"  b.pwk  ", 0, sep + "b.pwk"},
        {"dir\\x.dat", 0, "dir" + sep + "x.dat"},
        {"d.ir/x", 0, "d.ir" + sep + "x.PWK"},
        {"up/../c", 0, sep + "c.PWK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[HOST_NAME_BUFFER] = "junk";
        ASSERT_EQ(_drv_ChkName(c.name, out, ".PWK", 0), c.error);
        const std::string name = out;
        if (c.error != 0) {
            EXPECT_EQ(name, "");
            continue;
        }
        EXPECT_TRUE(fs::path(name).is_absolute());
        ASSERT_GE(name.size(), c.ending.size());
        EXPECT_EQ(name.substr(name.size() - c.ending.size()), c.ending);
        EXPECT_EQ(name.find(".."), std::string::npos);
    }
    char out[HOST_NAME_BUFFER];
    EXPECT_EQ(_drv_ChkName(nullptr, out, ".PWK", 0), HOST_NAME_EMPTY);
    EXPECT_EQ(_drv_ChkName(std::string(HOST_NAME_BUFFER, 'n').c_str(), out, ".PWK", 0), HOST_NAME_TOO_LONG);
}

TEST(NameServices, WholeFileCopyAndRenameRefusals) {
    pwk::test::TempDir dir;
    const std::string a = dir.File("a.bin");
    const std::string b = dir.File("b.bin");
    std::ofstream(a, std::ios::binary) << "first";
    std::ofstream(b, std::ios::binary) << "second file";
    EXPECT_EQ(_drv_CopyOrRenameFile(dir.File("none").c_str(), b.c_str(), 0), 2);
    EXPECT_EQ(_drv_CopyOrRenameFile(a.c_str(), a.c_str(), 0), 5);
    EXPECT_EQ(_drv_CopyOrRenameFile(a.c_str(), b.c_str(), 1), 80);
    EXPECT_EQ(fs::file_size(b), 11u);
    ASSERT_EQ(_drv_CopyOrRenameFile(a.c_str(), b.c_str(), 0), 0);
    EXPECT_EQ(fs::file_size(b), 5u);
    EXPECT_EQ(_drv_PathIsDirectory(dir.path().c_str()), 1);
    EXPECT_EQ(_drv_PathIsDirectory(a.c_str()), 0);
}

// ------------------------------------------------------------------ lifecycle

TEST_F(TablesOpen, OpenReportsModeToTheHostAndCloseReleases) {
    struct Case {
        intptr_t mode;
        bool bit6;  // mode not a multiple of 4
        bool bit7;  // mode with a sharing bit 0x10 or 0x20
    } cases[] = {{0x42, true, false}, {0x12, true, true}, {0x20, false, true}, {0x40, false, false}};
    ASSERT_EQ(Create(Path("life.pwk\\!T")), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Table table(Driver(), Path("life.pwk\\!T"), &people_.type);
        ASSERT_EQ(table.Open(c.mode), 0);
        const Drv_FCB* block = table.File().Block();
        EXPECT_EQ(V(block->accessMode), static_cast<uint32_t>(c.mode));
        EXPECT_EQ((V(block->stateWord) & STATE_MODE_NOT_MULTIPLE_OF_4) != 0, c.bit6);
        EXPECT_EQ((V(block->stateWord) & STATE_MODE_SHARING) != 0, c.bit7);
        EXPECT_TRUE(hv::host::IsActive(table.File().Host()));
        EXPECT_EQ(hv::host::ActivationMode(table.File().Host()), static_cast<uint32_t>(c.mode));
        const uint32_t closes = hv::host::ThreadedCloses(table.File().Host());
        ASSERT_EQ(table.Error(OP_CLOSE), 0);
        EXPECT_FALSE(hv::host::IsActive(table.File().Host()));
        EXPECT_EQ(hv::host::ThreadedCloses(table.File().Host()), closes + 1);
    }
    // Reopened after every close.
    EXPECT_EQ(OpenAndClose(Path("life.pwk\\!T")), 0);
}

TEST_F(TablesOpen, OpenAndCreateErrors) {
    ASSERT_EQ(Create(Path("e.pwk\\!T")), 0);
    OtherPeople other;
    struct Case {
        const char* what;
        std::string name;
        const hv::RecordType* type;
        uint8_t flags;
        int32_t operation;
        int32_t error;
    } cases[] = {
        {"missing table", Path("e.pwk\\!NONE"), &people_.type, HOSTFILE_CREATE, OP_OPEN, 2},
        {"missing file", Path("none.pwk\\!T"), &people_.type, HOSTFILE_CREATE, OP_OPEN, 2},
        {"empty name", "", &people_.type, HOSTFILE_CREATE, OP_OPEN, 45},
        {"differing declaration", Path("e.pwk\\!T"), &other.type, HOSTFILE_CREATE, OP_OPEN, 47},
        {"create not allowed", Path("e.pwk\\!NEW"), &people_.type, 0, OP_CREATE, 54},
        {"not a Pinewick file", Path("text.pwk\\!T"), &people_.type, HOSTFILE_CREATE, OP_OPEN, 36},
    };
    std::ofstream(Path("text.pwk"), std::ios::binary) << std::string(600, 't');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table table(Driver(), c.name, c.type, c.flags);
        if (c.operation == OP_OPEN) {
            EXPECT_EQ(table.Open(), c.error);
            // A failed open leaves no block behind.
            EXPECT_EQ(table.File().Block(), nullptr);
        } else {
            EXPECT_EQ(table.Error(c.operation), c.error);
        }
    }
    EXPECT_FALSE(fs::exists(Path("none.pwk")));
    EXPECT_EQ(OpenAndClose(Path("e.pwk\\!NEW")), 2);
}

TEST_F(TablesOpen, UndeclaredRecordReadsTheStoredDefinition) {
    ASSERT_EQ(Create(Path("u.pwk\\!T")), 0);
    Table table(Driver(), Path("u.pwk\\!T"), &people_.type);
    table.Decl().SetRecordLength(0);
    ASSERT_EQ(table.Open(), 0);
    const Drv_FCB* block = table.File().Block();
    EXPECT_EQ(V(block->recordLength), people_.type.Length());
    EXPECT_EQ(V(block->fieldCount), 2u);
    EXPECT_EQ(V(block->keyCount), 1u);
}

TEST_F(TablesOpen, TablesOfOneFileShareOnePwkFile) {
    ASSERT_EQ(Create(Path("s.pwk\\!A")), 0);
    ASSERT_EQ(Create(Path("s.pwk\\!B")), 0);
    Table a(Driver(), Path("s.pwk\\!A"), &people_.type);
    Table b(Driver(), Path("s.pwk\\!B"), &people_.type);
    Table alsoA(Driver(), Path("s.pwk\\!a"), &people_.type);
    ASSERT_EQ(a.Open(), 0);
    ASSERT_EQ(b.Open(), 0);
    ASSERT_EQ(alsoA.Open(), 0);
    EXPECT_EQ(V(a.File().Block()->file), V(b.File().Block()->file));
    EXPECT_EQ(V(a.File().Block()->file), V(alsoA.File().Block()->file));
    EXPECT_NE(a.TableNumber(), b.TableNumber());
    EXPECT_EQ(a.TableNumber(), alsoA.TableNumber());
    ASSERT_EQ(a.Error(OP_CLOSE), 0);
    // The file stays open for the others.
    const hv::Result size = b.Call(OP_SIZE);
    EXPECT_EQ(size.error, 0);
    EXPECT_EQ(static_cast<uint64_t>(size.value), fs::file_size(Path("s.pwk")));
    EXPECT_EQ(b.Error(OP_FLUSH), 0);
    EXPECT_EQ(b.Error(OP_CLOSE), 0);
    EXPECT_EQ(alsoA.Error(OP_CLOSE), 0);
}

// True when no handle but the caller's holds a reader slot of the file: a
// commit through another handle would lock them all at once.
bool NoReaderSlotHeld(const std::string& file) {
    pwk::PwkFile probe;
    if (probe.Open(file.c_str(), 0x40, nullptr) != 0) return false;
    probe.EndOperation();
    const bool free = probe.Lock(0, pwk::PwkFile::kAllSlotsLock, false) == 0;
    probe.Close();
    return free;
}

// Each close releases the closing block's share of its file, whatever order
// the blocks close in, and leaves no operation lock held for the blocks that
// stay.
TEST_F(TablesOpen, ClosesInAnyOrderReleaseTheirOwnShare) {
    ASSERT_EQ(Create(Path("a.pwk\\!T")), 0);
    ASSERT_EQ(Create(Path("b.pwk\\!T")), 0);
    Table firstA(Driver(), Path("a.pwk\\!T"), &people_.type);
    Table onlyB(Driver(), Path("b.pwk\\!T"), &people_.type);
    Table secondA(Driver(), Path("a.pwk\\!T"), &people_.type);
    ASSERT_EQ(firstA.Open(), 0);
    ASSERT_EQ(onlyB.Open(), 0);
    ASSERT_EQ(secondA.Open(), 0);
    ASSERT_EQ(firstA.Error(OP_CLOSE), 0);
    EXPECT_FALSE(NothingHolds(Path("b.pwk")));
    EXPECT_FALSE(NothingHolds(Path("a.pwk")));
    EXPECT_TRUE(NoReaderSlotHeld(Path("a.pwk")));
    EXPECT_EQ(onlyB.Error(OP_ADD_RECORD), 0);
    EXPECT_EQ(secondA.Error(OP_ADD_RECORD), 0);
    ASSERT_EQ(onlyB.Error(OP_CLOSE), 0);
    EXPECT_TRUE(NothingHolds(Path("b.pwk")));
    EXPECT_EQ(secondA.Call(OP_COUNT_RECORDS).value, 1);
    ASSERT_EQ(secondA.Error(OP_CLOSE), 0);
    EXPECT_TRUE(NothingHolds(Path("a.pwk")));
}

TEST_F(TablesOpen, CreateReplacesAnExistingTable) {
    ASSERT_EQ(Create(Path("r.pwk\\!T")), 0);
    const uint32_t first = NumberOf(Path("r.pwk\\!T"));
    ASSERT_NE(first, 0u);
    ASSERT_EQ(AddRecords(Path("r.pwk"), "T", 2).size(), 2u);
    ASSERT_EQ(Create(Path("r.pwk\\!T")), 0);
    const uint32_t second = NumberOf(Path("r.pwk\\!T"));
    EXPECT_GT(second, first);
    // Nothing of the old table stays.
    EXPECT_TRUE(ReadRecords(Path("r.pwk"), "T").records.empty());
    pwk::PwkFile file;
    ASSERT_EQ(file.Open(Path("r.pwk").c_str(), 0x40, nullptr), 0u);
    uint8_t old[4];
    pwk::NativeToRaw(first, old);
    EXPECT_EQ(pwk::FirstOfTable(file, old), nullptr);
    file.Close();
}

TEST_F(TablesOpen, OpenWithTheCreateBitReplacesTheTable) {
    ASSERT_EQ(Create(Path("oc.pwk\\!T")), 0);
    const uint32_t first = NumberOf(Path("oc.pwk\\!T"));
    {
        Table table(Driver(), Path("oc.pwk\\!T"), &people_.type);
        ASSERT_EQ(table.Open(0x142), 0);
        EXPECT_GT(table.TableNumber(), first);
    }
    // And creates the file when it is missing.
    Table fresh(Driver(), Path("ocnew.pwk\\!T"), &people_.type);
    EXPECT_EQ(fresh.Open(0x142), 0);
    EXPECT_TRUE(fs::exists(Path("ocnew.pwk")));
}

// Batched writes wait for the end of the batch; a close whose commit fails
// reports it and leaves the host's bookkeeping as it was.
TEST_F(TablesOpen, BatchedChangesCommitAtTheEndOfTheBatchOrAtClose) {
    ASSERT_EQ(Create(Path("b.pwk\\!T")), 0);
    Table table(Driver(), Path("b.pwk\\!T"), &people_.type);
    ASSERT_EQ(table.Open(), 0);
    pwk::os::FaultPlan::Reset();
    ASSERT_EQ(table.Error(OP_BEGIN_BATCH), 0);
    ASSERT_EQ(table.Error(OP_EMPTY_TABLE), 0);
    EXPECT_EQ(pwk::os::FaultPlan::Writes(), 0u);
    ASSERT_EQ(table.Error(OP_END_BATCH), 0);
    const uint32_t committed = pwk::os::FaultPlan::Writes();
    EXPECT_GT(committed, 0u);

    ASSERT_EQ(table.Error(OP_BEGIN_BATCH), 0);
    ASSERT_EQ(table.Error(OP_EMPTY_TABLE), 0);
    EXPECT_EQ(pwk::os::FaultPlan::Writes(), committed);
    pwk::os::FaultPlan::FailWrite(1, 112);
    const uint32_t closes = hv::host::ThreadedCloses(table.File().Host());
    EXPECT_EQ(table.Error(OP_CLOSE), 112);
    pwk::os::FaultPlan::Reset();
    EXPECT_EQ(hv::host::ThreadedCloses(table.File().Host()), closes);
    EXPECT_TRUE(hv::host::IsActive(table.File().Host()));
    // The failed commit left the file as it was committed.
    EXPECT_EQ(OpenAndClose(Path("b.pwk\\!T")), 0);
}

TEST_F(TablesOpen, SizeIsTheFileLengthOrTheRecordLength) {
    ASSERT_EQ(Create(Path("z.pwk\\!T")), 0);
    Table table(Driver(), Path("z.pwk\\!T"), &people_.type);
    EXPECT_EQ(table.Error(OP_SIZE), 37);
    ASSERT_EQ(table.Open(), 0);
    hv::Result size = table.Call(OP_SIZE);
    EXPECT_EQ(size.error, 0);
    EXPECT_EQ(static_cast<uint64_t>(size.value), fs::file_size(Path("z.pwk")));
    EXPECT_GT(size.value, 512);
    table.File().SetRecordLengthMode(true);
    size = table.Call(OP_SIZE);
    EXPECT_EQ(size.error, 0);
    EXPECT_EQ(size.value, static_cast<intptr_t>(people_.type.Length()));
}

// ------------------------------------------------------------------ remove and empty

TEST_F(TablesOpen, RemoveDropsTheTableAndTheLastRemovesTheFile) {
    ASSERT_EQ(Create(Path("rm.pwk\\!A")), 0);
    ASSERT_EQ(Create(Path("rm.pwk\\!B")), 0);
    {
        Table a(Driver(), Path("rm.pwk\\!A"), &people_.type);
        EXPECT_EQ(a.Error(OP_REMOVE), 0);
    }
    EXPECT_TRUE(fs::exists(Path("rm.pwk")));
    EXPECT_EQ(OpenAndClose(Path("rm.pwk\\!A")), 2);
    EXPECT_EQ(OpenAndClose(Path("rm.pwk\\!B")), 0);
    {
        Table missing(Driver(), Path("rm.pwk\\!A"), &people_.type);
        EXPECT_EQ(missing.Error(OP_REMOVE), 2);
        Table b(Driver(), Path("rm.pwk\\!B"), &people_.type);
        EXPECT_EQ(b.Error(OP_REMOVE), 0);
    }
    EXPECT_FALSE(fs::exists(Path("rm.pwk")));
}

TEST_F(TablesOpen, RemoveIgnoresADifferingDeclaration) {
    ASSERT_EQ(Create(Path("rd.pwk\\!A")), 0);
    OtherPeople other;
    Table a(Driver(), Path("rd.pwk\\!A"), &other.type);
    EXPECT_EQ(a.Error(OP_REMOVE), 0);
    EXPECT_FALSE(fs::exists(Path("rd.pwk")));
}

TEST_F(TablesOpen, EmptyKeepsTheDefinition) {
    ASSERT_EQ(Create(Path("em.pwk\\!T")), 0);
    {
        Table table(Driver(), Path("em.pwk\\!T"), &people_.type);
        EXPECT_EQ(table.Error(OP_EMPTY_TABLE), 37);
        ASSERT_EQ(table.Open(), 0);
        const uint32_t number = table.TableNumber();
        EXPECT_EQ(table.Error(OP_EMPTY_TABLE), 0);
        EXPECT_EQ(table.TableNumber(), number);
        EXPECT_EQ(table.Error(OP_CLOSE), 0);
    }
    Table undeclared(Driver(), Path("em.pwk\\!T"), &people_.type);
    undeclared.Decl().SetRecordLength(0);
    ASSERT_EQ(undeclared.Open(), 0);
    EXPECT_EQ(V(undeclared.File().Block()->recordLength), people_.type.Length());
    EXPECT_EQ(V(undeclared.File().Block()->keyCount), 1u);
}

// ------------------------------------------------------------------ copy and rename

TEST_F(TablesOpen, CopyTableIntoAnotherFile) {
    ASSERT_EQ(Create(Path("c1.pwk\\!T")), 0);
    ASSERT_EQ(Transfer(OP_COPY_FILE, Path("c1.pwk\\!T"), Path("c2.pwk\\!u")), 0);
    EXPECT_EQ(OpenAndClose(Path("c1.pwk\\!T")), 0);
    const uint32_t copied = NumberOf(Path("c2.pwk\\!U"));
    ASSERT_NE(copied, 0u);
    // The copy's record base was issued after its table number.
    EXPECT_GT(NumberCounter(Path("c2.pwk")), copied);
}

// Replaces the count of a table's statistics record, as a damaged file has it
// when a walk in key order misses some of its records.
void SetRecordCount(const std::string& file, const std::string& table, uint32_t count) {
    pwk::PwkFile pwk;
    ASSERT_EQ(pwk.Open(file.c_str(), 0x42, nullptr), 0u);
    pwk.EnterWriteMode();
    const pwk::TreeEntry* name = pwk::FindTableName(pwk, table.c_str(), static_cast<uint32_t>(table.size()));
    ASSERT_NE(name, nullptr);
    uint8_t number[4];
    std::memcpy(number, pwk::TableNameNumber(name), 4);
    pwk::OwnedEntry key = pwk::NewStatisticsEntry(number, pwk::kTableStatistics, 0, 0);
    pwk::TreeEntry* statistics = pwk::FindExact(pwk, key.get());
    ASSERT_NE(statistics, nullptr);
    pwk::DeleteEntry(pwk, statistics);
    pwk::InsertEntry(pwk, pwk::NewStatisticsEntry(number, pwk::kTableStatistics, count, 0).release());
    ASSERT_EQ(pwk::Commit(pwk), 0u);
    pwk.Close();
}

// A copy meets every record its table counts, or it fails (90) and changes
// nothing: a walk that meets fewer went past entries of a damaged tree.
TEST_F(TablesOpen, CopyThatMeetsFewerRecordsThanCountedFails) {
    ASSERT_EQ(Create(Path("few.pwk\\!T")), 0);
    ASSERT_EQ(AddRecords(Path("few.pwk"), "T", 3).size(), 3u);
    for (const uint32_t count : {3u, 4u}) {
        SCOPED_TRACE(count);
        SetRecordCount(Path("few.pwk"), "T", count);
        const std::string target = "copy" + std::to_string(count) + ".pwk";
        EXPECT_EQ(Transfer(OP_COPY_FILE, Path("few.pwk\\!T"), Path(target + "\\!U")), count == 3 ? 0 : 90);
        EXPECT_EQ(fs::exists(Path(target)), count == 3);
    }
    EXPECT_EQ(ReadRecords(Path("few.pwk"), "T").records.size(), 3u);
}

TEST_F(TablesOpen, CopiedRecordsAreRenumberedBelowTheTargetCounter) {
    ASSERT_EQ(Create(Path("d1.pwk\\!T")), 0);
    ASSERT_EQ(Create(Path("d2.pwk\\!FIRST")), 0);
    const std::vector<uint32_t> added = AddRecords(Path("d1.pwk"), "T", 3);
    ASSERT_EQ(added.size(), 3u);

    ASSERT_EQ(Transfer(OP_COPY_FILE, Path("d1.pwk\\!T"), Path("d2.pwk\\!U")), 0);
    const StoredTable copy = ReadRecords(Path("d2.pwk"), "U");
    ASSERT_EQ(copy.records.size(), 3u);
    for (uint32_t record : copy.records) EXPECT_LE(record, copy.counter);
    EXPECT_EQ(ReadRecords(Path("d1.pwk"), "T").records, added);

    // A rename into another file moves them: none are left behind.
    ASSERT_EQ(Transfer(OP_RENAME, Path("d1.pwk\\!T"), Path("d2.pwk\\!V")), 0);
    EXPECT_EQ(ReadRecords(Path("d2.pwk"), "V").records.size(), 3u);
    EXPECT_TRUE(ReadRecords(Path("d1.pwk"), "T").records.empty());
    EXPECT_EQ(OpenAndClose(Path("d2.pwk\\!V")), 0);
}

// A whole-file copy of a file this process has open copies the whole file, its
// uncommitted changes committed first; it never becomes a table copy. A rename
// of such a file, or a copy onto it, would pull it from under its blocks.
TEST_F(TablesOpen, WholeFileCopyOfAFileOpenHereIsTheWholeFile) {
    ASSERT_EQ(Create(Path("o1.pwk")), 0);
    ASSERT_EQ(Create(Path("o1.pwk\\!B")), 0);
    ASSERT_EQ(AddRecords(Path("o1.pwk"), "B", 2).size(), 2u);
    ASSERT_EQ(Create(Path("busy.pwk")), 0);
    Table open(Driver(), Path("o1.pwk"), &people_.type);
    ASSERT_EQ(open.Open(), 0);
    ASSERT_EQ(open.Error(OP_BEGIN_BATCH), 0);
    ASSERT_EQ(open.Error(OP_ADD_RECORD), 0);
    Table busy(Driver(), Path("busy.pwk"), &people_.type);
    ASSERT_EQ(busy.Open(), 0);

    ASSERT_EQ(Transfer(OP_COPY_FILE, Path("o1.pwk"), Path("o2.pwk")), 0);
    EXPECT_EQ(ReadRecords(Path("o2.pwk"), "UNNAMED").records.size(), 1u) << "the batched add";
    EXPECT_EQ(ReadRecords(Path("o2.pwk"), "B").records.size(), 2u) << "every table";
    EXPECT_EQ(Transfer(OP_RENAME, Path("o1.pwk"), Path("o3.pwk")), 5);
    EXPECT_TRUE(fs::exists(Path("o1.pwk")));
    EXPECT_FALSE(fs::exists(Path("o3.pwk")));
    EXPECT_EQ(Transfer(OP_COPY_FILE, Path("o2.pwk"), Path("busy.pwk")), 5);
    EXPECT_EQ(busy.Error(OP_COUNT_RECORDS), 0);
    const int32_t id = 2;
    std::memcpy(open.File().Record(), &id, sizeof id);
    EXPECT_EQ(open.Error(OP_ADD_RECORD), 0);
    EXPECT_EQ(open.Error(OP_CLOSE), 0);
    EXPECT_EQ(ReadRecords(Path("o1.pwk"), "UNNAMED").records.size(), 2u);
}

// A failed copy or rename creates no target file (which would read as a
// damaged file afterwards), and changes neither file.
TEST_F(TablesOpen, FailedCopiesAndRenamesLeaveNoTarget) {
    ASSERT_EQ(Create(Path("have.pwk\\!T")), 0);
    OtherPeople other;
    struct Case {
        const char* what;
        int32_t operation;
        std::string from;
        const hv::RecordType* type;
        const char* target;  // the target file
        const char* table;   // the target's table part
        int32_t error;
    } cases[] = {
        {"table of a missing file", OP_COPY_FILE, Path("none.pwk\\!T"), &people_.type, "t1.pwk", "\\!U", 2},
        {"missing table", OP_RENAME, Path("have.pwk\\!NONE"), &people_.type, "t2.pwk", "\\!U", 2},
        {"differing declaration", OP_COPY_FILE, Path("have.pwk\\!T"), &other.type, "t3.pwk", "\\!U", 47},
        {"missing whole file", OP_COPY_FILE, Path("none.pwk"), &people_.type, "t4.pwk", "", 2},
        {"missing whole file renamed", OP_RENAME, Path("none.pwk"), &people_.type, "t5.pwk", "", 2},
        {"target not a Pinewick file", OP_COPY_FILE, Path("have.pwk\\!T"), &people_.type, "text.pwk", "\\!U",
         36},
    };
    std::ofstream(Path("text.pwk"), std::ios::binary) << std::string(600, 't');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table table(Driver(), c.from, c.type);
        EXPECT_EQ(table.Error(c.operation, {}, {Path(c.target) + c.table}), c.error);
        if (c.error != 36) {
            EXPECT_FALSE(fs::exists(Path(c.target)));
        }
    }
    EXPECT_EQ(fs::file_size(Path("text.pwk")), 600u);
    EXPECT_EQ(OpenAndClose(Path("have.pwk\\!T")), 0);
    EXPECT_TRUE(NothingHolds(Path("have.pwk")));
}

// A copy or rename whose commit fails changes neither file: a rename into
// another file keeps its table where it was, and a target file it created goes.
TEST_F(TablesOpen, FailedCommitOfACopyOrRenameChangesNeitherFile) {
    ASSERT_EQ(Create(Path("keep.pwk\\!T")), 0);
    ASSERT_EQ(AddRecords(Path("keep.pwk"), "T", 3).size(), 3u);
    ASSERT_EQ(Create(Path("there.pwk\\!OTHER")), 0);
    for (const char* target : {"there.pwk\\!T", "new.pwk\\!T", "keep.pwk\\!MOVED"}) {
        for (const int32_t operation : {OP_RENAME, OP_COPY_FILE}) {
            SCOPED_TRACE(std::string(target) + (operation == OP_RENAME ? " rename" : " copy"));
            // The first write of the target's commit fails; the source's
            // close would write its half of a rename.
            pwk::os::FaultPlan::Reset();
            pwk::os::FaultPlan::FailWrite(1, 112);
            EXPECT_EQ(Transfer(operation, Path("keep.pwk\\!T"), Path(target)), 112);
            pwk::os::FaultPlan::Reset();
            EXPECT_EQ(ReadRecords(Path("keep.pwk"), "T").records.size(), 3u);
            EXPECT_EQ(OpenAndClose(Path(target)), 2);
        }
    }
    EXPECT_FALSE(fs::exists(Path("new.pwk")));
    EXPECT_EQ(OpenAndClose(Path("there.pwk\\!OTHER")), 0);
    // Committed, they leave nothing held either.
    ASSERT_EQ(Transfer(OP_RENAME, Path("keep.pwk\\!T"), Path("there.pwk\\!T")), 0);
    ASSERT_EQ(Transfer(OP_COPY_FILE, Path("there.pwk\\!T"), Path("new.pwk\\!T")), 0);
    EXPECT_EQ(ReadRecords(Path("new.pwk"), "T").records.size(), 3u);
    for (const char* file : {"keep.pwk", "there.pwk", "new.pwk"})
        EXPECT_TRUE(NothingHolds(Path(file))) << file;
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A refused copy discards nothing: another block's uncommitted work on the
// file stays to be committed.
TEST_F(TablesOpen, RefusedCopyKeepsWhatOtherBlocksHaveNotCommitted) {
    ASSERT_EQ(Create(Path("busy.pwk\\!T")), 0);
    Table batch(Driver(), Path("busy.pwk\\!T"), &people_.type);
    ASSERT_EQ(batch.Open(), 0);
    ASSERT_EQ(batch.Error(OP_BEGIN_BATCH), 0);
    ASSERT_EQ(batch.Error(OP_ADD_RECORD), 0);
    EXPECT_EQ(Transfer(OP_COPY_FILE, Path("busy.pwk\\!T"), Path("busy.pwk\\!t")), 5);
    ASSERT_EQ(batch.Error(OP_END_BATCH), 0);
    EXPECT_EQ(batch.Error(OP_CLOSE), 0);
    EXPECT_EQ(ReadRecords(Path("busy.pwk"), "T").records.size(), 1u);
}

// A copy or rename that meets a damaged entry of its source half way stops
// with the internal error, and neither file keeps anything of it.
TEST_F(TablesOpen, InternalErrorHalfWayThroughACopyChangesNeitherFile) {
    ASSERT_EQ(Create(Path("src.pwk\\!T")), 0);
    ASSERT_EQ(AddRecords(Path("src.pwk"), "T", 3).size(), 3u);
    {
        // A data record's kind with a key too short for a record number.
        pwk::PwkFile file;
        ASSERT_EQ(file.Open(Path("src.pwk").c_str(), 0x42, nullptr), 0u);
        file.EnterWriteMode();
        const pwk::TreeEntry* name = pwk::FindTableName(file, "T", 1);
        ASSERT_NE(name, nullptr);
        uint8_t key[7] = {0, 0, 0, 0, pwk::kDataKind, 0xFF, 0xFF};
        std::memcpy(key, pwk::TableNameNumber(name), 4);
        const uint8_t value[8] = {};
        pwk::InsertEntry(file, pwk::NewEntry(key, sizeof key, value, sizeof value));
        ASSERT_EQ(pwk::Commit(file), 0u);
        file.Close();
    }
    ASSERT_EQ(Create(Path("dst.pwk\\!OTHER")), 0);
    ASSERT_EQ(OpenAndClose(Path("src.pwk\\!T")), 0);  // cut to its data end, as every close does
    const std::string source = FileBytes(Path("src.pwk"));
    const std::string target = FileBytes(Path("dst.pwk"));
    for (const int32_t operation : {OP_COPY_FILE, OP_RENAME}) {
        SCOPED_TRACE(operation == OP_RENAME ? "rename" : "copy");
        Table table(Driver(), Path("src.pwk\\!T"), &people_.type);
        const hv::Result result = table.Call(operation, {}, {Path("dst.pwk\\!U")});
        EXPECT_EQ(result.error, 90);
        EXPECT_EQ(result.fileErrorCode, "2500");
        EXPECT_EQ(table.Error(OP_CLOSE), 0);
        EXPECT_TRUE(FileBytes(Path("src.pwk")) == source);
        EXPECT_TRUE(FileBytes(Path("dst.pwk")) == target);
        EXPECT_TRUE(NothingHolds(Path("src.pwk")));
        EXPECT_TRUE(NothingHolds(Path("dst.pwk")));
    }
}

TEST_F(TablesOpen, CopyOntoAnExistingTableReplacesIt) {
    ASSERT_EQ(Create(Path("c3.pwk\\!T")), 0);
    ASSERT_EQ(Create(Path("c4.pwk\\!U")), 0);
    ASSERT_EQ(AddRecords(Path("c4.pwk"), "U", 2).size(), 2u);
    const uint32_t old = NumberOf(Path("c4.pwk\\!U"));
    ASSERT_EQ(Transfer(OP_COPY_FILE, Path("c3.pwk\\!T"), Path("c4.pwk\\!U")), 0);
    const uint32_t replaced = NumberOf(Path("c4.pwk\\!U"));
    EXPECT_NE(replaced, 0u);
    EXPECT_NE(replaced, old);
    EXPECT_FALSE(TableEntriesLeft(Path("c4.pwk"), old));
    EXPECT_TRUE(ReadRecords(Path("c4.pwk"), "U").records.empty());
}

TEST_F(TablesOpen, CopyInsideOneFileAndOntoItself) {
    ASSERT_EQ(Create(Path("c5.pwk\\!T")), 0);
    const uint32_t original = NumberOf(Path("c5.pwk\\!T"));
    ASSERT_EQ(Transfer(OP_COPY_FILE, Path("c5.pwk\\!T"), Path("c5.pwk\\!COPY")), 0);
    EXPECT_GT(NumberOf(Path("c5.pwk\\!COPY")), original);
    EXPECT_EQ(NumberOf(Path("c5.pwk\\!T")), original);
    EXPECT_EQ(Transfer(OP_COPY_FILE, Path("c5.pwk\\!T"), Path("c5.pwk\\!t")), 5);
    EXPECT_EQ(NumberOf(Path("c5.pwk\\!T")), original);
}

TEST_F(TablesOpen, RenameTable) {
    ASSERT_EQ(Create(Path("n.pwk\\!A")), 0);
    ASSERT_EQ(Create(Path("n.pwk\\!B")), 0);
    const uint32_t a = NumberOf(Path("n.pwk\\!A"));
    EXPECT_EQ(Transfer(OP_RENAME, Path("n.pwk\\!A"), Path("n.pwk\\!B")), 5);
    EXPECT_EQ(NumberOf(Path("n.pwk\\!A")), a);
    EXPECT_EQ(Transfer(OP_RENAME, Path("n.pwk\\!A"), Path("n.pwk\\!c")), 0);
    // Inside one file the table keeps its number.
    EXPECT_EQ(OpenAndClose(Path("n.pwk\\!A")), 2);
    EXPECT_EQ(NumberOf(Path("n.pwk\\!C")), a);
    EXPECT_EQ(Transfer(OP_RENAME, Path("n.pwk\\!C"), Path("other.pwk\\!D")), 0);
    EXPECT_EQ(OpenAndClose(Path("n.pwk\\!C")), 2);
    EXPECT_EQ(OpenAndClose(Path("other.pwk\\!D")), 0);
    EXPECT_EQ(OpenAndClose(Path("n.pwk\\!B")), 0);
}

TEST_F(TablesOpen, WholeFileCopyAndRename) {
    ASSERT_EQ(Create(Path("w1.pwk")), 0);
    const std::string sub = Directory("sub");
    struct Case {
        const char* what;
        int32_t operation;
        std::string from;
        std::string to;
        std::string created;  // the file that must exist afterwards
        bool fromRemains;
    } cases[] = {
        {"copy", OP_COPY_FILE, Path("w1.pwk"), Path("w2.pwk"), Path("w2.pwk"), true},
        {"copy into a directory", OP_COPY_FILE, Path("w2.pwk"), sub, sub + kSep + "w2.pwk", true},
        {"rename", OP_RENAME, Path("w1.pwk"), Path("w3"), Path("w3.PWK"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Transfer(c.operation, c.from, c.to), 0);
        EXPECT_TRUE(fs::exists(c.created));
        EXPECT_EQ(fs::exists(c.from), c.fromRemains);
        EXPECT_EQ(OpenAndClose(c.created), 0);
    }
}

// ------------------------------------------------------------------ table locks

// args: file, table number. Whether another process holds that table's lock:
// the exit code is the answer of one try at it (0 or 33), without the pause of
// operation 21.
PWK_CHILD(TryTableHold) {
    pwk::PwkFile file;
    if (file.Open(args[0].c_str(), 0x102, nullptr) != 0) return 100;
    file.EndOperation();
    return static_cast<int>(file.Hold(static_cast<uint32_t>(std::stoul(args[1]))));
}

// args: table. Two blocks of this process ask for the table lock without a
// time limit. 0, or the number of the answer that was wrong; the time limit
// turns a wait for ever into a failure.
PWK_CHILD(LockTableTwiceInOneProcess) {
    pwk::test::LimitRunTime(60);
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    People people;
    Table first(driver, args[0], &people.type);
    Table second(driver, args[0], &people.type);
    if (first.Open() != 0 || second.Open() != 0) return 101;
    if (first.Error(OP_LOCK_TABLE) != 0) return 1;
    if (first.Error(OP_LOCK_TABLE) != 0) return 2;
    if (second.Error(OP_LOCK_TABLE) != 32) return 3;
    if (first.Error(OP_CLOSE) != 0) return 4;
    if (second.Error(OP_LOCK_TABLE) != 0) return 5;
    return second.Error(OP_CLOSE);
}

// A table lock belongs to the block that took it. Another block of the same
// process is refused at once (32): no wait could end the conflict, since only
// this process can release the lock. Only the holder unlocks it, and closing
// the holder's table releases it.
TEST_F(TablesOpen, TableLockBelongsToTheBlockThatTookIt) {
    ASSERT_EQ(Create(Path("l.pwk\\!T")), 0);
    ASSERT_EQ(Create(Path("l.pwk\\!OTHER")), 0);
    const std::string name = Path("l.pwk\\!T");
    EXPECT_EQ(pwk::test::RunChild("LockTableTwiceInOneProcess", {name}), 0);

    Table first(Driver(), name, &people_.type);
    Table second(Driver(), name, &people_.type);
    Table other(Driver(), Path("l.pwk\\!OTHER"), &people_.type);
    for (const int32_t operation : {OP_LOCK_TABLE, OP_LOCK_TABLE_WAIT, OP_UNLOCK_TABLE}) {
        EXPECT_EQ(first.Error(operation, {0}), 37) << "a table that is not open, operation " << operation;
    }
    ASSERT_EQ(first.Open(), 0);
    ASSERT_EQ(second.Open(), 0);
    ASSERT_EQ(other.Open(), 0);
    const std::string number = std::to_string(first.TableNumber());
    EXPECT_EQ(first.Error(OP_UNLOCK_TABLE), 80) << "nobody holds it";
    ASSERT_EQ(first.Error(OP_LOCK_TABLE), 0);
    EXPECT_EQ(first.Error(OP_LOCK_TABLE_WAIT, {5}), 0) << "the holder asks again";
    const uint32_t start = Hol$clock();
    EXPECT_EQ(second.Error(OP_LOCK_TABLE_WAIT, {5}), 32);
    EXPECT_LT(Hol$clock() - start, 500u) << "refused at once, not after the five seconds";
    EXPECT_EQ(other.Error(OP_LOCK_TABLE_WAIT, {0}), 0) << "another table's lock is another lock";

    EXPECT_EQ(second.Error(OP_UNLOCK_TABLE), 80) << "only the holder unlocks";
    EXPECT_EQ(pwk::test::RunChild("TryTableHold", {Path("l.pwk"), number}), 33) << "still held";
    EXPECT_EQ(first.Error(OP_UNLOCK_TABLE), 0);
    EXPECT_EQ(first.Error(OP_UNLOCK_TABLE), 80);
    EXPECT_EQ(second.Error(OP_LOCK_TABLE_WAIT, {0}), 0);
    EXPECT_EQ(first.Error(OP_LOCK_TABLE_WAIT, {0}), 32);

    // Closing a table releases its own lock only.
    ASSERT_EQ(first.Error(OP_CLOSE), 0);
    EXPECT_EQ(pwk::test::RunChild("TryTableHold", {Path("l.pwk"), number}), 33) << "second's lock stays";
    ASSERT_EQ(second.Error(OP_CLOSE), 0);
    EXPECT_EQ(pwk::test::RunChild("TryTableHold", {Path("l.pwk"), number}), 0);
    EXPECT_EQ(other.Error(OP_UNLOCK_TABLE), 0);
}

// Locks the table args[0], signals args[1], waits for args[2] to appear, and
// releases the lock args[3] milliseconds later.
PWK_CHILD(HoldTableLock) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    People people;
    Table table(driver, args[0], &people.type);
    if (table.Open() != 0) return 101;
    if (table.Error(OP_LOCK_TABLE) != 0) return 102;
    pwk::test::CreateSignal(args[1]);
    if (!pwk::test::WaitForPath(args[2])) return 103;
    Hol$DELAY(std::stoi(args[3]));
    if (table.Error(OP_UNLOCK_TABLE) != 0) return 104;
    return table.Error(OP_CLOSE);
}

TEST_F(TablesOpen, TableLockWithoutTimeMakesOneAttemptAndOnePause) {
    ASSERT_EQ(Create(Path("lw.pwk\\!T")), 0);
    const std::string locked = Path("locked");
    const std::string release = Path("release");
    pwk::test::ChildProcess child =
        pwk::test::StartChild("HoldTableLock", {Path("lw.pwk\\!T"), locked, release, "0"});
    ASSERT_TRUE(pwk::test::WaitForPath(locked));
    Table table(Driver(), Path("lw.pwk\\!T"), &people_.type);
    ASSERT_EQ(table.Open(), 0);
    const uint32_t start = Hol$clock();
    EXPECT_EQ(table.Error(OP_LOCK_TABLE_WAIT, {0}), 32);
    // The one pause is a second: 100 hundredths at least.
    EXPECT_GE(Hol$clock() - start, 100u);
    pwk::test::CreateSignal(release);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(table.Error(OP_LOCK_TABLE_WAIT, {0}), 0);
}

// The wait sleeps between its tries: it costs a small part of the time it
// waits.
TEST_F(TablesOpen, TableLockWaitsForTheOtherProcess) {
    ASSERT_EQ(Create(Path("lx.pwk\\!T")), 0);
    const std::string locked = Path("locked");
    const std::string go = Path("go");
    pwk::test::ChildProcess child =
        pwk::test::StartChild("HoldTableLock", {Path("lx.pwk\\!T"), locked, go, "500"});
    ASSERT_TRUE(pwk::test::WaitForPath(locked));
    Table table(Driver(), Path("lx.pwk\\!T"), &people_.type);
    ASSERT_EQ(table.Open(), 0);
    pwk::test::CreateSignal(go);
    const double cpuBefore = pwk::test::ProcessCpuSeconds();
    const uint32_t start = Hol$clock();
    EXPECT_EQ(table.Error(OP_LOCK_TABLE), 0);
    const double wall = (Hol$clock() - start) / 100.0;
    const double cpu = pwk::test::ProcessCpuSeconds() - cpuBefore;
    EXPECT_GE(wall, 0.4) << "the child held the lock for half a second after the go";
    EXPECT_LT(cpu, 0.3 * wall) << "waited " << wall << " s, busy " << cpu << " s";
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(table.Error(OP_UNLOCK_TABLE), 0);
}

// args: table. As a user who may only read the file: opens the table for
// reading, reads, locks it, and finds every change refused with 5. 0, or the
// number of the answer that was wrong.
PWK_CHILD(UseForbiddenTable) {
    if (!pwk::test::BecomeUnprivileged()) return 100;
    pwk::test::LimitRunTime(60);
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 101;
    People people;
    Table table(driver, args[0], &people.type);
    if (table.Open(0x40) != 0) return 1;
    if (table.Call(OP_COUNT_RECORDS).value != 1) return 2;
    if (table.Error(OP_LOCK_TABLE) != 0) return 3;
    const int32_t id = 2;  // the file holds ID 0
    std::memcpy(table.File().Record() + people.type.Offset(people.id), &id, sizeof id);
    if (table.Error(OP_ADD_RECORD) != 5) return 4;
    if (table.Error(OP_EMPTY_TABLE) != 5) return 5;
    if (table.Error(OP_UNLOCK_TABLE) != 0) return 6;
    if (table.Call(OP_COUNT_RECORDS).value != 1) return 7;
    if (table.Error(OP_CLOSE) != 0) return 8;
    // A copy only reads its source: into another file it goes, into the file
    // itself it is refused.
    Table source(driver, args[0], &people.type);
    if (source.Error(OP_COPY_FILE, {}, {args[1]}) != 0) return 9;
#if defined(_WIN32)
    // Under wine a user whom the read-only attribute does not bind (root)
    // may write the file all the same.
    return 0;
#else
    Table within(driver, args[0], &people.type);
    return within.Error(OP_COPY_FILE, {}, {args[0] + "2"}) == 5 ? 0 : 10;
#endif
}

TEST_F(TablesOpen, TableInAFileThatMayOnlyBeRead) {
    const std::string name = Path("ro.pwk\\!T");
    {
        Table table(Driver(), name, &people_.type);
        ASSERT_EQ(table.Error(OP_CREATE), 0);
        ASSERT_EQ(table.Open(), 0);
        ASSERT_EQ(table.Error(OP_ADD_RECORD), 0);
        ASSERT_EQ(table.Error(OP_CLOSE), 0);
    }
    const std::string file = Path("ro.pwk");
    pwk::test::OpenToEveryone(fs::path(file).parent_path().string());
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const pwk::test::TempDir writable;
    pwk::test::OpenToEveryone(writable.path(), true);
    const std::string copy = writable.File("copy.pwk\\!T");
    const std::string before = FileBytes(file);
    EXPECT_EQ(pwk::test::RunChild("UseForbiddenTable", {name, copy}), 0);
    EXPECT_EQ(FileBytes(file), before);
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    Table copied(Driver(), copy, &people_.type);
    ASSERT_EQ(copied.Open(), 0);
    EXPECT_EQ(copied.Call(OP_COUNT_RECORDS).value, 1);
}

// ------------------------------------------------------------------ a failed table

// Gives the table name record of `table` a value of the wrong length (or puts
// the right one back), as only a damaged file has it.
void RewriteNameRecord(const std::string& file, const std::string& table, uint32_t number, bool damage,
                       uint32_t mode = 0x42) {
    pwk::PwkFile pwk;
    ASSERT_EQ(pwk.Open(file.c_str(), mode, nullptr), 0u);
    pwk.EnterWriteMode();
    pwk::TreeEntry* record = pwk::FindTableName(pwk, table.c_str(), static_cast<uint32_t>(table.size()));
    ASSERT_NE(record, nullptr);
    pwk::DeleteEntry(pwk, record);
    uint8_t raw[4];
    pwk::NativeToRaw(number, raw);
    std::vector<uint8_t> key{pwk::kTableNameByte};
    key.insert(key.end(), table.begin(), table.end());
    pwk::InsertEntry(pwk,
                     pwk::NewEntry(key.data(), static_cast<uint32_t>(key.size()), raw, damage ? 3u : 4u));
    ASSERT_EQ(pwk::Commit(pwk), 0u);
    pwk.Close();
}

TEST_F(TablesOpen, FailedTableClosesAndReopensNormally) {
    ASSERT_EQ(Create(Path("bad.pwk\\!T")), 0);
    const uint32_t number = NumberOf(Path("bad.pwk\\!T"));
    RewriteNameRecord(Path("bad.pwk"), "T", number, true);
    {
        Table table(Driver(), Path("bad.pwk\\!T"), &people_.type);
        const hv::Result open = table.Call(OP_OPEN, {kShared});
        EXPECT_EQ(open.error, 90);
        EXPECT_EQ(open.fileErrorCode, "2540");
        EXPECT_EQ(table.Error(OP_FLUSH), 90);
        EXPECT_EQ(table.Error(OP_CLOSE), 0);
    }
    {
        // A failed table the program lets go without a close.
        Table table(Driver(), Path("bad.pwk\\!T"), &people_.type);
        EXPECT_EQ(table.Open(), 90);
    }
    // Nothing in this process holds the file any more: an exclusive open works.
    RewriteNameRecord(Path("bad.pwk"), "T", number, false, 0x12);
    EXPECT_EQ(OpenAndClose(Path("bad.pwk\\!T")), 0);
}

// The names of a file's tables, as stored, each followed by ";".
std::string StoredTableNames(const std::string& file) {
    std::string names;
    pwk::PwkFile pwk;
    EXPECT_EQ(pwk.Open(file.c_str(), 0x40, nullptr), 0u);
    for (const pwk::TreeEntry* entry = pwk::FirstTableName(pwk); entry != nullptr;
         entry = pwk::TableNameAfter(pwk, reinterpret_cast<const char*>(pwk::TableNameBytes(entry)),
                                     pwk::TableNameLength(entry))) {
        names += std::string(reinterpret_cast<const char*>(pwk::TableNameBytes(entry)),
                             pwk::TableNameLength(entry));
        names += ";";
    }
    pwk.Close();
    return names;
}

// ------------------------------------------------------------------ one file, two names

// Makes `alias` a second name of `file` (kind "symbolic link" or "hard
// link"); false where the system gives none.
bool MakeAlias(const std::string& kind, const std::string& file, const std::string& alias) {
    std::error_code failed;
    if (kind == "symbolic link") {
        fs::create_symlink(file, alias, failed);
    } else {
        fs::create_hard_link(file, alias, failed);
    }
    return !failed && fs::exists(alias);
}

// Two names of one file are one open file: opened through either, copied or
// renamed between them, the file is opened once (a second open of it would
// make a commit wait for this process's own reader slot).
TEST_F(TablesOpen, TwoNamesOfOneFileAreOneOpenFile) {
    int tried = 0;
    for (const std::string kind : {"symbolic link", "hard link"}) {
        SCOPED_TRACE(kind);
        const std::string leaf = kind == "hard link" ? "hard" : "soft";
        const std::string real = Path(leaf + ".pwk");
        const std::string alias = Path(leaf + "-alias.pwk");
        ASSERT_EQ(Create(real + "\\!T"), 0);
        if (!MakeAlias(kind, real, alias)) continue;
        ++tried;
        {
            Table viaReal(Driver(), real + "\\!T", &people_.type);
            Table viaAlias(Driver(), alias + "\\!T", &people_.type);
            ASSERT_EQ(viaReal.Open(), 0);
            ASSERT_EQ(viaAlias.Open(), 0);
            EXPECT_EQ(V(viaReal.File().Block()->file), V(viaAlias.File().Block()->file));
            EXPECT_EQ(viaAlias.Error(OP_ADD_RECORD), 0);
        }
        ASSERT_EQ(Transfer(OP_COPY_FILE, real + "\\!T", alias + "\\!U"), 0);
        ASSERT_EQ(Transfer(OP_RENAME, alias + "\\!U", real + "\\!V"), 0);
        EXPECT_EQ(OpenAndClose(real + "\\!V"), 0);
        EXPECT_EQ(OpenAndClose(alias + "\\!U"), 2);
        EXPECT_EQ(ReadRecords(real, "V").records.size(), 1u);
        // Onto itself under its other name: refused, and nothing lost.
        EXPECT_EQ(Transfer(OP_COPY_FILE, real + "\\!T", alias + "\\!T"), 5);
        EXPECT_EQ(Transfer(OP_RENAME, alias + "\\!T", real + "\\!T"), 5);
        EXPECT_EQ(Transfer(OP_COPY_FILE, real, alias), 5);
        EXPECT_EQ(Transfer(OP_RENAME, alias, real), 5);
        EXPECT_EQ(ReadRecords(real, "T").records.size(), 1u);
        EXPECT_TRUE(fs::exists(alias));
    }
    EXPECT_GT(tried, 0) << "no second name could be made";
}

// ------------------------------------------------------------------ files without a tree

// A file without a record tree: empty, or its header only (change counter 0),
// as a new file or a crash during its first commit leaves it. It holds no
// table, which is no damage.
TEST_F(TablesOpen, FileWithoutARecordTreeHoldsNoTable) {
    pwk::FileHeader header;
    pwk::SetSignature(header);
    uint8_t bytes[pwk::kHeaderLength];
    pwk::EncodeHeader(header, bytes);
    struct Case {
        const char* what;
        const char* leaf;
        std::string content;
    } cases[] = {
        {"empty", "empty.pwk", ""},
        {"header only", "header.pwk", std::string(reinterpret_cast<const char*>(bytes), sizeof bytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = Path(c.leaf);
        std::ofstream(file, std::ios::binary) << c.content;
        EXPECT_EQ(OpenAndClose(file + "\\!T"), 2);
        EXPECT_EQ(Transfer(OP_COPY_FILE, file + "\\!T", Path("copy.pwk\\!T")), 2);
        Table remove(Driver(), file + "\\!T", &people_.type);
        EXPECT_EQ(remove.Error(OP_REMOVE), 2);
        EXPECT_EQ(StoredTableNames(file), "");
        ASSERT_EQ(Create(file + "\\!T"), 0);
        EXPECT_EQ(OpenAndClose(file + "\\!T"), 0);
    }
}

// args: a table of a new file, the write to stop at (0 = none). Creates the
// table; exits with the number of writes the create made.
PWK_CHILD(CreateStoppingAtWrite) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 250;
    pwk::os::FaultPlan::Reset();
    const uint32_t stopAt = static_cast<uint32_t>(std::stoul(args[1]));
    if (stopAt != 0) pwk::os::FaultPlan::StopAtWrite(stopAt, pwk::os::FaultStop::Torn, 512);
    People people;
    Table table(driver, args[0], &people.type);
    if (table.Error(OP_CREATE) != 0) return 251;
    return static_cast<int>(pwk::os::FaultPlan::Writes());
}

TEST_F(TablesOpen, CrashDuringTheFirstCommitLeavesAFileWithoutTables) {
    const int writes = pwk::test::RunChild("CreateStoppingAtWrite", {Path("dry.pwk\\!T"), "0"});
    ASSERT_GT(writes, 0);
    ASSERT_LT(writes, 250);
#if defined(_WIN32)
    const int step = writes / 3 + 1;
#else
    const int step = 1;
#endif
    for (int n = 1; n <= writes; n += step) {
        SCOPED_TRACE("stopped at write " + std::to_string(n));
        const std::string file = Path("crash" + std::to_string(n) + ".pwk");
        ASSERT_EQ(pwk::test::RunChild("CreateStoppingAtWrite", {file + "\\!T", std::to_string(n)}),
                  pwk::os::kFaultStopExitCode);
        const int32_t error = OpenAndClose(file + "\\!T");
        EXPECT_TRUE(error == 0 || error == 2) << error;
        ASSERT_EQ(Create(file + "\\!T"), 0);
        EXPECT_EQ(OpenAndClose(file + "\\!T"), 0);
    }
}

// ------------------------------------------------------------------ remove, names

// The last table removed while another block of this process holds the file:
// the table goes, the file stays for that block.
TEST_F(TablesOpen, RemovingTheLastTableKeepsAFileAnotherBlockHolds) {
    ASSERT_EQ(Create(Path("held.pwk\\!A")), 0);
    ASSERT_EQ(AddRecords(Path("held.pwk"), "A", 2).size(), 2u);
    const uint32_t number = NumberOf(Path("held.pwk\\!A"));
    Table holder(Driver(), Path("held.pwk\\!A"), &people_.type);
    ASSERT_EQ(holder.Open(), 0);
    {
        Table remover(Driver(), Path("held.pwk\\!A"), &people_.type);
        EXPECT_EQ(remover.Error(OP_REMOVE), 0);
    }
    EXPECT_TRUE(fs::exists(Path("held.pwk")));
    const hv::Result size = holder.Call(OP_SIZE);
    EXPECT_EQ(size.error, 0);
    EXPECT_EQ(static_cast<uint64_t>(size.value), fs::file_size(Path("held.pwk")));
    EXPECT_EQ(holder.Error(OP_CLOSE), 0);
    EXPECT_EQ(OpenAndClose(Path("held.pwk\\!A")), 2);
    EXPECT_FALSE(TableEntriesLeft(Path("held.pwk"), number));
    // With no other holder the last table takes the file with it.
    ASSERT_EQ(Create(Path("held.pwk\\!B")), 0);
    Table last(Driver(), Path("held.pwk\\!B"), &people_.type);
    EXPECT_EQ(last.Error(OP_REMOVE), 0);
    EXPECT_FALSE(fs::exists(Path("held.pwk")));
}

// Holds the file args[0] open, signals args[1], and lets it go when args[2]
// appears.
PWK_CHILD(HoldFileOpen) {
    std::unique_ptr<pwk::os::File> file;
    if (pwk::os::File::Open(args[0].c_str(), pwk::os::Access::Read, pwk::os::Sharing::ReadWrite,
                            pwk::os::Disposition::OpenExisting, &file) != 0) {
        return 100;
    }
    pwk::test::CreateSignal(args[1]);
    return pwk::test::WaitForPath(args[2]) ? 0 : 101;
}

// The last table removed while another process has the file open: the table
// goes, and the file, which Windows would not delete, stays without tables.
TEST_F(TablesOpen, RemovingTheLastTableOfAFileAnotherProcessHasOpen) {
    ASSERT_EQ(Create(Path("other.pwk\\!A")), 0);
    ASSERT_EQ(AddRecords(Path("other.pwk"), "A", 2).size(), 2u);
    const uint32_t number = NumberOf(Path("other.pwk\\!A"));
    const std::string opened = Path("opened");
    const std::string release = Path("release");
    pwk::test::ChildProcess child =
        pwk::test::StartChild("HoldFileOpen", {Path("other.pwk"), opened, release});
    ASSERT_TRUE(pwk::test::WaitForPath(opened));
    {
        Table table(Driver(), Path("other.pwk\\!A"), &people_.type);
        EXPECT_EQ(table.Error(OP_REMOVE), 0);
    }
    EXPECT_EQ(OpenAndClose(Path("other.pwk\\!A")), 2);
    pwk::test::CreateSignal(release);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(fs::exists(Path("other.pwk")));
    EXPECT_EQ(StoredTableNames(Path("other.pwk")), "");
    EXPECT_FALSE(TableEntriesLeft(Path("other.pwk"), number));
    ASSERT_EQ(Create(Path("other.pwk\\!B")), 0);
    EXPECT_EQ(OpenAndClose(Path("other.pwk\\!B")), 0);
}

// Table names are upper-cased as the program's character set does it; ASCII
// names keep their fixed upper case whatever collation a program installs, so
// that tables named before are found as before.
TEST_F(TablesOpen, TableNamesCompareWithoutCaseInTheProgramsCharacterSet) {
    ASSERT_EQ(Create(Path("names.pwk\\!caf\xE9")), 0);  // "café" in code page 1252
    EXPECT_EQ(OpenAndClose(Path("names.pwk\\!CAF\xC9")), 0);
    EXPECT_EQ(NumberOf(Path("names.pwk\\!Caf\xC9")), NumberOf(Path("names.pwk\\!caf\xE9")));
    std::vector<uint8_t> collation(HOST_COLLATION_SIZE);
    Hol$AccessColSeqInfo(collation.data(), HOST_COLSEQ_DEFAULT);
    collation[HOST_COLLATION_ANSI_UPPER + 'q'] = 'X';
    HvHost_SetCollation(collation.data());
    const int32_t created = Create(Path("names.pwk\\!q"));
    HvHost_SetCollation(nullptr);
    ASSERT_EQ(created, 0);
    EXPECT_EQ(StoredTableNames(Path("names.pwk")), "CAF\xC9;Q;");
    EXPECT_EQ(OpenAndClose(Path("names.pwk\\!q")), 0);
}

// ------------------------------------------------------------------ other processes

// Opens the table, signals args[1], waits for args[2], then adds a record and
// closes.
PWK_CHILD(KeepTableOpen) {
    hv::Driver driver;
    if (!driver.Load(hv::Driver::DefaultPath())) return 100;
    People people;
    Table table(driver, args[0], &people.type);
    if (table.Open() != 0) return 101;
    pwk::test::CreateSignal(args[1]);
    if (!pwk::test::WaitForPath(args[2])) return 102;
    if (table.Error(OP_ADD_RECORD) != 0) return 103;
    return table.Error(OP_CLOSE);
}

// A file that another process has open is not renamed away from under it (its
// changes would land in the renamed file): refused with the sharing error, as
// Windows refuses it, and no target is left behind.
TEST_F(TablesOpen, WholeFileRenameOfAFileAnotherProcessHasOpenIsRefused) {
    ASSERT_EQ(Create(Path("shared.pwk")), 0);
    const std::string opened = Path("opened");
    const std::string release = Path("release");
    pwk::test::ChildProcess child =
        pwk::test::StartChild("KeepTableOpen", {Path("shared.pwk"), opened, release});
    ASSERT_TRUE(pwk::test::WaitForPath(opened));
    EXPECT_EQ(Transfer(OP_RENAME, Path("shared.pwk"), Path("moved.pwk")), 32);
    EXPECT_FALSE(fs::exists(Path("moved.pwk")));
    pwk::test::CreateSignal(release);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(ReadRecords(Path("shared.pwk"), "UNNAMED").records.size(), 1u);
    EXPECT_EQ(Transfer(OP_RENAME, Path("shared.pwk"), Path("moved.pwk")), 0);
    EXPECT_EQ(ReadRecords(Path("moved.pwk"), "UNNAMED").records.size(), 1u);
}

// ------------------------------------------------------------------ internal errors at open and close

// Gives the collation record of a table a value of the wrong length.
void DamageCollationRecord(const std::string& file, const std::string& table) {
    pwk::PwkFile pwk;
    ASSERT_EQ(pwk.Open(file.c_str(), 0x42, nullptr), 0u);
    pwk.EnterWriteMode();
    const pwk::TreeEntry* name = pwk::FindTableName(pwk, table.c_str(), static_cast<uint32_t>(table.size()));
    ASSERT_NE(name, nullptr);
    uint8_t key[pwk::kCollationKeyLength];
    std::memcpy(key, pwk::TableNameNumber(name), 4);
    key[4] = pwk::kCollationKind;
    key[5] = pwk::kCollationSubKey;
    pwk::DeleteEntry(pwk, pwk::FindExact(pwk, key, sizeof key));
    const uint8_t shortValue[10] = {};
    pwk::InsertEntry(pwk, pwk::NewEntry(key, sizeof key, shortValue, sizeof shortValue));
    ASSERT_EQ(pwk::Commit(pwk), 0u);
    pwk.Close();
}

// An internal error while a table opens or closes frees what the open
// allocated and releases the file with every lock (the sanitizer build's leak
// check at exit sees the memory).
TEST_F(TablesOpen, InternalErrorsAtOpenAndCloseReleaseEverything) {
    ASSERT_EQ(Create(Path("raise.pwk\\!T")), 0);
    DamageCollationRecord(Path("raise.pwk"), "T");
    {
        Table table(Driver(), Path("raise.pwk\\!T"), &people_.type);
        const hv::Result open = table.Call(OP_OPEN, {kShared});
        EXPECT_EQ(open.error, 90);
        EXPECT_EQ(open.fileErrorCode, "2521");
        EXPECT_EQ(table.Error(OP_CLOSE), 0);
    }
    EXPECT_TRUE(NothingHolds(Path("raise.pwk")));

    // The header damaged under an open table: its close finds it.
    ASSERT_EQ(Create(Path("close.pwk\\!T")), 0);
    Table table(Driver(), Path("close.pwk\\!T"), &people_.type);
    ASSERT_EQ(table.Open(), 0);
    ASSERT_EQ(table.Error(OP_ADD_RECORD), 0);
    std::fstream header(Path("close.pwk"), std::ios::binary | std::ios::in | std::ios::out);
    header.seekp(0x0e);
    header.write("XXXX", 4);
    header.flush();
    const hv::Result closed = table.Call(OP_CLOSE);
    EXPECT_EQ(closed.error, 90);
    EXPECT_EQ(closed.fileErrorCode, "1143");
    header.seekp(0x0e);
    header.write("pInE", 4);
    header.close();
    EXPECT_TRUE(NothingHolds(Path("close.pwk")));
    EXPECT_EQ(OpenAndClose(Path("close.pwk\\!T")), 0);
}

}  // namespace
