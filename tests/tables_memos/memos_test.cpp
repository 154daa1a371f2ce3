// Memos and BLOBs as a program uses them: their chunks in the file, reading
// them back, rewriting and deleting them with their record, the BLOB slice
// operations and properties, and clearing the record buffer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "platform/global_memory.h"
#include "platform/os.h"
#include "storage/commit.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "support/temp_dir.h"
#include "tables/entry_layout.h"

namespace {

// The open mode of the driver's tables, and of StoreChunks when it edits the file directly.
// StoredChunks just reads and opens with 0x40 instead.
constexpr intptr_t kShared = 0x42;
// Property numbers travel to the driver as decimal text, so the refusal cases further down repeat
// two of them as the literals "31894" and "31929".
constexpr int32_t kPropertyHandle = 31894;
constexpr int32_t kPropertyChanged = 31899;
constexpr int32_t kPropertyLength = 31929;

// Memo numbers of the declaration below (0-based; BLOB operations count from 1).
enum : int { kNote = 0, kRaw = 1, kBlob = 2, kSecondBlob = 3 };
// A full NOTE needs four chunks: 3 * 256 = 768 bytes, then 232 more. Four full chunks (1024 bytes)
// therefore overrun it, which the damaged-chunk test uses.
constexpr uint32_t kNoteSize = 1000;
constexpr uint32_t kRawSize = 100;

// One stored chunk: its record, memo and chunk numbers and its value.
struct Chunk {
    // In native form, converted from the raw form of the key, so that it compares directly with
    // the number MemoTable::Add returns.
    uint32_t record;
    uint32_t memo;
    uint32_t chunk;
    // For chunk 0 of a BLOB this includes the four length bytes in front of the content.
    std::string value;
};

// ID int32, NAME string 10; memos NOTE (1000), RAW (100, raw data), and the
// BLOBs DATA and MORE.
struct MemoRecord {
    // Must stay the first member: the two initialisers below add their fields to it, and members
    // are initialised in declaration order.
    hv::RecordType type;
    // ID takes record bytes 0 to 3 and NAME bytes 4 to 13. SetId and the clear-buffer test write
    // at these offsets directly, so a field added in front would break both.
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 10);
};

// The memo flags of the declaration, in memo order.
using MemoFlags = std::array<uint8_t, 4>;
constexpr MemoFlags kMemoFlags = {0, MEMO_RAW, MEMO_BLOB, MEMO_BLOB};

// One table as a program holds it: the declaration with its memo buffers, and the file object that
// carries operations to the driver. The helpers take 0-based memo numbers and add 1 where a BLOB
// operation needs it. Construction opens nothing; a test creates and opens the table through
// operations.
class MemoTable {
public:
    MemoTable(const hv::Driver& driver, const MemoRecord& record, const std::string& name, uint8_t flags,
              const MemoFlags& memoFlags = kMemoFlags)
        : decl_(record.type) {
        decl_.SetName(name);
        decl_.SetFlags(static_cast<uint8_t>(HOSTFILE_CREATE | flags));
        // The order of these four calls fixes the memo numbers of the enum above. The BLOBs are
        // declared with size 0, because their length belongs to the content and varies from record
        // to record.
        decl_.AddMemo({"NOTE", "", kNoteSize, memoFlags[kNote]});
        decl_.AddMemo({"RAW", "", kRawSize, memoFlags[kRaw]});
        decl_.AddMemo({"DATA", "", 0, memoFlags[kBlob]});
        decl_.AddMemo({"MORE", "", 0, memoFlags[kSecondBlob]});
        // Built last, from a declaration that already has its name, flags and memos.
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

    // The memo's buffer as the program sees it.
    std::string Memo(int m) {
        const HostMemo* memo = decl_.Memo(m);
        // The buffer has a fixed size and no terminator, so the result has the full declared
        // length. A 300-letter NOTE comes back with 700 spaces behind it, which the expectations
        // have to add.
        const uint8_t* buffer = V(memo->buffer);
        return std::string(reinterpret_cast<const char*>(buffer), V(memo->size));
    }
    void SetMemo(int m, const std::string& text) {
        const HostMemo* memo = decl_.Memo(m);
        uint8_t* buffer = V(memo->buffer);
        const uint32_t size = V(memo->size);
        // Blanks the whole buffer first, so a short text leaves no tail of the previous one. An
        // empty text makes an all-spaces memo, and text longer than the memo is cut to its size.
        std::memset(buffer, ' ', size);
        std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), size));
    }
    void SetId(int32_t id) { std::memcpy(file_->Record(), &id, sizeof id); }

    // The BLOB's content through the slice read; its length through 77.
    int32_t BlobLength(int blob) { return static_cast<int32_t>(Call(OP_BLOB_SIZE, {blob + 1}).value); }
    std::string ReadBlob(int blob, intptr_t from, intptr_t to) {
        return Call(OP_BLOB_READ, {blob + 1, from, to}).text.value_or("<none>");
    }
    int32_t WriteBlob(int blob, intptr_t from, const std::string& bytes) {
        // The slice ends at its last byte: "abc" written from 20 covers 20 to 22.
        return Error(OP_BLOB_WRITE, {blob + 1, from, from + static_cast<intptr_t>(bytes.size()) - 1},
                     {bytes});
    }
    std::string Property(int blob, int32_t property) {
        return Call(OP_GET_BLOB_PROPERTY, {blob + 1}, {std::to_string(property)}).text.value_or("<none>");
    }
    // 78: the value is string 1 (pushed last), the property number string 2.
    int32_t SetProperty(int blob, int32_t property, const std::string& value) {
        // The strings are pushed in list order, so the property number comes first and the value
        // ends on top.
        return Error(OP_SET_BLOB_PROPERTY, {blob + 1}, {std::to_string(property), value});
    }

    // Adds the record buffer with its memos; the new record's number.
    uint32_t Add() {
        // EXPECT rather than ASSERT, because a GoogleTest ASSERT returns without a value and
        // cannot stand in a function that returns one. The memo and BLOB buffers keep their
        // content after the add, so a following Add stores again whatever the test has not
        // changed.
        EXPECT_EQ(Error(OP_ADD_RECORD), 0);
        return static_cast<uint32_t>(Call(OP_CURRENT_NUMBER).value);
    }
    Drv_FCB* Block() { return file_->Block(); }
    hv::File& File() { return *file_; }

private:
    // Declared before file_, so it is destroyed after the file object that was built from it. Memo
    // and SetMemo also find their buffers through it.
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

std::string Letters(size_t n, char first = 'a') {
    std::string text;
    // The pattern repeats after 26 characters but does not wrap at 'z': a run that starts at 'b'
    // ends in '{'. Different starting letters give different texts of the same length.
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(first + i % 26));
    return text;
}

std::string Bytes(size_t n) {
    std::string bytes;
    // Starts 3, 10, 17. As 7 is odd, the first 256 bytes take each byte value once, zero included,
    // so a BLOB handled as terminated text would come back short.
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    return bytes;
}

uint32_t Little32(const std::string& bytes) {
    uint32_t value = 0;
    // Goes from the highest byte down, so the result does not depend on the host's byte order: 0A
    // 00 00 00 gives 10. The cast to uint8_t keeps bytes from 80 up from being sign-extended. The
    // string must hold at least four bytes.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
    return value;
}

// Gives each test its own directory and two views of one file: through the driver, with Open, and
// straight into the record tree, with StoredChunks and StoreChunks. The second view needs the
// table closed, so tests close it first and open it again to go on.
class Memos : public LoadedDriver {
protected:
    // The path and the table name, separated by "\!". TableNumber looks for the same name, NOTES,
    // so the two must change together.
    std::string Name() const { return dir_.File("memo.pwk") + "\\!NOTES"; }
    std::string FilePath() const { return dir_.File("memo.pwk"); }

    // A freshly created and opened table.
    std::unique_ptr<MemoTable> Open(uint8_t flags = 0, bool create = true) {
        auto table = std::make_unique<MemoTable>(Driver(), record_, Name(), flags);
        // Tests that loop over cases come here once per case with the same path, so the create
        // must also succeed over the file left by the case before. Passing false opens that file
        // with its records intact.
        if (create) {
            EXPECT_EQ(table->Error(OP_CREATE), 0);
        }
        EXPECT_EQ(table->Error(OP_OPEN, {kShared}), 0);
        return table;
    }

    // Every memo chunk of the table, in key order (the table closed).
    std::vector<Chunk> StoredChunks() {
        std::vector<Chunk> chunks;
        pwk::PwkFile file;
        // Opens the file beside the driver rather than through it, and so sees what was really
        // stored and not what a buffer holds.
        EXPECT_EQ(file.Open(FilePath().c_str(), 0x40, nullptr), 0u);
        uint8_t table[4];
        // TableNumber has already recorded the failure; without the table's number there is no key
        // to search for, so the list stays empty.
        if (!TableNumber(file, table)) return chunks;
        // Starts at the table's first memo chunk and follows the tree until an entry of another
        // kind or table turns up, or the entries run out. The kind is checked on each step because
        // the step itself moves by table.
        for (const pwk::TreeEntry* entry = pwk::FirstOfKind(file, table, pwk::kMemoChunkKind);
             entry != nullptr && pwk::IsTableEntryOfKind(entry, table, pwk::kMemoChunkKind);
             entry = pwk::NextOfTable(file, table, entry)) {
            chunks.push_back(
                {pwk::RawToNative(pwk::EntryRecordNumber(entry)), pwk::ChunkMemoNumber(entry),
                 pwk::ChunkNumber(entry),
                 std::string(reinterpret_cast<const char*>(entry->Value()), entry->ValueLength())});
        }
        return chunks;
    }
    // The value lengths of one memo's chunks of a record.
    static std::vector<size_t> Lengths(const std::vector<Chunk>& chunks, uint32_t record, uint32_t memo) {
        // Keeps the order of the keys, so the result reads chunk 0, chunk 1 and so on. It is empty
        // when the memo has no chunk at all.
        std::vector<size_t> lengths;
        for (const Chunk& chunk : chunks) {
            if (chunk.record == record && chunk.memo == memo) lengths.push_back(chunk.value.size());
        }
        return lengths;
    }

    static bool TableNumber(pwk::PwkFile& file, uint8_t table[4]) {
        const pwk::TreeEntry* name = pwk::FindTableName(file, "NOTES", 5);
        EXPECT_NE(name, nullptr);
        // Copies the number into the caller's array, so it stays usable while StoreChunks deletes
        // and inserts entries. On a false return the array is left unset and must not be used.
        if (name != nullptr) std::memcpy(table, pwk::TableNameNumber(name), 4);
        return name != nullptr;
    }

    // Replaces the chunks of memo m of a record by the given values, numbered
    // from 0 but for the number `skip` (0: none) (the table closed).
    void StoreChunks(uint32_t record, uint8_t memo, const std::vector<std::string>& values, uint16_t skip) {
        pwk::PwkFile file;
        ASSERT_EQ(file.Open(FilePath().c_str(), kShared, nullptr), 0u);
        // Comes before the first deletion and is matched by the commit at the end.
        file.EnterWriteMode();
        uint8_t table[4];
        ASSERT_TRUE(TableNumber(file, table));
        uint8_t raw[4];
        pwk::NativeToRaw(record, raw);
        // Has no upper bound: it deletes chunks 0, 1, 2 and so on, and ends at the first number
        // not found. This relies on the stored chunks being numbered without a gap, as the driver
        // writes them.
        for (uint16_t c = 0;; ++c) {
            // A search key with an empty value; the lookup goes by table, record, memo and chunk
            // number.
            pwk::OwnedEntry key = pwk::NewChunkEntry(table, raw, memo, c, 0);
            pwk::TreeEntry* stored = pwk::FindExact(file, key.get());
            if (stored == nullptr) break;
            pwk::DeleteEntry(file, stored);
        }
        uint16_t number = 0;
        for (const std::string& value : values) {
            // Leaves out one number to make a gap. With values "x" and "y" and skip 1, "x" is
            // stored as chunk 0, the number then moves from 1 to 2, and "y" is stored as chunk 2.
            if (skip != 0 && number == skip) ++number;
            pwk::OwnedEntry chunk =
                pwk::NewChunkEntry(table, raw, memo, number++, static_cast<uint32_t>(value.size()));
            std::memcpy(chunk->Value(), value.data(), value.size());
            // release() gives the entry up to the tree, so the value has to be filled in before
            // this line and the entry not touched after it.
            pwk::InsertEntry(file, chunk.release());
        }
        ASSERT_EQ(pwk::Commit(file), 0u);
    }

    // One field layout for all tables of a test, so that a second table opened on the same file
    // agrees with the first on its records.
    MemoRecord record_;

private:
    pwk::test::TempDir dir_;
};

// ------------------------------------------------------------------ chunking

TEST_F(Memos, ContentIsCutIntoChunksAndReadBack) {
    auto table = Open();
    table->SetId(1);
    table->SetMemo(kNote, Letters(300));
    table->SetMemo(kRaw, "");
    ASSERT_EQ(table->WriteBlob(kBlob, 0, Bytes(600)), 0);
    const uint32_t record = table->Add();
    // The explicit close matters twice: StoredChunks needs the table closed, and the later
    // assignment from Open opens the new table before the old object is destroyed.
    ASSERT_EQ(table->Error(OP_CLOSE), 0);

    const std::vector<Chunk> chunks = StoredChunks();
    // 300 letters make 256 + 44; the 700 trailing spaces of the buffer are not stored.
    EXPECT_EQ(Lengths(chunks, record, kNote), (std::vector<size_t>{256, 44}));
    EXPECT_EQ(Lengths(chunks, record, kRaw), std::vector<size_t>{}) << "an all-spaces memo has no chunk";
    // The first chunk carries the four length bytes on top of 256 content bytes, hence 260. Then
    // come 256 more, and 600 - 512 = 88 are left.
    EXPECT_EQ(Lengths(chunks, record, kBlob), (std::vector<size_t>{260, 256, 88}));
    EXPECT_EQ(Lengths(chunks, record, kSecondBlob), std::vector<size_t>{}) << "an empty BLOB has no chunk";
    for (const Chunk& chunk : chunks) {
        if (chunk.memo == kBlob && chunk.chunk == 0) {
            // The length counts the content alone, not its own four bytes.
            EXPECT_EQ(Little32(chunk.value), 600u);
        }
    }

    // Read back over buffers that hold something else.
    table = Open(0, false);
    table->SetMemo(kNote, Letters(1000, 'A'));
    table->SetMemo(kRaw, "xxxx");
    ASSERT_EQ(table->WriteBlob(kSecondBlob, 0, "stale"), 0);
    ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);
    EXPECT_EQ(table->Memo(kNote), Letters(300) + std::string(700, ' '));
    EXPECT_EQ(table->Memo(kRaw), std::string(kRawSize, ' '));
    EXPECT_EQ(table->BlobLength(kBlob), 600);
    EXPECT_EQ(table->ReadBlob(kBlob, 0, 599), Bytes(600));
    EXPECT_EQ(table->BlobLength(kSecondBlob), 0) << "a BLOB without chunks is freed";
    EXPECT_EQ(table->Property(kSecondBlob, kPropertyHandle), "0");
}

// Many records, their chunks inserted next to those of the record before
// across page splits: every record reads back its own memos.
TEST_F(Memos, ManyRecordsKeepTheirMemos) {
    auto table = Open();
    // Lengths run from 200 to 499, so some notes fit one chunk and others need two: record 0 has
    // 200 letters, record 57 has 257. The starting letter changes from record to record, so a
    // neighbour's note would not match.
    const auto note = [](int i) {
        return Letters(static_cast<size_t>(200 + i % 300), static_cast<char>('a' + i % 7));
    };
    // Puts the 600 adds into one batch, which is ended before the records are read back.
    ASSERT_EQ(table->Error(OP_BEGIN_BATCH), 0);
    std::vector<uint32_t> records;
    for (int i = 0; i < 600; ++i) {
        table->SetMemo(kNote, note(i));
        table->SetMemo(kRaw, std::to_string(i));
        // Each fifth BLOB is emptied and so stores no chunk; the others get 300 + i bytes, for
        // example 301 for record 1. Records with and without BLOB chunks thus lie side by side.
        ASSERT_EQ(table->SetProperty(kBlob, kPropertyLength, std::to_string(i % 5 == 0 ? 0 : 300 + i)), 0);
        records.push_back(table->Add());
    }
    ASSERT_EQ(table->Error(OP_END_BATCH), 0);
    for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(records[i])}), 0);
        const int n = static_cast<int>(i);
        EXPECT_EQ(table->Memo(kNote), note(n) + std::string(kNoteSize - note(n).size(), ' ')) << i;
        // The numbers have at most three digits, so the fourth character must be a space. That
        // shows where the text ends: record 7 compares as "7" and three spaces.
        EXPECT_EQ(table->Memo(kRaw).substr(0, 4), (std::to_string(n) + "    ").substr(0, 4)) << i;
        EXPECT_EQ(table->BlobLength(kBlob), n % 5 == 0 ? 0 : 300 + n) << i;
    }
}

// The program's text is in the ANSI set, where E9 is an accented e; the same letter is 82 in the
// OEM set. NOTE and the BLOB must reach the file as 82, RAW unchanged as E9, and all three must
// come back as E9.
TEST_F(Memos, OemTableStoresMemosConvertedAndRawMemosAsGiven) {
    auto table = Open(HOSTFILE_OEM);
    table->SetMemo(kNote, "caf\xE9");
    table->SetMemo(kRaw, "caf\xE9");
    ASSERT_EQ(table->WriteBlob(kBlob, 0, "\xE9"), 0);
    const uint32_t record = table->Add();
    ASSERT_EQ(table->Error(OP_CLOSE), 0);

    for (const Chunk& chunk : StoredChunks()) {
        if (chunk.memo == kNote) {
            EXPECT_EQ(chunk.value, "caf\x82");
        }
        if (chunk.memo == kRaw) {
            EXPECT_EQ(chunk.value, "caf\xE9");
        }
        if (chunk.memo == kBlob) {
            // Leaves out the four length bytes in front of the content.
            EXPECT_EQ(chunk.value.substr(4), "\x82");
        }
    }
    table = Open(HOSTFILE_OEM, false);
    ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);
    EXPECT_EQ(table->Memo(kNote).substr(0, 5), "caf\xE9 ");
    EXPECT_EQ(table->Memo(kRaw).substr(0, 5), "caf\xE9 ");
    EXPECT_EQ(table->ReadBlob(kBlob, 0, 0), "\xE9");
}

// Content is stored in the form its memo's flags give: a BLOB's first chunk
// begins with its length, and in a table that stores its strings in the OEM
// set a memo's content is converted unless it is raw. A declaration that
// differs from the table in either flag would read the chunks wrongly, so
// the open refuses it with 47; the raw flag of a table that converts nothing
// is the program's to choose.
TEST_F(Memos, BlobAndRawFlagsMustMatchTheTable) {
    struct Case {
        const char* what;
        uint8_t createFlags;  // of the table as created
        uint8_t openFlags;    // of the declaration that opens it
        MemoFlags memoFlags;
        // The error expected from the open: 0 if it must succeed, 47 if the declaration must be
        // refused.
        int32_t opened;
    };
    // The memo flags here are those of the opening declaration. The table itself is created
    // through Open, which passes none, so it has the default kMemoFlags in each case.
    const Case cases[] = {
        {"as created", 0, 0, kMemoFlags, 0},
        {"the memo declared a BLOB", 0, 0, {MEMO_BLOB, MEMO_RAW, MEMO_BLOB, MEMO_BLOB}, 47},
        {"a BLOB declared a memo", 0, 0, {0, MEMO_RAW, 0, MEMO_BLOB}, 47},
        {"memo and BLOB swapped", 0, 0, {MEMO_BLOB, MEMO_RAW, 0, MEMO_BLOB}, 47},
        {"raw flags changed, no OEM", 0, 0, {MEMO_RAW, 0, MEMO_BLOB | MEMO_RAW, MEMO_BLOB}, 0},
        {"OEM, as created", HOSTFILE_OEM, HOSTFILE_OEM, kMemoFlags, 0},
        {"OEM, the memo declared raw",
         HOSTFILE_OEM,
         HOSTFILE_OEM,
         {MEMO_RAW, MEMO_RAW, MEMO_BLOB, MEMO_BLOB},
         47},
        {"OEM, the raw memo declared converted",
         HOSTFILE_OEM,
         HOSTFILE_OEM,
         {0, 0, MEMO_BLOB, MEMO_BLOB},
         47},
        {"OEM, a BLOB declared raw",
         HOSTFILE_OEM,
         HOSTFILE_OEM,
         {0, MEMO_RAW, MEMO_BLOB | MEMO_RAW, MEMO_BLOB},
         47},
        // The file's collation record says OEM, whatever the declaration says.
        {"OEM table declared without OEM, the memo raw",
         HOSTFILE_OEM,
         0,
         {MEMO_RAW, MEMO_RAW, MEMO_BLOB, MEMO_BLOB},
         47},
        {"OEM table declared without OEM, as created", HOSTFILE_OEM, 0, kMemoFlags, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t record = 0;
        {
            auto table = Open(c.createFlags);
            table->SetMemo(kNote, "caf\xE9");
            table->SetMemo(kRaw, "r\xE9");
            ASSERT_EQ(table->WriteBlob(kBlob, 0, "\xE9t\xE9"), 0);
            record = table->Add();
            ASSERT_EQ(table->Error(OP_CLOSE), 0);
        }
        // Built directly instead of through Open, which expects the open to succeed and takes no
        // memo flags.
        MemoTable table(Driver(), record_, Name(), c.openFlags, c.memoFlags);
        const int32_t opened = table.Error(OP_OPEN, {kShared});
        EXPECT_EQ(opened, c.opened);
        // Nothing can be compared after a refused open, nor after one that should have been
        // refused. The result of the close is ignored because the table may not be open.
        if (opened != 0 || c.opened != 0) {
            table.Error(OP_CLOSE);
            continue;
        }
        // What opens reads back what was stored.
        ASSERT_EQ(table.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);
        // In the last case the declaration lacks the OEM flag, yet E9 still comes back: the
        // conversion follows the table's own record, not the declaration.
        EXPECT_EQ(table.Memo(kNote).substr(0, 5), "caf\xE9 ");
        EXPECT_EQ(table.Memo(kRaw).substr(0, 3), "r\xE9 ");
        EXPECT_EQ(table.ReadBlob(kBlob, 0, 2), "\xE9t\xE9");
        ASSERT_EQ(table.Error(OP_CLOSE), 0);
    }
}

// ------------------------------------------------------------------ rewrite and delete

TEST_F(Memos, UpdateRewritesChangedChunksAndDropsSurplus) {
    auto table = Open();
    table->SetMemo(kNote, Letters(600));
    ASSERT_EQ(table->WriteBlob(kBlob, 0, Bytes(600)), 0);
    const uint32_t record = table->Add();

    // Built to touch each chunk of the 600 letters (256, 256, 88) differently: the first stays
    // equal, the second shrinks to 24 bytes with a change at position 270, and the third must
    // disappear.
    std::string shorter = Letters(280);
    shorter[270] = '#';
    table->SetMemo(kNote, shorter);
    // Cuts the BLOB from 600 to 300 bytes, so its third chunk must go and the length in its first
    // chunk must change.
    ASSERT_EQ(table->SetProperty(kBlob, kPropertyLength, "300"), 0);
    ASSERT_EQ(table->Error(OP_UPDATE_RECORD), 0);
    ASSERT_EQ(table->Error(OP_CLOSE), 0);

    const std::vector<Chunk> chunks = StoredChunks();
    EXPECT_EQ(Lengths(chunks, record, kNote), (std::vector<size_t>{256, 24}));
    EXPECT_EQ(Lengths(chunks, record, kBlob), (std::vector<size_t>{260, 44}));
    table = Open(0, false);
    ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);
    EXPECT_EQ(table->Memo(kNote), shorter + std::string(kNoteSize - 280, ' '));
    // The slice end lies past the BLOB and is cut back to its length, so exactly the 300 remaining
    // bytes return.
    EXPECT_EQ(table->ReadBlob(kBlob, 0, 1000), Bytes(300));
}

TEST_F(Memos, UnchangedUpdateWritesNoChunk) {
    auto table = Open();
    table->SetMemo(kNote, Letters(700));
    ASSERT_EQ(table->WriteBlob(kBlob, 0, Bytes(900)), 0);
    const uint32_t record = table->Add();
    ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);

    // Clears the write count after the add and the read, so that what is counted below comes from
    // the update alone.
    pwk::os::FaultPlan::Reset();
    ASSERT_EQ(table->Error(OP_UPDATE_RECORD), 0);
    EXPECT_EQ(pwk::os::FaultPlan::Writes(), 0u);
    // The plan belongs to the process, not to this test, so it is left reset for whatever runs
    // next.
    pwk::os::FaultPlan::Reset();
}

TEST_F(Memos, DeletingARecordDeletesOnlyItsChunks) {
    auto table = Open();
    table->SetMemo(kNote, Letters(400));
    ASSERT_EQ(table->WriteBlob(kBlob, 0, Bytes(300)), 0);
    const uint32_t first = table->Add();
    // Changes NOTE and leaves the BLOB alone, so the second record stores the same 300 bytes as
    // the first. That is why 260 and 44 are expected for it below.
    table->SetMemo(kNote, Letters(10, 'k'));
    const uint32_t second = table->Add();
    // The add left the second record current; reading the first makes it the one that the delete
    // removes.
    ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(first)}), 0);
    ASSERT_EQ(table->Error(OP_DELETE_RECORD), 0);
    ASSERT_EQ(table->Error(OP_CLOSE), 0);

    const std::vector<Chunk> chunks = StoredChunks();
    ASSERT_FALSE(chunks.empty());
    for (const Chunk& chunk : chunks) EXPECT_EQ(chunk.record, second);
    EXPECT_EQ(Lengths(chunks, second, kNote), std::vector<size_t>{10});
    EXPECT_EQ(Lengths(chunks, second, kBlob), (std::vector<size_t>{260, 44}));

    // The chunks the chunk cursors stood on are gone: the next add still
    // places its chunks right.
    table = Open(0, false);
    table->SetMemo(kNote, Letters(300, 'b'));
    const uint32_t gone = table->Add();
    ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(gone)}), 0);
    ASSERT_EQ(table->Error(OP_DELETE_RECORD), 0);
    table->SetMemo(kNote, Letters(500, 'c'));
    const uint32_t third = table->Add();
    ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(third)}), 0);
    EXPECT_EQ(table->Memo(kNote), Letters(500, 'c') + std::string(kNoteSize - 500, ' '));
}

TEST_F(Memos, WatchedUpdateSeesAnotherWritersMemoChange) {
    struct Case {
        const char* name;
        std::string original;
        std::string changed;
    };
    // In each case the first 256 letters stay the same and the difference lies in the second
    // chunk: a last letter, a length of 44 instead of 244, or of 48 instead of 44. Comparing first
    // chunks alone would miss them all.
    const Case cases[] = {
        {"changed", Letters(500), Letters(499) + "#"},
        {"shortened", Letters(500), Letters(300)},
        {"lengthened", Letters(300), Letters(300) + "tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = Open();
        table->SetMemo(kNote, c.original);
        const uint32_t record = table->Add();
        // Has to come before the read, as it is the read that follows which is watched.
        ASSERT_EQ(table->Error(OP_REQUEST_WATCH), 0);
        ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);

        // A second writer with its own buffers, open on the same file at the same time. It reads
        // the record first so that its update has a current record.
        MemoTable other(Driver(), record_, Name(), 0);
        ASSERT_EQ(other.Error(OP_OPEN, {kShared}), 0);
        ASSERT_EQ(other.Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);
        other.SetMemo(kNote, c.changed);
        ASSERT_EQ(other.Error(OP_UPDATE_RECORD), 0);

        // This table's own buffers have not changed since its read. The 89 comes from finding a
        // stored memo that differs from the one it read.
        EXPECT_EQ(table->Error(OP_UPDATE_RECORD), 89);
        ASSERT_EQ(other.Error(OP_CLOSE), 0);
        ASSERT_EQ(table->Error(OP_CLOSE), 0);
    }
}

TEST_F(Memos, UpdateAfterANoMemoReadLeavesTheChunks) {
    auto table = Open();
    table->SetMemo(kNote, Letters(300));
    const uint32_t record = table->Add();
    // Applies to the read below, which then leaves the memo buffers alone.
    ASSERT_EQ(table->Error(OP_REQUEST_NO_MEMOS), 0);
    table->SetMemo(kNote, "left as it was");
    ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);
    EXPECT_EQ(table->Memo(kNote).substr(0, 14), "left as it was");
    table->SetMemo(kNote, "not written");
    ASSERT_EQ(table->Error(OP_UPDATE_RECORD), 0);
    ASSERT_EQ(table->Error(OP_CLOSE), 0);
    // Had the update written the buffer, "not written" would stand here as a single chunk of 11
    // bytes. The two chunks are those of the original 300 letters.
    EXPECT_EQ(Lengths(StoredChunks(), record, kNote), (std::vector<size_t>{256, 44}));
}

// ------------------------------------------------------------------ BLOB operations

TEST_F(Memos, BlobSlices) {
    auto table = Open();
    ASSERT_EQ(table->WriteBlob(kBlob, 0, "0123456789"), 0);
    EXPECT_EQ(table->BlobLength(kBlob), 10);

    struct Case {
        intptr_t from;
        intptr_t to;
        std::string slice;
    };
    // The end is cut back to the content, so 8 to 20 gives "89". A start at or past the length of
    // 10, or an inverted slice, gives an empty string. None of these is an error.
    const Case reads[] = {
        {2, 5, "2345"}, {0, 9, "0123456789"}, {8, 20, "89"}, {9, 9, "9"},
        {10, 12, ""},   {50, 60, ""},         {5, 4, ""},
    };
    for (const Case& c : reads) {
        hv::Result r = table->Call(OP_BLOB_READ, {kBlob + 1, c.from, c.to});
        EXPECT_EQ(r.error, 0) << c.from << ".." << c.to;
        EXPECT_EQ(r.text.value_or("<none>"), c.slice) << c.from << ".." << c.to;
    }
    EXPECT_EQ(table->Property(kBlob, kPropertyChanged), "1") << "a slice read marks the BLOB";
    const uint32_t record = table->Add();
    EXPECT_EQ(table->Property(kBlob, kPropertyChanged), "0") << "a record operation clears the mark";
    ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);
    EXPECT_EQ(table->ReadBlob(kBlob, 0, 9), "0123456789");

    // Writing beyond the end grows the BLOB and keeps its earlier bytes.
    ASSERT_EQ(table->WriteBlob(kBlob, 20, "abc"), 0);
    EXPECT_EQ(table->BlobLength(kBlob), 23);
    EXPECT_EQ(table->ReadBlob(kBlob, 0, 9), "0123456789");
    EXPECT_EQ(table->ReadBlob(kBlob, 20, 22), "abc");
    EXPECT_EQ(table->Property(kBlob, kPropertyLength), "23");
    // An inverted slice writes nothing but still takes its string.
    const size_t depth = hv::host::StackDepth();
    EXPECT_EQ(table->Error(OP_BLOB_WRITE, {kBlob + 1, 5, 4}, {"zz"}), 0);
    EXPECT_EQ(hv::host::StackDepth(), depth);
    EXPECT_EQ(table->BlobLength(kBlob), 23);
    // A stacked string shorter than the slice: the rest is spaces.
    EXPECT_EQ(table->Error(OP_BLOB_WRITE, {kBlob + 1, 0, 4}, {"ab"}), 0);
    // Positions 0 to 4 become "ab" and three spaces; the 5 at position 5 lies outside the slice
    // and stays.
    EXPECT_EQ(table->ReadBlob(kBlob, 0, 5), "ab   5");
}

TEST_F(Memos, BlobProperties) {
    auto table = Open();
    ASSERT_EQ(table->WriteBlob(kBlob, 0, Bytes(40)), 0);
    EXPECT_NE(table->Property(kBlob, kPropertyHandle), "0");
    // A slice write does not set the mark, while the change of length below does.
    EXPECT_EQ(table->Property(kBlob, kPropertyChanged), "0");

    // The length property cuts or grows the BLOB, keeping its bytes.
    ASSERT_EQ(table->SetProperty(kBlob, kPropertyLength, "1 2"), 0);
    EXPECT_EQ(table->BlobLength(kBlob), 12);
    EXPECT_EQ(table->ReadBlob(kBlob, 0, 11), Bytes(12));
    EXPECT_EQ(table->Property(kBlob, kPropertyChanged), "1");

    // A handle copies that block's bytes in.
    const std::string handle = table->Property(kBlob, kPropertyHandle);
    ASSERT_EQ(table->SetProperty(kSecondBlob, kPropertyHandle, handle), 0);
    EXPECT_EQ(table->BlobLength(kSecondBlob), 12);
    EXPECT_EQ(table->ReadBlob(kSecondBlob, 0, 11), Bytes(12));
    // The second BLOB has a block of its own, so freeing the first one below cannot take its bytes
    // away.
    EXPECT_NE(table->Property(kSecondBlob, kPropertyHandle), handle);

    // Handle 0 frees the BLOB.
    ASSERT_EQ(table->SetProperty(kBlob, kPropertyHandle, "0"), 0);
    EXPECT_EQ(table->BlobLength(kBlob), 0);
    EXPECT_EQ(table->Property(kBlob, kPropertyHandle), "0");
    EXPECT_EQ(table->ReadBlob(kBlob, 0, 3), "");
    // A number that is no BLOB property answers empty.
    EXPECT_EQ(table->Property(kBlob, 12345), "");
}

TEST_F(Memos, BlobOperationsRefuseBadArguments) {
    auto table = Open();
    ASSERT_EQ(table->WriteBlob(kBlob, 0, "0123456789"), 0);
    struct Case {
        const char* name;
        int32_t operation;
        std::vector<intptr_t> args;
        std::vector<std::string> strings;
        int32_t error;
    };
    // Makes a handle that was valid and no longer is. It must be taken as text before the BLOB is
    // freed, since the property answers "0" afterwards.
    const std::string freed = [&] {
        EXPECT_EQ(table->WriteBlob(kSecondBlob, 0, "x"), 0);
        std::string handle = table->Property(kSecondBlob, kPropertyHandle);
        EXPECT_EQ(table->SetProperty(kSecondBlob, kPropertyHandle, "0"), 0);
        return handle;
    }();
    // BLOB numbers count from 1 here, and 9 lies past the four memos. The largest BLOB has 65536 *
    // 256 = 16777216 bytes, so writing at position 16777216 or asking for 16777217 bytes is one
    // byte too many. That gives 47, while the bad arguments give 80.
    const Case cases[] = {
        {"read from below 0", OP_BLOB_READ, {kBlob + 1, -1, 3}, {}, 80},
        {"read to below 0", OP_BLOB_READ, {kBlob + 1, 0, -5}, {}, 80},
        {"read a memo", OP_BLOB_READ, {kNote + 1, 0, 3}, {}, 80},
        {"read BLOB 0", OP_BLOB_READ, {0, 0, 3}, {}, 80},
        {"read past the last memo", OP_BLOB_READ, {9, 0, 3}, {}, 80},
        {"write from below 0", OP_BLOB_WRITE, {kBlob + 1, -4, 1}, {"abcdef"}, 80},
        {"write beyond the chunk numbering", OP_BLOB_WRITE, {kBlob + 1, 16777216, 16777216}, {"a"}, 47},
        {"write a memo", OP_BLOB_WRITE, {kNote + 1, 0, 1}, {"ab"}, 80},
        {"size of a memo", OP_BLOB_SIZE, {kRaw + 1}, {}, 80},
        {"a number that is no handle", OP_SET_BLOB_PROPERTY, {kBlob + 1}, {"31894", "12345"}, 80},
        {"a freed handle", OP_SET_BLOB_PROPERTY, {kBlob + 1}, {"31894", freed}, 80},
        {"a length beyond the chunk numbering", OP_SET_BLOB_PROPERTY, {kBlob + 1}, {"31929", "16777217"}, 47},
    };
    for (const Case& c : cases) {
        const size_t depth = hv::host::StackDepth();
        hv::Result r = table->Call(c.operation, c.args, c.strings);
        EXPECT_EQ(r.error, c.error) << c.name;
        // A refused operation must still take its strings off the stack.
        EXPECT_EQ(hv::host::StackDepth(), depth) << c.name;
        if (c.operation == OP_BLOB_READ) {
            EXPECT_EQ(r.text.value_or("<none>"), "") << c.name;
        }
        // Checked after each case, so a refused call that changed the first BLOB is caught at the
        // case that did it.
        EXPECT_EQ(table->ReadBlob(kBlob, 0, 99), "0123456789") << c.name;
    }
}

TEST_F(Memos, LargestBlobIsStoredAndReadBack) {
    auto table = Open();
    // Chunk numbers have 16 bits, which allows 65536 chunks of 256 content bytes, 16777216 in all.
    const uint32_t largest = 65536u * 256u;
    ASSERT_EQ(table->SetProperty(kBlob, kPropertyLength, std::to_string(largest)), 0);
    ASSERT_EQ(table->WriteBlob(kBlob, largest - 3, "end"), 0);
    const uint32_t record = table->Add();
    // Frees the BLOB in memory, so the length and bytes checked below can have come from the file
    // alone.
    ASSERT_EQ(table->SetProperty(kBlob, kPropertyHandle, "0"), 0);
    ASSERT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 0);
    EXPECT_EQ(table->BlobLength(kBlob), static_cast<int32_t>(largest));
    // The end is one past the last byte and is cut back, so the three bytes written at the very
    // end return.
    EXPECT_EQ(table->ReadBlob(kBlob, largest - 3, largest), "end");
}

TEST_F(Memos, BlobsGrowOnlyWhileTheTableIsOpen) {
    // Built without Open, because the table must stay closed here.
    auto table = std::make_unique<MemoTable>(Driver(), record_, Name(), 0);
    table->File().SetKeepBlock(true);
    // Growing a BLOB of a closed table gives 37. Asking for its length or a slice still answers,
    // as for an empty BLOB.
    EXPECT_EQ(table->WriteBlob(kBlob, 0, "abc"), 37);
    EXPECT_EQ(table->SetProperty(kBlob, kPropertyLength, "10"), 37);
    EXPECT_EQ(table->BlobLength(kBlob), 0);
    EXPECT_EQ(table->ReadBlob(kBlob, 0, 3), "");
}

// The movable memory behind the BLOBs, as this process's layer gives it.
TEST(GlobalMemory, MovableBlocks) {
    namespace os = pwk::os;
    os::GlobalHandle handle = os::GlobalAlloc(os::kGlobalMoveable, 8);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(os::IsGlobalHandle(handle));
    EXPECT_EQ(os::GlobalSize(handle), 8u);
    auto* bytes = static_cast<uint8_t*>(os::GlobalLock(handle));
    ASSERT_NE(bytes, nullptr);
    std::memcpy(bytes, "01234567", 8);
    // Unlocked before the reallocation, which may move the block; the pointer is then stale and is
    // fetched again with a new lock.
    os::GlobalUnlock(handle);

    // A reallocation keeps the bytes up to the smaller size.
    handle = os::GlobalReAlloc(handle, 4096, os::kGlobalMoveable);
    // The returned handle replaces the old one, as a reallocation may answer with a different
    // handle.
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(os::GlobalSize(handle), 4096u);
    bytes = static_cast<uint8_t*>(os::GlobalLock(handle));
    EXPECT_EQ(std::memcmp(bytes, "01234567", 8), 0);
    os::GlobalUnlock(handle);
    handle = os::GlobalReAlloc(handle, 3, os::kGlobalMoveable);
    ASSERT_NE(handle, nullptr);
    bytes = static_cast<uint8_t*>(os::GlobalLock(handle));
    EXPECT_EQ(std::memcmp(bytes, "012", 3), 0);
    os::GlobalUnlock(handle);

    // A null result means the block was freed.
    EXPECT_EQ(os::GlobalFree(handle), nullptr);
    // Numbers that are not live handles are refused, never followed.
    const uintptr_t numbers[] = {1, 12345, 0x10000, reinterpret_cast<uintptr_t>(&handle)};
    for (uintptr_t number : numbers) {
        EXPECT_FALSE(os::IsGlobalHandle(reinterpret_cast<os::GlobalHandle>(number))) << number;
    }
    EXPECT_FALSE(os::IsGlobalHandle(nullptr));
}

// ------------------------------------------------------------------ clearing the buffer

TEST_F(Memos, ClearBufferFillsRecordAndMemos) {
    struct Case {
        int32_t fill;
        char note;     // every byte of NOTE
        char raw;      // every byte of RAW
        char name;     // every byte of the NAME field
        int32_t blob;  // the BLOB's length afterwards
    };
    // Fill 0 gives each item its own blank: spaces for text, zero bytes for the raw memo, and a
    // freed BLOB. Fill -1 writes zero bytes, 1 writes FF, and 'x' writes itself; with these the
    // BLOB keeps its five bytes of length.
    const Case cases[] = {
        {0, ' ', '\0', ' ', 0},
        {-1, '\0', '\0', '\0', 5},
        {1, '\xFF', '\xFF', '\xFF', 5},
        {'x', 'x', 'x', 'x', 5},
    };
    auto table = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fill);
        table->SetMemo(kNote, "text");
        table->SetMemo(kRaw, "raw");
        // NAME starts after the four bytes of ID and is ten bytes long.
        std::memset(table->File().Record() + 4, 'q', 10);
        // Written again for each case, because the case with fill 0 leaves the BLOB empty.
        ASSERT_EQ(table->WriteBlob(kBlob, 0, "12345"), 0);
        ASSERT_EQ(table->Error(OP_CLEAR_BUFFER, {c.fill}), 0);
        EXPECT_EQ(table->Memo(kNote), std::string(kNoteSize, c.note));
        EXPECT_EQ(table->Memo(kRaw), std::string(kRawSize, c.raw));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(table->File().Record() + 4), 10),
                  std::string(10, c.name));
        EXPECT_EQ(table->BlobLength(kBlob), c.blob);
        if (c.fill == 0) {
            EXPECT_EQ(table->Property(kBlob, kPropertyChanged), "1");
        }
    }
}

// ------------------------------------------------------------------ damaged chunks

TEST_F(Memos, DamagedChunksAreReportedNotFollowed) {
    struct Case {
        const char* name;
        uint8_t memo;
        std::vector<std::string> chunks;
        uint16_t skip;
    };
    const std::string full(256, 'm');
    // The explicit length of 4 is needed, as the literal holds zero bytes at which a plain
    // conversion would stop. The head announces 10 bytes, but 200 follow.
    const std::string blobHead = std::string("\x0A\x00\x00\x00", 4) + std::string(200, 'b');
    // RAW gets 80 + 80 = 160 bytes for its 100. NOTE gets 4 * 256 = 1024 for its 1000, where each
    // chunk fits by itself and just the sum is too much. "ab" is shorter than the four length
    // bytes. The last case stores chunks 0 and 2.
    const Case cases[] = {
        {"memo chunks past the memo size", kRaw, {std::string(80, 'r'), std::string(80, 'r')}, 0},
        {"memo chunks past the memo size, one at a time", kNote, {full, full, full, full}, 0},
        {"BLOB chunks past the stored length", kBlob, {blobHead}, 0},
        {"BLOB first chunk without its length", kBlob, {"ab"}, 0},
        {"chunk numbers with a gap", kNote, {"x", "y"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = Open();
        // Leaves the record with one sound NOTE chunk, which the cases about NOTE replace and the
        // others keep beside their damage.
        table->SetMemo(kNote, Letters(10));
        const uint32_t record = table->Add();
        ASSERT_EQ(table->Error(OP_CLOSE), 0);
        // Lets go of the driver's table altogether before StoreChunks opens the file for writing.
        table.reset();
        StoreChunks(record, c.memo, c.chunks, c.skip);
        table = Open(0, false);
        // The read must report 90, and the close after it must still succeed, so the damage does
        // not leave the table unusable.
        EXPECT_EQ(table->Error(OP_READ_BY_NUMBER, {static_cast<intptr_t>(record)}), 90);
        EXPECT_EQ(table->Error(OP_CLOSE), 0);
    }
}

}  // namespace
