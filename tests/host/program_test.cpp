// The program API's declarations: the field descriptors a RecordType builds,
// as the class descriptor services hand them to the driver, and the HostFile,
// HostKey and HostMemo records a FileDecl builds, read byte by byte at the
// offsets of the host's layout.
#include "hvrunx/program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "by_value.h"
#include "hvrunx/class_descriptor.h"

namespace {

// ------------------------------------------------------------ record types

// ID int32; NAME string(20) with label, comment and picture; ADDR group of
// STREET and CITY; SCORES int16[3][2]; G2 group over STREET holding A and B;
// NAMEOVER over NAME; AMOUNT decimal(7).
class HostRecordType : public ::testing::Test {
protected:
    // Each call returns the number later used to look the field up. Plain fields advance the
    // record: ID takes bytes 0 to 3, NAME 4 to 23, ADDR 24 to 73, SCORES 74 to 85 and AMOUNT 86 to
    // 89. G2 and NAMEOVER lie over earlier fields and advance nothing, so their place in this
    // order does not move what follows.
    HostRecordType() {
        id = type.Field("ID", hv::FieldType::Int32);
        hv::FieldOptions nameOptions;
        nameOptions.label = "Name";
        nameOptions.comment = "the name";
        nameOptions.picture = "@s20";
        nameOptions.secondText = "NAME2";
        name = type.Field("NAME", hv::FieldType::String, 20, nameOptions);
        // Fields declared from here to EndGroup become members of ADDR, one level deeper. The
        // group has no size of its own: 50 is the sum of STREET's 30 and CITY's 20.
        addr = type.BeginGroup("ADDR");
        street = type.Field("STREET", hv::FieldType::String, 30);
        city = type.Field("CITY", hv::FieldType::String, 20);
        type.EndGroup();
        hv::FieldOptions matrix;
        // The 0 passed as length is no size of zero: an int16 brings its own 2 bytes, and 3 times
        // 2 elements make 12.
        matrix.dimensions = {3, 2};
        scores = type.Field("SCORES", hv::FieldType::Int16, 0, matrix);
        // Starts again at STREET's offset 24. A and B fill 10 + 20 bytes, exactly STREET's 30, so
        // the group stays within the storage it covers.
        g2 = type.BeginGroup("G2", {}, street);
        a = type.Field("A", hv::FieldType::String, 10);
        b = type.Field("B", hv::FieldType::String, 20);
        type.EndGroup();
        nameOver = type.Overlay(name, "NAMEOVER", hv::FieldType::String, 10);
        hv::FieldOptions digits;
        // For a decimal the size follows from the digit count: 7 digits are expected to take 4
        // bytes.
        digits.digits = 7;
        amount = type.Field("AMOUNT", hv::FieldType::Decimal, 0, digits);
    }

    hv::RecordType type;
    // Field numbers, not offsets. Number 0 stands for the whole record in FieldDesc and for "not
    // found" in Find, so no declared field has it.
    int id, name, addr, street, city, scores, g2, a, b, nameOver, amount;
};

// Checks the same layout twice, through RecordType itself and through the descriptor that
// ClassDesc reads, so a difference between the two shows up here.
TEST_F(HostRecordType, LaysOutFieldsGroupsArraysAndOverlays) {
    struct Expected {
        int field;
        uint8_t type;
        uint32_t offset;
        uint32_t elementSize;
        uint8_t level;
        // For a group the number of its direct members, for the other fields here 0.
        uint32_t groupAttribute;
    };
    // Overlays repeat the offset of what they cover: G2 and A share 24 with STREET, and B follows
    // A at 34. For SCORES the element size is 2, one element and not the whole array.
    const Expected expected[] = {
        {id, FIELD_LONG, 0, 4, 1, 0},         {name, FIELD_STRING, 4, 20, 1, 0},
        {addr, FIELD_GROUP, 24, 50, 1, 2},    {street, FIELD_STRING, 24, 30, 2, 0},
        {city, FIELD_STRING, 54, 20, 2, 0},   {scores, FIELD_SHORT, 74, 2, 1, 0},
        {g2, FIELD_GROUP, 24, 30, 1, 2},      {a, FIELD_STRING, 24, 10, 2, 0},
        {b, FIELD_STRING, 34, 20, 2, 0},      {nameOver, FIELD_STRING, 4, 10, 1, 0},
        {amount, FIELD_DECIMAL, 86, 4, 1, 0},
    };
    // AMOUNT ends the record at 86 + 4. Had the overlays counted as well, the 30 bytes of G2 and
    // 10 of NAMEOVER would make it 130.
    EXPECT_EQ(type.Length(), 90u);
    ClassDesc classes(type.Descriptor(), 0);
    ASSERT_TRUE(classes.Valid());
    ASSERT_EQ(classes.NFields(), 11);

    // Descriptor 0 is the record as a group at level 0, which NFields does not count. Its members
    // are the level 1 fields only; those of ADDR and G2 belong to their own groups.
    const HostFieldDescriptor* record = classes.FieldDesc(0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ByValue(record->type), FIELD_GROUP);
    EXPECT_EQ(ByValue(record->offset), 0u);
    EXPECT_EQ(ByValue(record->elementSize), 90u);
    EXPECT_EQ(ByValue(record->groupAttribute), 7u);  // ID NAME ADDR SCORES G2 NAMEOVER AMOUNT
    EXPECT_EQ(ByValue(record->level), 0);

    for (const Expected& e : expected) {
        const HostFieldDescriptor* field = classes.FieldDesc(e.field);
        ASSERT_NE(field, nullptr);
        EXPECT_STREQ(classes.FIELDNAME(e.field), type.Name(e.field).c_str());
        EXPECT_EQ(ByValue(field->type), e.type) << type.Name(e.field);
        EXPECT_EQ(ByValue(field->offset), e.offset) << type.Name(e.field);
        EXPECT_EQ(ByValue(field->elementSize), e.elementSize) << type.Name(e.field);
        EXPECT_EQ(ByValue(field->level), e.level) << type.Name(e.field);
        EXPECT_EQ(ByValue(field->groupAttribute), e.groupAttribute) << type.Name(e.field);
    }
    const HostFieldDescriptor* matrix = classes.FieldDesc(scores);
    EXPECT_EQ(ByValue(matrix->dimensionCount), 2);
    EXPECT_EQ(ByValue(matrix->dimensions[0]), 3u);
    EXPECT_EQ(ByValue(matrix->dimensions[1]), 2u);
    // Size covers the whole array, 3 * 2 * 2 bytes, where the descriptor's elementSize stays 2.
    EXPECT_EQ(type.Size(scores), 12u);
    EXPECT_EQ(ByValue(classes.FieldDesc(amount)->digits), 7);
    // The last valid number is 11, the field count, because 0 is taken by the record.
    EXPECT_EQ(classes.FieldDesc(12), nullptr);
    EXPECT_EQ(classes.FieldDesc(-1), nullptr);
    EXPECT_EQ(type.Find("CITY"), city);
    // The lookup distinguishes upper and lower case, and a miss gives 0.
    EXPECT_EQ(type.Find("city"), 0);
}

TEST_F(HostRecordType, DescriptorTextsLabelsAndComments) {
    ClassDesc classes(type.Descriptor(), 0);
    const HostFieldDescriptor* field = classes.FieldDesc(name);
    EXPECT_STREQ(field->picture, "@s20");
    EXPECT_STREQ(field->secondText, "NAME2");
    EXPECT_STREQ(classes.FIELDLABEL(name), "Name");
    EXPECT_STREQ(classes.FIELDLABEL(id), "ID");  // no label: the name
    // The comment comes back as an allocated copy that the caller frees, unlike the name and label
    // texts. A field without a comment gives null, with no fallback such as the label has.
    char* comment = classes.FieldComment(name);
    ASSERT_NE(comment, nullptr);
    EXPECT_STREQ(comment, "the name");
    free(comment);
    EXPECT_EQ(classes.FieldComment(id), nullptr);
    // An unknown number gives an empty text here, where FieldDesc gives null, so the result can be
    // used as a string without a check.
    EXPECT_STREQ(classes.FIELDNAME(99), "");
}

// A refused type gives a null handle, and the count and close services must accept that handle, so
// a caller may go on after a failed open.
TEST_F(HostRecordType, ClassOpenTakesOnlyRecordTypes) {
    HostTypeDescriptor queue{HOST_TYPE_QUEUE, "Q:F", 0, nullptr, nullptr, nullptr, 4};
    EXPECT_EQ(Hol$ClassOpen(&queue, 0), nullptr);
    EXPECT_EQ(Hol$ClassOpen(nullptr, 0), nullptr);
    EXPECT_EQ(Hol$ClassFieldCount(nullptr), 0);
    Hol$ClassClose(nullptr);
}

// Raw takes the offset from the caller instead of placing the field. The record grows to the end
// of the raw field: offset 4 + size 6 = 10, directly behind the 4 bytes of A.
TEST(HostRecordTypeRaw, RawDescriptorsAreKeptAsGiven) {
    hv::RecordType type;
    type.Field("A", hv::FieldType::Int32);
    HostFieldDescriptor raw{};
    std::memset(raw.name, 'N', sizeof raw.name);  // no terminator
    raw.type = 99;
    raw.offset = 4;
    raw.elementSize = 6;
    raw.level = 1;
    int number = type.Raw(raw);
    EXPECT_EQ(type.Length(), 10u);
    ClassDesc classes(type.Descriptor(), 0);
    EXPECT_EQ(ByValue(classes.FieldDesc(number)->type), 99);
    // The name fills its array to the last byte, so FIELDNAME has to stop at the array's 100
    // characters and add the terminator itself.
    EXPECT_EQ(std::string(classes.FIELDNAME(number)), std::string(100, 'N'));
}

TEST(HostTypeNames, RoundTrip) {
    for (hv::FieldType t : {hv::FieldType::Byte, hv::FieldType::Int16, hv::FieldType::Decimal,
                            hv::FieldType::PString, hv::FieldType::Group}) {
        hv::FieldType back{};
        ASSERT_TRUE(hv::TypeFromName(hv::TypeName(t), &back));
        EXPECT_EQ(back, t);
    }
    // An unknown name fails before anything is stored, which is why a null result pointer is
    // acceptable here.
    EXPECT_FALSE(hv::TypeFromName("int64", nullptr));
    EXPECT_EQ(hv::ElementSize(hv::FieldType::Real64), 8u);
    // A string has no size of its own; 0 says that the length must come from the declaration.
    EXPECT_EQ(hv::ElementSize(hv::FieldType::String), 0u);
}

// -------------------------------------------------------- host record bytes

// The host's records as a list of field widths in order (P: a pointer). The
// offsets follow from the widths; on win32 they are the host's documented ones.
struct LayoutField {
    const char* name;
    // The digit is the byte count as a character; a pointer has its own letter because its size
    // depends on the build.
    char width;  // 'P' pointer, '1', '4'
    size_t documented;
};

// Adds up the widths without any padding, as the records are packed. The result has one entry more
// than the fields. For HostKey with 4-byte pointers it is 0, 4, 8, 12, 16, 20, 24, 25 and the size
// 29; with 8-byte pointers the size is 45.
std::vector<size_t> Offsets(const std::vector<LayoutField>& fields) {
    std::vector<size_t> offsets;
    size_t at = 0;
    for (const LayoutField& field : fields) {
        offsets.push_back(at);
        at += field.width == 'P' ? sizeof(void*) : static_cast<size_t>(field.width - '0');
    }
    offsets.push_back(at);  // the size
    return offsets;
}

// On every build the sum of widths must equal the structure's size, so padding or a missing field
// fails. The documented numbers assume 4-byte pointers and are compared only on 32-bit Windows.
void ExpectDocumented(const std::vector<LayoutField>& fields, size_t documentedSize, size_t actualSize) {
    std::vector<size_t> offsets = Offsets(fields);
    EXPECT_EQ(offsets.back(), actualSize);
#if defined(_WIN32) && !defined(_WIN64)
    for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(offsets[i], fields[i].documented) << fields[i].name;
    EXPECT_EQ(actualSize, documentedSize);
#else
    (void)documentedSize;
#endif
}

template <class T>
T At(const void* record, size_t offset) {
    T value;
    // Copied rather than read through a cast pointer: packed fields can lie at odd offsets, such
    // as the record length at 31. T must be trivially copyable, and the caller answers for the
    // offset.
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

// Works only for counted texts, with a length of 0 or more; the negative length codes of the other
// name forms would not do as a size. A null pointer gives "(null)", which keeps it apart from an
// empty text.
std::string TextAt(const void* record, size_t pointerOffset, size_t lengthOffset) {
    auto text = At<const char*>(record, pointerOffset);
    auto length = At<int32_t>(record, lengthOffset);
    return text != nullptr ? std::string(text, length) : "(null)";
}

// Indexes into Offsets(kHostFile), so the order must match that table entry for entry. Inserting a
// field in one of them alone shifts the later checks to wrong offsets.
enum HostFileField {
    HF_LINK,
    HF_NAME,
    HF_NAMELEN,
    HF_OPT,
    HF_OPTLEN,
    HF_OWNER,
    HF_OWNERLEN,
    HF_FLAGS,
    HF_KEYS,
    HF_MEMOS,
    HF_RECLEN,
    HF_TYPE,
    HF_KEYARRAY,
    HF_MEMOARRAY,
    HF_BUFFER,
    HF_BLOCK,
    HF_RESERVED,
    HF_REDIRECT
};
// The three single bytes at 28 to 30 put the record length at 31, unaligned, and the later
// pointers with it. The last byte at 56 gives the size 57.
const std::vector<LayoutField> kHostFile = {
    {"host link", 'P', 0},       {"name", 'P', 4},
    {"name length", '4', 8},     {"options", 'P', 12},
    {"options length", '4', 16}, {"owner", 'P', 20},
    {"owner length", '4', 24},   {"flags", '1', 28},
    {"key count", '1', 29},      {"memo count", '1', 30},
    {"record length", '4', 31},  {"record type", 'P', 35},
    {"key array", 'P', 39},      {"memo array", 'P', 43},
    {"record buffer", 'P', 47},  {"block", 'P', 51},
    {"host byte", '1', 55},      {"redirection", '1', 56},
};
enum HostKeyField { HK_NAME, HK_NAMELEN, HK_LABEL, HK_LABELLEN, HK_BLOCK, HK_FLAGS, HK_COUNT, HK_COMPONENTS };
const std::vector<LayoutField> kHostKey = {
    {"name", 'P', 0},
    {"name length", '4', 4},
    {"label", 'P', 8},
    {"label length", '4', 12},
    {"key block", 'P', 16},
    {"flags", '4', 20},
    {"component count", '1', 24},
    {"components", 'P', 25},
};
enum HostMemoField {
    HM_NAME,
    HM_NAMELEN,
    HM_LABEL,
    HM_LABELLEN,
    HM_BUFFER,
    HM_DESC,
    HM_RESERVED,
    HM_FLAGS,
    HM_SIZE
};
const std::vector<LayoutField> kHostMemo = {
    {"name", 'P', 0},          {"name length", '4', 4}, {"label", 'P', 8},
    {"label length", '4', 12}, {"buffer", 'P', 16},     {"descriptor", 'P', 20},
    {"host byte", '1', 24},    {"flags", '1', 25},      {"size", '4', 26},
};

class HostDeclaration : public ::testing::Test {
protected:
    // The declaration is bound to the type while that is still empty and sees the fields added
    // afterwards. The type must be declared before decl, since members are constructed in that
    // order.
    HostDeclaration() : decl(type) {
        id = type.Field("ID", hv::FieldType::Int32);
        name = type.Field("NAME", hv::FieldType::String, 30);
        decl.SetName("people.pwk\\!PEOPLE");
        decl.SetOwner("secret");
        decl.SetOptions("/OPT=1");
        decl.SetFlags(HOSTFILE_CREATE | HOSTFILE_OEM);
        decl.AddKey({"BY_ID", "ById", {id}, HOSTKEY_NOCASE});
        // A component is a signed field number, and the sign must reach the host record unchanged.
        decl.AddKey({"BY_NAME_ID", "", {-name, id}, HOSTKEY_DUPLICATES | HOSTKEY_INDEX});
        decl.AddMemo({"NOTES", "Notes", 500, MEMO_RAW});
    }

    hv::RecordType type;
    hv::FileDecl decl;
    int id, name;
};

TEST_F(HostDeclaration, HostFileBytes) {
    ExpectDocumented(kHostFile, 57, sizeof(HostFile));
    std::vector<size_t> at = Offsets(kHostFile);
    const HostFile* file = decl.Host();
    EXPECT_EQ(At<const HostFileSettings*>(file, at[HF_LINK]), decl.Settings());
    EXPECT_EQ(decl.Settings()->magic, HOST_SETTINGS_MAGIC);
    EXPECT_EQ(TextAt(file, at[HF_NAME], at[HF_NAMELEN]), "people.pwk\\!PEOPLE");
    EXPECT_EQ(TextAt(file, at[HF_OPT], at[HF_OPTLEN]), "/OPT=1");
    EXPECT_EQ(TextAt(file, at[HF_OWNER], at[HF_OWNERLEN]), "secret");
    EXPECT_EQ(At<uint8_t>(file, at[HF_FLAGS]), HOSTFILE_CREATE | HOSTFILE_OEM);
    EXPECT_EQ(At<uint8_t>(file, at[HF_KEYS]), 2);
    EXPECT_EQ(At<uint8_t>(file, at[HF_MEMOS]), 1);
    // ID's 4 bytes and NAME's 30. No length was set, so it comes from the type.
    EXPECT_EQ(At<uint32_t>(file, at[HF_RECLEN]), 34u);
    EXPECT_EQ(At<const void*>(file, at[HF_TYPE]), type.Descriptor());
    auto keys = At<HostKey**>(file, at[HF_KEYARRAY]);
    ASSERT_NE(keys, nullptr);
    // The array holds pointers to the same key records that Key() returns, not copies.
    EXPECT_EQ(keys[0], decl.Key(0));
    EXPECT_EQ(keys[1], decl.Key(1));
    auto memos = At<HostMemo**>(file, at[HF_MEMOARRAY]);
    ASSERT_NE(memos, nullptr);
    EXPECT_EQ(memos[0], decl.Memo(0));
    auto buffer = At<uint8_t*>(file, at[HF_BUFFER]);
    EXPECT_EQ(buffer, decl.Record());
    // No driver has opened the file, so there is no block yet; a non-null value here would hold
    // back later changes to the declaration.
    EXPECT_EQ(At<void*>(file, at[HF_BLOCK]), nullptr);
    EXPECT_EQ(At<uint8_t>(file, at[HF_REDIRECT]), 0);
    EXPECT_EQ(decl.RecordLength(), 34u);
    EXPECT_EQ(decl.Key(2), nullptr);
}

TEST_F(HostDeclaration, HostKeyAndMemoBytes) {
    ExpectDocumented(kHostKey, 29, sizeof(HostKey));
    ExpectDocumented(kHostMemo, 30, sizeof(HostMemo));
    std::vector<size_t> k = Offsets(kHostKey);
    const HostKey* key = decl.Key(1);
    EXPECT_EQ(TextAt(key, k[HK_NAME], k[HK_NAMELEN]), "BY_NAME_ID");
    // An empty label is still a non-null pointer with length 0, otherwise TextAt would give
    // "(null)".
    EXPECT_EQ(TextAt(key, k[HK_LABEL], k[HK_LABELLEN]), "");
    EXPECT_EQ(At<void*>(key, k[HK_BLOCK]), nullptr);
    EXPECT_EQ(At<uint32_t>(key, k[HK_FLAGS]), HOSTKEY_DUPLICATES | HOSTKEY_INDEX);
    EXPECT_EQ(At<uint8_t>(key, k[HK_COUNT]), 2);
    auto components = At<const int32_t*>(key, k[HK_COMPONENTS]);
    ASSERT_NE(components, nullptr);
    EXPECT_EQ(components[0], -name);
    EXPECT_EQ(components[1], id);
    EXPECT_EQ(TextAt(decl.Key(0), k[HK_LABEL], k[HK_LABELLEN]), "ById");

    std::vector<size_t> m = Offsets(kHostMemo);
    const HostMemo* memo = decl.Memo(0);
    EXPECT_EQ(TextAt(memo, m[HM_NAME], m[HM_NAMELEN]), "NOTES");
    EXPECT_EQ(TextAt(memo, m[HM_LABEL], m[HM_LABELLEN]), "Notes");
    EXPECT_EQ(At<void*>(memo, m[HM_BUFFER]), nullptr);
    EXPECT_EQ(At<void*>(memo, m[HM_DESC]), nullptr);
    EXPECT_EQ(At<uint8_t>(memo, m[HM_FLAGS]), MEMO_RAW);
    EXPECT_EQ(At<uint32_t>(memo, m[HM_SIZE]), 500u);
}

TEST_F(HostDeclaration, NameForms) {
    std::vector<size_t> at = Offsets(kHostFile);
    struct Case {
        hv::NameForm form;
        // The value stored in the name length field: -1 for a terminated text, -2 for one that
        // starts with its length byte, otherwise the character count.
        int32_t length;
        std::string bytes;  // what the name text holds
    };
    const std::string name = "a.pwk\\!T";
    const Case cases[] = {
        {hv::NameForm::Terminated, -1, name + '\0'},
        {hv::NameForm::LengthByte, -2, std::string(1, static_cast<char>(name.size())) + name},
        {hv::NameForm::Counted, static_cast<int32_t>(name.size()), name},
    };
    for (const Case& c : cases) {
        decl.SetName(name, c.form);
        const HostFile* file = decl.Host();
        EXPECT_EQ(At<int32_t>(file, at[HF_NAMELEN]), c.length);
        auto text = At<const char*>(file, at[HF_NAME]);
        ASSERT_NE(text, nullptr);
        // Compares the form's extra byte too. The name has 8 characters, so the first two forms
        // hold 9 bytes: a terminator at the end, or a leading byte of 8.
        EXPECT_EQ(std::string(text, c.bytes.size()), c.bytes);
        // The driver's copy of the name, by the same length rules.
        char* copy = _drv_MakeCSTRING(text, c.length);
        EXPECT_STREQ(copy, name.c_str());
        free(copy);
    }
    decl.SetNoName();
    // No name is a null pointer, not an empty text.
    EXPECT_EQ(At<const char*>(decl.Host(), at[HF_NAME]), nullptr);
}

TEST_F(HostDeclaration, ChangesWaitWhileTheDriverHasABlock) {
    HostFile* file = decl.Host();
    Drv_FCB block{};
    // Any non-null block marks the file as in use by the driver; its contents do not matter for
    // this test.
    file->block = &block;
    decl.SetOwner("other");
    // The new owner is remembered but not written: while a block exists, the texts the driver may
    // be using stay as they are.
    EXPECT_EQ(TextAt(decl.Host(), Offsets(kHostFile)[HF_OWNER], Offsets(kHostFile)[HF_OWNERLEN]), "secret");
    file->block = nullptr;
    // Host() applies the waiting change once the block is gone. The address must not move, because
    // the HostFile pointer is what callers hold on to.
    EXPECT_EQ(decl.Host(), file);  // the same record, rebuilt
    EXPECT_EQ(TextAt(file, Offsets(kHostFile)[HF_OWNER], Offsets(kHostFile)[HF_OWNERLEN]), "other");
}

TEST(HostDeclarationBuffer, CoversTheTypeWhenTheRecordLengthIsShorter) {
    hv::RecordType type;
    type.Field("S", hv::FieldType::String, 40);
    hv::FileDecl decl(type);
    decl.SetRecordLength(10);
    // The length given is reported as it stands, although the buffer behind it is larger.
    EXPECT_EQ(ByValue(decl.Host()->recordLength), 10u);
    // Clearing by the type writes 40 bytes into the buffer (ASan checks it).
    Hol$CLEAR(decl.Record(), type.Descriptor(), 0);
    // The last byte of S, well past the 10 bytes of the record length, has been cleared to a
    // space.
    EXPECT_EQ(decl.Record()[39], ' ');
}

}  // namespace
