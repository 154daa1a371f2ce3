/*
 * Checks TransferDefinition in its three modes, which write, read and compare the definition of a
 * table kept as a run of blocks in a PwkFile. A TableBlock turns a short declaration into a
 * description on the C heap; a test writes it, then reads it into a second TableBlock or compares
 * an altered one with what was stored. The stored form is also handled without the code under
 * test: Definition::Read gathers the blocks, StreamBuilder composes bytes and Definition::Store
 * puts them in a file. The fixture's file lives in memory, and a single test commits a real file
 * and opens it again.
 */
#include "tables/table_definition.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tables_layout/layout_support.h"

namespace pwk::test {
namespace {

// Copies with malloc because ReleaseDescription frees these strings as C heap memory. Null stays
// null and "" becomes a one-byte allocation: the definition stores absent and empty strings
// differently, so the two must not merge here.
char* Text(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    std::memcpy(copy, text, length + 1);
    return copy;
}

// A new copy of text that replaces old (freed).
char* Retext(char* old, const char* text) {
    // The old string goes first, so text must not point into it. A null old is fine for free, and
    // a null text makes the string absent.
    std::free(old);
    return Text(text);
}

// Initialised by position, so the order of the members matters. {FIELD_DECIMAL, 41, "DEC", 1, 5,
// 0, 9, 5} means offset 41, one element, size 5, not overlaid, 9 digits and element size 5. The
// strings are only borrowed; Declare copies them.
struct FieldDef {
    uint8_t type;
    uint32_t offset;
    const char* name;
    uint32_t elementCount;
    uint32_t size;
    uint32_t overlaid = 0;
    uint8_t digits = 0;             // types 10, 11
    uint32_t elementSize = 0;       // types 10, 11, 18, 19, 20
    const char* picture = nullptr;  // types 18, 19, 20
};
struct MemoDef {
    const char* name;
    const char* label;
    uint32_t size;
    uint32_t flags;
};
// The field is a position in the list given to Declare, which turns it into a pointer into the
// description's own field array.
struct ComponentDef {
    uint32_t field;  // 0-based
    uint32_t descending;
};
struct KeyDef {
    const char* name;
    const char* label;
    uint8_t flags;
    std::vector<ComponentDef> components;
};

// A Drv_FCB on a table of the test's file, with a description allocated as
// activation allocates it (C heap).
class TableBlock {
public:
    TableBlock(PwkFile& file, uint32_t table) {
        // Zeroed counts and null pointers make a block that was never declared a valid empty
        // description, which a read can fill and the destructor can release.
        std::memset(&block_, 0, sizeof block_);
        block_.file = &file;
        const Raw raw = RawNumber(table);
        std::memcpy(block_.tableNumber, raw.data(), 4);
    }
    // Frees whatever description the block holds at that moment, whether Declare built it or a
    // read put it there. Counts and pointers that a test altered must fit the allocations again by
    // then.
    ~TableBlock() { ReleaseDescription(&block_); }
    // A copy would own the same arrays and free them a second time, and its keys would still point
    // back to the first block.
    TableBlock(const TableBlock&) = delete;
    TableBlock& operator=(const TableBlock&) = delete;

    Drv_FCB* get() { return &block_; }

    // Builds the description in dependency order: fields first, then memos, then keys, whose
    // components point into the field array. A previous description is released first, so a block
    // can be declared again. Nothing is checked here, which lets a test declare whatever it needs.
    void Declare(uint32_t recordLength, const std::vector<FieldDef>& fields,
                 const std::vector<MemoDef>& memos, const std::vector<KeyDef>& keys) {
        ReleaseDescription(&block_);
        block_.recordLength = recordLength;
        block_.fieldCount = static_cast<uint32_t>(fields.size());
        block_.fields = Zeroed<FieldDesc>(fields.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            const FieldDef& s = fields[i];
            FieldDesc& f = block_.fields[i];
            f.type = s.type;
            f.offset = s.offset;
            f.name = Text(s.name);
            f.label = Text("label");  // not part of the definition
            f.elementCount = s.elementCount;
            f.size = s.size;
            f.overlaid = s.overlaid;
            // The number is the field's position from 0. The stored form carries it, and a read
            // refuses a field whose number is not its position.
            f.number = static_cast<uint32_t>(i);
            // Only these types have items of their own: digits and a one-byte element size for 10
            // and 11, an element size and a picture for 18 to 20. For other types they stay zero
            // from the allocation.
            if (s.type == 10 || s.type == 11) {
                f.extra.decimal.digits = s.digits;
                f.extra.decimal.elementSize = static_cast<uint8_t>(s.elementSize);
            } else if (s.type >= 18 && s.type <= 20) {
                f.extra.elementSize = s.elementSize;
                f.picture = Text(s.picture);
            }
        }
        block_.memoCount = static_cast<uint32_t>(memos.size());
        block_.memos = Zeroed<MemoDesc>(memos.size());
        for (size_t m = 0; m < memos.size(); ++m) {
            MemoDesc& d = block_.memos[m];
            d.name = Text(memos[m].name);
            d.label = Text(memos[m].label);
            d.size = memos[m].size;
            d.flags = memos[m].flags;
        }
        block_.keyCount = static_cast<uint32_t>(keys.size());
        block_.keys = Zeroed<Drv_KCB>(keys.size());
        for (size_t k = 0; k < keys.size(); ++k) {
            Drv_KCB& key = block_.keys[k];
            // The back pointer ties the keys to the address of this block, one more reason why it
            // cannot be copied.
            key.table = &block_;
            key.name = Text(keys[k].name);
            key.label = Text(keys[k].label);
            key.flags = keys[k].flags;
            key.number = static_cast<uint32_t>(k);
            key.componentCount = static_cast<uint32_t>(keys[k].components.size());
            key.components = Zeroed<KeyComponent>(keys[k].components.size());
            for (size_t c = 0; c < keys[k].components.size(); ++c) {
                // The position must be below the number of declared fields, as it is not checked.
                // The pointer stays valid only as long as the field array is not replaced.
                key.components[c].field = &block_.fields[keys[k].components[c].field];
                key.components[c].descending = keys[k].components[c].descending;
            }
        }
    }

private:
    template <typename T>
    static T* Zeroed(size_t count) {
        // calloc(0) may return null or a unique pointer, so a count of 0 is mapped to null to give
        // one result everywhere. The zero fill leaves members that Declare does not set, such as a
        // memo's buffer, null.
        return count == 0 ? nullptr : static_cast<T*>(std::calloc(count, sizeof(T)));
    }
    Drv_FCB block_;
};

// A declaration with every stored item: fields of every type with
// type-specific items (an overlaid type 11 among them), memos, a BLOB, keys
// with ascending and descending components.
void DeclareEveryKind(TableBlock& block) {
    // Other tests address these items by position: fields[10] is DEC, fields[11] its overlay,
    // fields[12] NAME, fields[13] the field with an empty name, memos[2] the only BLOB and keys[1]
    // the key with three components. An insertion in the middle shifts them all. The fields lie
    // end to end, the last one ending at 96 + 24 = 120, the record length; only WHOLE and OVER
    // share bytes with others.
    block.Declare(
        120,
        {
            {FIELD_GROUP, 0, "WHOLE", 1, 120},
            {FIELD_BYTE, 0, "B", 1, 1},
            {FIELD_SHORT, 1, "S", 1, 2},
            {FIELD_USHORT, 3, "US", 1, 2},
            {FIELD_ULONG, 5, "UL", 1, 4},
            {FIELD_DATE, 9, "D", 1, 4},
            {FIELD_LONG, 13, "L", 3, 12},
            {FIELD_TIME, 25, "T", 1, 4},
            {FIELD_REAL4, 29, "R4", 1, 4},
            {FIELD_REAL8, 33, "R8", 1, 8},
            {FIELD_DECIMAL, 41, "DEC", 1, 5, 0, 9, 5},
            {11, 41, "OVER", 1, 5, 1, 7, 5},
            {FIELD_STRING, 46, "NAME", 1, 30, 0, 0, 30, "@s30"},
            {FIELD_CSTRING, 76, "", 2, 20, 0, 0, 10, ""},
            {FIELD_PSTRING, 96, "PS", 1, 24, 0, 0, 24, nullptr},
        },
        {{"NOTES", "Notes", 2000, 0}, {"RAW", nullptr, 64000, MEMO_RAW}, {"PICTURE", "", 0, MEMO_BLOB}},
        {{"K_NAME", "By name", KEY_NOCASE, {{12, 0}}},
         {"K_MULTI", nullptr, KEY_DUPLICATES | KEY_FLAG10, {{6, 1}, {2, 0}, {10, 1}}},
         {"K_DYN", "", KEY_INDEX | KEY_DYNAMIC_INDEX, {}}});
}

// Packed fields are compared through copies: a reference to one may be misaligned.
template <typename T>
T V(T value) {
    // The parameter is taken by value, so T is the plain type and the test macros, which bind
    // their arguments by reference, get a temporary instead of the packed member.
    return value;
}

// The "=" prefix keeps null apart from any real text: null gives "<absent>", an empty string gives
// "=", and a string that reads "<absent>" gives "=<absent>".
std::string TextOf(const char* text) { return text == nullptr ? "<absent>" : std::string("=") + text; }

// Field by field, what the definition stores of two descriptions.
void ExpectSameStoredItems(Drv_FCB* a, Drv_FCB* b) {
    // The counts are asserted, not just expected, because the loops below index both descriptions
    // by the counts of a. A failure leaves this helper only; the calling test goes on.
    ASSERT_EQ(V(a->recordLength), V(b->recordLength));
    ASSERT_EQ(V(a->fieldCount), V(b->fieldCount));
    ASSERT_EQ(V(a->memoCount), V(b->memoCount));
    ASSERT_EQ(V(a->keyCount), V(b->keyCount));
    for (uint32_t i = 0; i < a->fieldCount; ++i) {
        const FieldDesc& x = a->fields[i];
        const FieldDesc& y = b->fields[i];
        SCOPED_TRACE("field " + std::to_string(i));
        EXPECT_EQ(V(x.type), V(y.type));
        EXPECT_EQ(V(x.offset), V(y.offset));
        EXPECT_EQ(TextOf(x.name), TextOf(y.name));
        EXPECT_EQ(V(x.elementCount), V(y.elementCount));
        EXPECT_EQ(V(x.size), V(y.size));
        EXPECT_EQ(V(x.overlaid), V(y.overlaid));
        EXPECT_EQ(V(x.number), V(y.number));
        // Read only for the types that store them. For another type the items are not part of the
        // definition, so a difference there would mean nothing.
        if (x.type == 10 || x.type == 11) {
            EXPECT_EQ(V(x.extra.decimal.digits), V(y.extra.decimal.digits));
            EXPECT_EQ(V(x.extra.decimal.elementSize), V(y.extra.decimal.elementSize));
        } else if (x.type >= 18 && x.type <= 20) {
            EXPECT_EQ(V(x.extra.elementSize), V(y.extra.elementSize));
            EXPECT_EQ(TextOf(x.picture), TextOf(y.picture));
        }
    }
    for (uint32_t m = 0; m < a->memoCount; ++m) {
        SCOPED_TRACE("memo " + std::to_string(m));
        EXPECT_EQ(TextOf(a->memos[m].name), TextOf(b->memos[m].name));
        EXPECT_EQ(TextOf(a->memos[m].label), TextOf(b->memos[m].label));
        EXPECT_EQ(V(a->memos[m].size), V(b->memos[m].size));
        EXPECT_EQ(V(a->memos[m].flags), V(b->memos[m].flags));
    }
    for (uint32_t k = 0; k < a->keyCount; ++k) {
        SCOPED_TRACE("key " + std::to_string(k));
        const Drv_KCB& x = a->keys[k];
        const Drv_KCB& y = b->keys[k];
        EXPECT_EQ(TextOf(x.name), TextOf(y.name));
        EXPECT_EQ(TextOf(x.label), TextOf(y.label));
        EXPECT_EQ(V(x.flags), V(y.flags));
        ASSERT_EQ(V(x.componentCount), V(y.componentCount));
        for (uint32_t c = 0; c < x.componentCount; ++c) {
            // Each description has its own field array, so the pointers themselves differ. What
            // must agree is the position, the distance from the start of the array.
            EXPECT_EQ(V(x.components[c].field - a->fields), V(y.components[c].field - b->fields));
            EXPECT_EQ(V(x.components[c].descending), V(y.components[c].descending));
        }
    }
}

// The stored TableDef: the definition blocks in block order, each block's
// length, and the bytes run together.
struct Stored {
    // Kept beside the joined bytes because these alone do not show where one block ended and the
    // next began, which BlockBoundaries checks.
    std::vector<size_t> blockLengths;
    Bytes bytes;
};

// Writes a TableDef's bytes as definition blocks, as if another program had.
struct StreamBuilder {
    Bytes bytes;
    // Each call returns the same builder so that calls can be chained. A chain starts from a
    // temporary and ends in .bytes, which is copied before the temporary goes away.
    StreamBuilder& Byte(uint8_t b) {
        bytes.push_back(b);
        return *this;
    }
    // Two bytes, low byte first: 0x1234 becomes 34 12. Bits above the low 16 are dropped, so a
    // larger value cannot be expressed in the stream.
    StreamBuilder& Number(uint32_t n) {
        return Byte(static_cast<uint8_t>(n)).Byte(static_cast<uint8_t>(n >> 8));
    }
    // Text is stored with its terminator, "N" as 'N' 0. A leading zero is therefore followed by a
    // second byte that tells the two short cases apart: 0 0 is an empty string, 0 1 an absent one.
    StreamBuilder& String(const char* text) {
        if (text == nullptr) return Byte(0).Byte(1);
        if (*text == '\0') return Byte(0).Byte(0);
        for (const char* p = text; *p != '\0'; ++p) Byte(static_cast<uint8_t>(*p));
        return Byte(0);
    }
    // Five numbers of two bytes, so the header takes 10 bytes. The counts come before all items
    // and tell a reader how many fields, memos and keys follow.
    StreamBuilder& Header(uint32_t version, uint32_t recordLength, uint32_t fields, uint32_t memos,
                          uint32_t keys) {
        return Number(version).Number(recordLength).Number(fields).Number(memos).Number(keys);
    }
    // Writes the part common to all field types: 12 bytes plus the length of the name. Items that
    // depend on the type are not added; the caller appends them right after, as a number and a
    // string for FIELD_STRING or two bytes for FIELD_DECIMAL.
    StreamBuilder& Field(uint8_t type, uint32_t offset, const char* name, uint32_t count, uint32_t size,
                         uint32_t overlaid, uint32_t number) {
        return Byte(type).Number(offset).String(name).Number(count).Number(size).Number(overlaid).Number(
            number);
    }
};

struct Definition : MemoryFile {
    static constexpr uint32_t kTable = 0x42;

    Stored Read() { return Read(file); }
    // Static, with the file as a parameter, so that a test can use it on a file of its own as well
    // as on the fixture's.
    static Stored Read(PwkFile& from) {
        Stored stored;
        const Raw t = RawNumber(kTable);
        // Has no upper bound: the first block number that is not found ends the loop, so blocks
        // behind a gap would go unnoticed.
        for (uint32_t b = 0;; ++b) {
            // The block number stands in the key low byte first, so in plain byte order block 256
            // (00 01) comes before block 1 (01 00). Each block is therefore looked up by its exact
            // key instead of walking the tree.
            uint8_t key[kDefinitionKeyLength] = {t[0],
                                                 t[1],
                                                 t[2],
                                                 t[3],
                                                 kDefinitionKind,
                                                 static_cast<uint8_t>(b),
                                                 static_cast<uint8_t>(b >> 8)};
            TreeEntry* block = FindExact(from, key, kDefinitionKeyLength);
            if (block == nullptr) break;
            stored.blockLengths.push_back(block->ValueLength());
            const Bytes value = ValueOf(block);
            stored.bytes.insert(stored.bytes.end(), value.begin(), value.end());
        }
        return stored;
    }

    // Cuts the bytes the way a written definition is laid out: full blocks and a shorter last one,
    // numbered from 0. Nothing is validated, so damaged definitions can be stored, and empty input
    // stores no block at all.
    static void Store(PwkFile& into, const Bytes& bytes) {
        const Raw t = RawNumber(kTable);
        for (size_t at = 0, b = 0; at < bytes.size(); at += kDefinitionBlockLength, ++b) {
            const size_t length = std::min<size_t>(kDefinitionBlockLength, bytes.size() - at);
            InsertEntry(into, NewDefinitionEntry(t.data(), static_cast<uint16_t>(b), bytes.data() + at,
                                                 static_cast<uint32_t>(length))
                                  .release());
        }
    }

    void Write(TableBlock& block) { EXPECT_EQ(TransferDefinition(block.get(), kWriteDefinition), 0u); }
    uint32_t Compare(TableBlock& block) { return TransferDefinition(block.get(), kCompareDefinition); }
};

TEST_F(Definition, EveryKindOfItemReadsBackAndComparesEqual) {
    TableBlock declared(file, kTable);
    DeclareEveryKind(declared);
    Write(declared);
    EXPECT_EQ(Compare(declared), kDefinitionSame);
    EXPECT_EQ(Read().bytes[0], 2);  // version 2: a memo is a BLOB

    TableBlock opened(file, kTable);
    EXPECT_EQ(TransferDefinition(opened.get(), kReadDefinition), 0u);
    ExpectSameStoredItems(declared.get(), opened.get());
    // Labels and second texts are not stored; the read description compares
    // equal to what it was read from.
    EXPECT_EQ(V(opened.get()->fields[0].label), nullptr);
    // Neither the owning table nor the key's number is in the stored bytes; the read sets them
    // from the block being filled and the key's position.
    EXPECT_EQ(V(opened.get()->keys[1].table), opened.get());
    EXPECT_EQ(V(opened.get()->keys[1].number), 1u);
    EXPECT_EQ(Compare(opened), kDefinitionSame);
}

TEST(DefinitionOnDisk, SurvivesCommitAndReopen) {
    // Direct open, read and write, no sharing; created empty, then reopened.
    constexpr uint32_t kCreate = 0x312;
    constexpr uint32_t kReopen = 0x112;
    TempDir dir;
    const std::string name = dir.File("def.pwk");
    PwkFile written;
    ASSERT_EQ(written.Open(name.c_str(), kCreate, nullptr), 0u);
    written.EnterWriteMode();
    TableBlock declared(written, Definition::kTable);
    DeclareEveryKind(declared);
    // A long picture spreads the definition over several blocks.
    const std::string picture(1500, 'p');
    // The picture belongs to the description, which frees it later, so the std::string's buffer
    // cannot be assigned directly. With 1500 characters the definition needs at least three blocks
    // of 512 bytes.
    declared.get()->fields[12].picture = Retext(declared.get()->fields[12].picture, picture.c_str());
    EXPECT_EQ(TransferDefinition(declared.get(), kWriteDefinition), 0u);
    ASSERT_EQ(written.EndOperation(), 0u);
    written.Close();

    PwkFile reopened;
    ASSERT_EQ(reopened.Open(name.c_str(), kReopen, nullptr), 0u);
    TableBlock opened(reopened, Definition::kTable);
    EXPECT_EQ(TransferDefinition(opened.get(), kReadDefinition), 0u);
    ExpectSameStoredItems(declared.get(), opened.get());
    // Until here the block still points to the first PwkFile, which is closed. The comparison has
    // to look in the reopened one.
    declared.get()->file = &reopened;
    EXPECT_EQ(TransferDefinition(declared.get(), kCompareDefinition), kDefinitionSame);
    reopened.Close();
}

// Compares the written bytes with a stream composed by hand, 60 in all. The record length 0x1234
// has two different bytes, which shows the byte order, and the version is 1 because the only memo
// is raw and not a BLOB. The items include an empty name, an absent label and an empty one, so the
// three ways to store a string all occur.
TEST_F(Definition, BytesOfASmallDefinition) {
    TableBlock declared(file, kTable);
    declared.Declare(0x1234,
                     {{FIELD_STRING, 2, "N", 1, 3, 0, 0, 3, "X"}, {FIELD_DECIMAL, 5, "", 1, 2, 0, 3, 2}},
                     {{"M", nullptr, 300, MEMO_RAW}}, {{"K", "", KEY_DUPLICATES, {{1, 1}}}});
    Write(declared);
    const Bytes expected = StreamBuilder()
                               .Header(1, 0x1234, 2, 1, 1)
                               .Field(FIELD_STRING, 2, "N", 1, 3, 0, 0)
                               .Number(3)
                               .String("X")
                               .Field(FIELD_DECIMAL, 5, "", 1, 2, 0, 1)
                               .Byte(3)
                               .Byte(2)
                               .String("M")
                               .String(nullptr)
                               .Number(300)
                               .Number(MEMO_RAW)
                               .String("K")
                               .String("")
                               .Byte(KEY_DUPLICATES)
                               .Number(1)
                               .Number(1)
                               .Number(1)
                               .bytes;
    EXPECT_EQ(Read().bytes, expected);
    // Empty and absent strings stay what they were.
    TableBlock opened(file, kTable);
    TransferDefinition(opened.get(), kReadDefinition);
    ASSERT_NE(V(opened.get()->fields[1].name), nullptr);
    EXPECT_STREQ(opened.get()->fields[1].name, "");
    EXPECT_EQ(V(opened.get()->memos[0].label), nullptr);
    ASSERT_NE(V(opened.get()->keys[0].label), nullptr);
    EXPECT_STREQ(opened.get()->keys[0].label, "");
}

TEST_F(Definition, EmptyTableTakesTenBytes) {
    TableBlock declared(file, kTable);
    declared.Declare(0, {}, {}, {});
    Write(declared);
    const Stored stored = Read();
    // The braces make a list with the single length 10, not ten elements. The bytes are the header
    // alone: version 1, then a record length and three counts of zero.
    EXPECT_EQ(stored.blockLengths, std::vector<size_t>{10});
    EXPECT_EQ(stored.bytes, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Compare(declared), kDefinitionSame);
}

TEST_F(Definition, BlockBoundaries) {
    // A header of 10 bytes and one byte field of 12 + n bytes.
    struct Case {
        size_t nameLength;
        std::vector<size_t> blocks;
    };
    // With a name of 490 the definition has 10 + 12 + 490 = 512 bytes and fills one block; one
    // character more puts a single byte in a second block. At 1002 it has 1024 bytes, and no empty
    // third block may follow.
    const Case cases[] = {{490, {512}}, {491, {512, 1}}, {1002, {512, 512}}};
    for (const Case& c : cases) {
        // Each case has its own file, so blocks left by a longer definition cannot be counted with
        // the next one.
        PwkFile own;
        own.EnterWriteMode();
        TableBlock declared(own, kTable);
        const std::string name(c.nameLength, 'N');
        declared.Declare(1, {{FIELD_BYTE, 0, name.c_str(), 1, 1}}, {}, {});
        EXPECT_EQ(TransferDefinition(declared.get(), kWriteDefinition), 0u);
        EXPECT_EQ(Read(own).blockLengths, c.blocks) << c.nameLength;
        EXPECT_EQ(TransferDefinition(declared.get(), kCompareDefinition), kDefinitionSame);
    }
}

TEST_F(Definition, MoreThan256BlocksReadBack) {
    TableBlock declared(file, kTable);
    std::vector<FieldDef> fields;
    std::vector<std::string> names;
    // All names are built before the loop below takes their c_str(), since a growing vector may
    // move its strings and leave such pointers dangling.
    for (int i = 0; i < 300; ++i) names.push_back(std::to_string(i) + std::string(480, 'a' + i % 26));
    for (int i = 0; i < 300; ++i)
        fields.push_back({FIELD_BYTE, static_cast<uint32_t>(i), names[i].c_str(), 1, 1});
    // Field 299 does not fit in one byte, so this component also checks that both bytes of a
    // stored field position are used.
    declared.Declare(300, fields, {}, {{"LAST", nullptr, 0, {{299, 1}}}});
    Write(declared);
    // The 300 fields take 300 * 492 bytes plus 790 for the digits in their names. With 10 for the
    // header and 14 for the key that makes 148414 bytes, or 290 blocks, so the high byte of the
    // block number is in use from block 256 on.
    EXPECT_GT(Read().blockLengths.size(), 256u);
    TableBlock opened(file, kTable);
    EXPECT_EQ(TransferDefinition(opened.get(), kReadDefinition), 0u);
    ExpectSameStoredItems(declared.get(), opened.get());
    EXPECT_EQ(Compare(declared), kDefinitionSame);
}

TEST_F(Definition, DifferencesFromTheDeclaration) {
    struct Case {
        const char* what;
        std::function<void(Drv_FCB*)> change;
        uint32_t result;
    };
    // Changes fall into three groups. Names, labels of memos and keys, pictures, digits and
    // element sizes give kDefinitionNamesDiffer; changes to the structure give kDefinitionDiffers;
    // what is not stored or does not count gives kDefinitionSame. The record length is compared in
    // full: 120 + 0x10000 has the same low 16 bits as 120 and still differs. PICTURE is the only
    // BLOB, so dropping its flag changes the version from 2 to 1, while making NOTES a BLOB as
    // well leaves it at 2.
    const Case cases[] = {
        {"nothing", [](Drv_FCB*) {}, kDefinitionSame},
        {"field name", [](Drv_FCB* b) { b->fields[2].name = Retext(b->fields[2].name, "OTHER"); },
         kDefinitionNamesDiffer},
        {"empty field name absent",
         [](Drv_FCB* b) { b->fields[13].name = Retext(b->fields[13].name, nullptr); },
         kDefinitionNamesDiffer},
        {"field label (not stored)", [](Drv_FCB* b) { b->fields[2].label = Retext(b->fields[2].label, "x"); },
         kDefinitionSame},
        {"digit count", [](Drv_FCB* b) { b->fields[10].extra.decimal.digits = 8; }, kDefinitionNamesDiffer},
        {"decimal element size", [](Drv_FCB* b) { b->fields[10].extra.decimal.elementSize = 4; },
         kDefinitionNamesDiffer},
        {"string element size", [](Drv_FCB* b) { b->fields[12].extra.elementSize = 15; },
         kDefinitionNamesDiffer},
        {"picture", [](Drv_FCB* b) { b->fields[12].picture = Retext(b->fields[12].picture, "@s20"); },
         kDefinitionNamesDiffer},
        {"picture absent", [](Drv_FCB* b) { b->fields[13].picture = Retext(b->fields[13].picture, nullptr); },
         kDefinitionNamesDiffer},
        {"memo name", [](Drv_FCB* b) { b->memos[0].name = Retext(b->memos[0].name, "N"); },
         kDefinitionNamesDiffer},
        {"memo label", [](Drv_FCB* b) { b->memos[1].label = Retext(b->memos[1].label, "now present"); },
         kDefinitionNamesDiffer},
        {"key name", [](Drv_FCB* b) { b->keys[0].name = Retext(b->keys[0].name, "K"); },
         kDefinitionNamesDiffer},
        {"key label", [](Drv_FCB* b) { b->keys[0].label = Retext(b->keys[0].label, "Other"); },
         kDefinitionNamesDiffer},
        {"key flag 0x10 alone", [](Drv_FCB* b) { b->keys[1].flags = b->keys[1].flags & ~KEY_FLAG10; },
         kDefinitionSame},
        {"memo raw flag", [](Drv_FCB* b) { b->memos[0].flags = MEMO_RAW; }, kDefinitionSame},
        {"memo flags other than BLOB and raw", [](Drv_FCB* b) { b->memos[0].flags = 0x19; }, kDefinitionSame},
        {"memo raw flag, OEM strings",
         [](Drv_FCB* b) {
             // This file has no collation record, so the declared attributes decide whether
             // strings are OEM. Only then does the raw flag count; the same kind of change without
             // ATTR_OEM compares equal above.
             b->attributes = ATTR_OEM;
             b->memos[1].flags = 0;
         },
         kDefinitionDiffers},
        {"BLOB raw flag, OEM strings",
         [](Drv_FCB* b) {
             // MEMO_BLOB is kept so that the version stays 2 and the raw flag is the only
             // difference left to find.
             b->attributes = ATTR_OEM;
             b->memos[2].flags = MEMO_BLOB | MEMO_RAW;
         },
         kDefinitionDiffers},
        {"OEM strings, the same flags", [](Drv_FCB* b) { b->attributes = ATTR_OEM; }, kDefinitionSame},
        {"memo declared a BLOB, the version the same", [](Drv_FCB* b) { b->memos[0].flags = MEMO_BLOB; },
         kDefinitionDiffers},
        {"BLOB size", [](Drv_FCB* b) { b->memos[2].size = 5000; }, kDefinitionSame},
        {"memo size", [](Drv_FCB* b) { b->memos[0].size = 2001; }, kDefinitionDiffers},
        {"BLOB flag dropped: version", [](Drv_FCB* b) { b->memos[2].flags = 0; }, kDefinitionDiffers},
        {"record length", [](Drv_FCB* b) { b->recordLength = 121; }, kDefinitionDiffers},
        {"record length, same low 16 bits", [](Drv_FCB* b) { b->recordLength = 120 + 0x10000; },
         kDefinitionDiffers},
        {"field count", [](Drv_FCB* b) { b->fieldCount = 14; }, kDefinitionDiffers},
        {"key count", [](Drv_FCB* b) { b->keyCount = 2; }, kDefinitionDiffers},
        {"field type", [](Drv_FCB* b) { b->fields[4].type = FIELD_LONG; }, kDefinitionDiffers},
        {"field offset", [](Drv_FCB* b) { b->fields[4].offset = 6; }, kDefinitionDiffers},
        {"element count", [](Drv_FCB* b) { b->fields[6].elementCount = 2; }, kDefinitionDiffers},
        {"field size", [](Drv_FCB* b) { b->fields[6].size = 8; }, kDefinitionDiffers},
        {"overlay flag", [](Drv_FCB* b) { b->fields[11].overlaid = 0; }, kDefinitionDiffers},
        {"field number", [](Drv_FCB* b) { b->fields[3].number = 4; }, kDefinitionDiffers},
        {"duplicates flag", [](Drv_FCB* b) { b->keys[0].flags = b->keys[0].flags | KEY_DUPLICATES; },
         kDefinitionDiffers},
        {"component count", [](Drv_FCB* b) { b->keys[1].componentCount = 2; }, kDefinitionDiffers},
        {"component field", [](Drv_FCB* b) { b->keys[1].components[1].field = &b->fields[3]; },
         kDefinitionDiffers},
        {"descending flag", [](Drv_FCB* b) { b->keys[1].components[0].descending = 0; }, kDefinitionDiffers},
        {"a name and then the structure",
         [](Drv_FCB* b) {
             // The comparison must not stop at the name: a difference in structure found later
             // outranks it, so kDefinitionNamesDiffer means that nothing worse was found in the
             // whole definition.
             b->fields[1].name = Retext(b->fields[1].name, "X");
             b->keys[2].flags = 0;
         },
         kDefinitionDiffers},
    };
    TableBlock stored(file, kTable);
    DeclareEveryKind(stored);
    Write(stored);
    for (const Case& c : cases) {
        // A fresh declaration for each case keeps one change from showing in the next. The stored
        // definition is written once and only compared with.
        TableBlock declared(file, kTable);
        DeclareEveryKind(declared);
        c.change(declared.get());
        EXPECT_EQ(Compare(declared), c.result) << c.what;
        // Counts lowered by a case are restored before the arrays are freed.
        declared.get()->fieldCount = 15;
        // These numbers repeat what DeclareEveryKind declares: 15 fields, 3 keys and 3 components
        // in keys[1]. They have to change together with it, or the release works with wrong
        // counts.
        declared.get()->keyCount = 3;
        declared.get()->keys[1].componentCount = 3;
    }
}

// Whether a table stores its strings in the OEM set is its collation
// record's to say; only a table without one follows the declaration.
TEST_F(Definition, RawFlagsCompareWhereTheCollationRecordSaysOem) {
    TableBlock stored(file, kTable);
    DeclareEveryKind(stored);
    Write(stored);
    const Raw t = RawNumber(kTable);
    struct Case {
        uint8_t recordOem;
        uint8_t declaredAttributes;
        uint32_t result;
    };
    for (const Case& c : {Case{1, 0, kDefinitionDiffers}, Case{0, ATTR_OEM, kDefinitionSame},
                          Case{1, ATTR_OEM, kDefinitionDiffers}, Case{0, 0, kDefinitionSame}}) {
        // The table may have one collation record at a time here, so that of the previous case
        // goes before the new one is inserted. The first case finds none.
        if (TreeEntry* old = FindCollationRecord(file, t.data())) DeleteEntry(file, old);
        Insert(NewCollationEntry(t.data(), c.recordOem, nullptr));
        TableBlock declared(file, kTable);
        DeclareEveryKind(declared);
        declared.get()->attributes = c.declaredAttributes;
        // The stored flags of this memo are 0, so the raw flag is the only difference. The
        // expected results follow the record alone: 1 differs and 0 is the same, whatever the
        // declaration says.
        declared.get()->memos[0].flags = MEMO_RAW;
        EXPECT_EQ(Compare(declared), c.result) << int{c.recordOem} << " " << int{c.declaredAttributes};
    }
    // A record of the collation kind without the collation layout says
    // nothing: the declaration decides.
    DeleteEntry(file, FindCollationRecord(file, t.data()));
    const Bytes key = {t[0], t[1], t[2], t[3], kCollationKind, kCollationSubKey};
    // One value byte, set to 1. The declared attributes are 0, so the result kDefinitionSame shows
    // that this byte was not taken as a statement that the strings are OEM.
    OwnedEntry malformed(NewEntry(static_cast<uint32_t>(key.size()), 1));
    std::memcpy(malformed->Key(), key.data(), key.size());
    malformed->Value()[0] = 1;
    Insert(std::move(malformed));
    TableBlock declared(file, kTable);
    DeclareEveryKind(declared);
    declared.get()->memos[0].flags = MEMO_RAW;
    EXPECT_EQ(Compare(declared), kDefinitionSame);
}

TEST_F(Definition, MissingBlocksReadAsZeros) {
    TableBlock declared(file, kTable);
    // The temporary string lives until the call returns, which is enough because Declare copies
    // it. The definition takes 10 + 12 + 600 = 622 bytes: one block of 512 and one of 110.
    declared.Declare(1, {{FIELD_BYTE, 0, std::string(600, 'n').c_str(), 1, 1}}, {}, {});
    // No definition at all: a comparison differs; a read gives an empty table.
    EXPECT_EQ(Compare(declared), kDefinitionDiffers);
    TableBlock opened(file, kTable);
    EXPECT_EQ(TransferDefinition(opened.get(), kReadDefinition), 0u);
    EXPECT_EQ(V(opened.get()->recordLength), 0u);
    EXPECT_EQ(V(opened.get()->fieldCount), 0u);
    EXPECT_EQ(V(opened.get()->fields), nullptr);
    // A definition whose second block is gone no longer compares equal.
    Write(declared);
    // Key of block 1: the table number has its high byte first, the block number its low byte
    // first, hence 1, 0 at the end.
    const uint8_t second[kDefinitionKeyLength] = {0, 0, 0, kTable, kDefinitionKind, 1, 0};
    DeleteEntry(file, FindExact(file, second, kDefinitionKeyLength));
    EXPECT_EQ(Compare(declared), kDefinitionDiffers);
}

TEST_F(Definition, ReadReplacesTheDeclaredDescription) {
    // The host structures are declared before the block and so still exist when its destructor
    // runs.
    HostKey hostKey{};
    HostMemo hostMemo{};
    TableBlock opened(file, kTable);
    opened.Declare(0, {{FIELD_BYTE, 0, "OLD", 1, 1}}, {{"OLD", nullptr, 4, 0}},
                   {{"OLD", nullptr, 0, {{0, 0}}}});
    Drv_FCB* block = opened.get();
    block->keys[0].hostKey = &hostKey;
    // Links in both directions, as between a key or memo and its host structure in use. The read
    // replaces the arrays these back pointers lead to, so it must clear them, or the host side
    // would point into freed memory.
    hostKey.keyBlock = &block->keys[0];
    block->memos[0].hostMemo = &hostMemo;
    block->memos[0].buffer = static_cast<uint8_t*>(std::malloc(4));
    hostMemo.buffer = block->memos[0].buffer;
    hostMemo.descriptor = &block->memos[0];

    TableBlock declared(file, kTable);
    DeclareEveryKind(declared);
    Write(declared);
    EXPECT_EQ(TransferDefinition(block, kReadDefinition), 0u);
    ExpectSameStoredItems(declared.get(), block);
    EXPECT_EQ(V(hostKey.keyBlock), nullptr);
    EXPECT_EQ(V(hostMemo.buffer), nullptr);
    EXPECT_EQ(V(hostMemo.descriptor), nullptr);
    // The memo at this position is now NOTES from the stored definition, and the buffer of the old
    // memo must not pass to it.
    EXPECT_EQ(V(block->memos[0].buffer), nullptr);
}

TEST_F(Definition, DamagedDefinitionsAreRefused) {
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t error;
    };
    // A sound definition of two fields and one key with two components. Only the second
    // component's field varies: 1 is the last valid position and 2 the first one past the array.
    const auto oneKey = [](uint32_t fieldNumber) {
        return StreamBuilder()
            .Header(1, 10, 2, 0, 1)
            .Field(FIELD_BYTE, 0, "A", 1, 1, 0, 0)
            .Field(FIELD_LONG, 1, "B", 1, 4, 0, 1)
            .String("K")
            .String(nullptr)
            .Byte(0)
            .Number(2)
            .Number(1)
            .Number(0)
            .Number(fieldNumber)
            .Number(0)
            .bytes;
    };
    // One key over one string field of the given size: 5 + size bytes of key,
    // 4 more with duplicates. The longest key whose entries a page can split
    // is 7531 bytes.
    const auto longKey = [](uint32_t size, uint8_t keyFlags) {
        return StreamBuilder()
            .Header(1, size, 1, 0, 1)
            .Field(FIELD_STRING, 0, "S", 1, size, 0, 0)
            .Number(size)
            .String("")
            .String("K")
            .String(nullptr)
            .Byte(keyFlags)
            .Number(1)
            .Number(0)
            .Number(0)
            .bytes;
    };
    // Limits are tested from both sides. A key over 7526 bytes needs 5 + 7526 = 7531 and is
    // accepted, 7527 is refused; with duplicates 7522 + 5 + 4 reaches the same limit. A field of 4
    // bytes at offset 6 ends exactly at the record length 10, at offset 7 it ends at 11 and is
    // refused. The unterminated name is accepted because the zeros that follow end it as "A" and
    // also give number 0, which is the field's position.
    const Case cases[] = {
        {"sound", oneKey(1), 0},
        {"unique key at the longest", longKey(7526, 0), 0},
        {"unique key a byte longer", longKey(7527, 0), 2502},
        {"duplicate key at the longest", longKey(7522, KEY_DUPLICATES), 0},
        {"duplicate key a byte longer", longKey(7523, KEY_DUPLICATES), 2502},
        {"key of the longest record", longKey(15000, 0), 2502},
        {"component field past the array", oneKey(2), 2504},
        {"component field far past the array", oneKey(0xFFFF), 2504},
        {"field past the record end",
         StreamBuilder().Header(1, 10, 1, 0, 0).Field(FIELD_LONG, 7, "A", 1, 4, 0, 0).bytes, 2503},
        {"field ending at the record end",
         StreamBuilder().Header(1, 10, 1, 0, 0).Field(FIELD_LONG, 6, "A", 1, 4, 0, 0).bytes, 0},
        {"field larger than the record",
         StreamBuilder()
             .Header(1, 10, 1, 0, 0)
             .Field(FIELD_STRING, 0, "A", 1, 0xFFFF, 0, 0)
             .Number(1)
             .String("")
             .bytes,
         2503},
        {"field number not its position",
         StreamBuilder().Header(1, 10, 1, 0, 0).Field(FIELD_BYTE, 0, "A", 1, 1, 0, 3).bytes, 2503},
        {"record length beyond the limit", StreamBuilder().Header(1, 15001, 0, 0, 0).bytes, 2502},
        {"too many keys", StreamBuilder().Header(1, 10, 0, 0, 241).bytes, 2502},
        {"too many memos", StreamBuilder().Header(1, 10, 0, 256, 0).bytes, 2502},
        {"memo beyond the limit",
         StreamBuilder().Header(1, 10, 0, 1, 0).String("M").String("").Number(64001).Number(0).bytes, 2505},
        // The second field is read from zeros after the stream ends: number 0
        // at position 1.
        {"counts beyond the stored bytes",
         StreamBuilder().Header(1, 10, 2, 0, 0).Field(FIELD_BYTE, 0, "A", 1, 1, 0, 0).bytes, 2503},
        // A name without terminator runs into the missing blocks' zeros.
        {"unterminated name",
         StreamBuilder().Header(1, 10, 1, 0, 0).Byte(FIELD_BYTE).Number(0).Byte('A').bytes, 0},
    };
    for (const Case& c : cases) {
        PwkFile own;
        own.EnterWriteMode();
        Store(own, c.bytes);
        TableBlock opened(own, kTable);
        // The error is caught and turned into its code, so the block can be inspected after a
        // refused read. A code of 0 means that the read went through.
        const int32_t error = InternalErrorOf([&] { TransferDefinition(opened.get(), kReadDefinition); });
        EXPECT_EQ(error, c.error) << c.what;
        if (error != 0) {
            // Nothing of the damaged description is left to trust.
            EXPECT_EQ(V(opened.get()->fields), nullptr) << c.what;
            EXPECT_EQ(V(opened.get()->fieldCount), 0u) << c.what;
            EXPECT_EQ(V(opened.get()->keys), nullptr) << c.what;
            EXPECT_EQ(V(opened.get()->keyCount), 0u) << c.what;
            EXPECT_EQ(V(opened.get()->recordLength), 0u) << c.what;
        }
    }
}

TEST_F(Definition, WritingRefusesAComponentOutsideTheFields) {
    TableBlock declared(file, kTable);
    declared.Declare(4, {{FIELD_LONG, 0, "A", 1, 4}}, {}, {{"K", nullptr, 0, {{0, 0}}}});
    FieldDesc stray{};
    // The pointer is valid but leads outside the block's field array, so no position can be stored
    // for it and the write must raise an error.
    declared.get()->keys[0].components[0].field = &stray;
    EXPECT_EQ(InternalErrorOf([&] { TransferDefinition(declared.get(), kWriteDefinition); }), 2506);
    // A component without a field makes the comparison answer that the definitions differ; an
    // exception here would fail the test. It also drops the pointer to stray, which is destroyed
    // before the block is.
    declared.get()->keys[0].components[0].field = nullptr;
    EXPECT_EQ(Compare(declared), kDefinitionDiffers);
}

}  // namespace
}  // namespace pwk::test
