// Activation: the block that the first call for a declared file builds, and
// the declarations it refuses without leaving a block behind.
#include <cstring>
#include <string>

#include "blocks/control_blocks.h"
#include "blocks/operations.h"
#include "driver_fixture.h"

namespace {

// Checks how the driver turns a declaration into its own block. The tests declare fields, keys and
// memos, wrap the declaration in a file and make one cheap call, because the first call builds the
// block and the declaration alone does not. They then read the block directly, or expect an error
// and no block. Accepted and refused values stand side by side, which pins the exact limits: 240
// keys, records of 15000 bytes, memos of 64000 bytes and groups nested 100 deep.
class Activation : public LoadedDriver {
protected:
    // Activates the declaration with an operation that does nothing else.
    int32_t Activate(hv::File& file) { return file.Call(OP_IGNORED).error; }
};

TEST_F(Activation, DescribesFileFieldsKeysAndMemos) {
    SmallRecord record;
    hv::FileDecl decl(&record.type);
    decl.SetName("people.pwk\\!P");
    decl.SetOwner("secret");
    decl.SetOptions("/OEM");
    decl.SetFlags(HOSTFILE_CREATE | HOSTFILE_OEM);
    decl.AddKey({"BY_ID", "id key", {record.id}, HOSTKEY_NOCASE});
    // A minus sign on a component asks for descending order: -record.name is -2, field 2
    // downwards, followed by ID upwards. The checks of components[0] and components[1] below
    // depend on it.
    decl.AddKey({"BY_NAME_DESC", "", {-record.name, record.id}, HOSTKEY_DUPLICATES | HOSTKEY_INDEX});
    decl.AddMemo({"NOTES", "notes", 100, 0});
    decl.AddMemo({"PHOTO", "", 0, MEMO_BLOB});
    hv::File file(Driver(), decl);
    ASSERT_EQ(Activate(file), 0);
    // The pointer is fetched after the activating call, since there is no block before it. The
    // assertion ends the test before a null block could be read.
    Drv_FCB* b = file.Block();
    ASSERT_NE(b, nullptr);

    EXPECT_STREQ(b->fileName, "people.pwk\\!P");
    EXPECT_STREQ(b->ownerText, "secret");
    EXPECT_STREQ(b->optionsText, "/OEM");
    EXPECT_EQ(V(b->attributes), ATTR_CREATE | ATTR_OEM);
    EXPECT_EQ(V(b->hostFile), file.Host());
    EXPECT_EQ(V(b->recordBuffer), file.Record());
    EXPECT_EQ(V(b->recordLength), record.type.Length());
    EXPECT_EQ(V(b->registration), Driver().Registration());

    ASSERT_EQ(V(b->fieldCount), 4u);
    // Field numbers handed out by the record type start at 1 and the block's array at 0, hence the
    // - 1 in each lookup: NAME is field 2 and sits in fields[1].
    const FieldDesc& name = b->fields[record.name - 1];
    EXPECT_EQ(V(name.type), FIELD_STRING);
    // ID is an int32 in bytes 0 to 3, so NAME starts at byte 4.
    EXPECT_EQ(V(name.offset), 4u);
    EXPECT_STREQ(name.name, "NAME");
    EXPECT_EQ(V(name.size), 20u);
    EXPECT_EQ(V(name.extra.elementSize), 20u);
    EXPECT_STREQ(name.picture, "s20");
    // The stored number counts from 0, so the second field has number 1. Keys count the same way
    // below.
    EXPECT_EQ(V(name.number), 1u);
    EXPECT_EQ(V(name.noComment), 1);
    const FieldDesc& amount = b->fields[record.amount - 1];
    EXPECT_EQ(V(amount.extra.decimal.digits), 7);
    EXPECT_EQ(V(amount.extra.decimal.elementSize), record.type.Size(record.amount));
    const FieldDesc& tags = b->fields[record.tags - 1];
    EXPECT_EQ(V(tags.elementCount), 3u);
    // The size covers the whole array: 3 elements of 2 bytes give 6.
    EXPECT_EQ(V(tags.size), 6u);
    for (uint32_t f = 0; f < b->fieldCount; ++f) EXPECT_EQ(V(b->fields[f].overlaid), 0u) << f;

    ASSERT_EQ(V(b->keyCount), 2u);
    const Drv_KCB& byName = b->keys[1];
    // The links run both ways: the key block points to its table and to the host's key, and the
    // host's key points back to the key block.
    EXPECT_EQ(V(byName.table), b);
    EXPECT_EQ(V(byName.hostKey), decl.Key(1));
    EXPECT_EQ(V(decl.Key(1)->keyBlock), &b->keys[1]);
    EXPECT_STREQ(byName.name, "BY_NAME_DESC");
    EXPECT_EQ(V(byName.number), 1u);
    // The host's HOSTKEY_ flags arrive as the driver's own KEY_ flags, so the two sets must not be
    // mixed in a comparison.
    EXPECT_EQ(V(byName.flags), KEY_DUPLICATES | KEY_INDEX);
    ASSERT_EQ(V(byName.componentCount), 2u);
    EXPECT_EQ(V(byName.components[0].field), &b->fields[record.name - 1]);
    EXPECT_EQ(V(byName.components[0].descending), 1u);
    EXPECT_EQ(V(byName.components[1].descending), 0u);
    EXPECT_EQ(V(b->keys[0].flags), KEY_NOCASE);
    EXPECT_STREQ(b->keys[0].label, "id key");

    ASSERT_EQ(V(b->memoCount), 2u);
    const MemoDesc& notes = b->memos[0];
    EXPECT_EQ(V(notes.size), 100u);
    EXPECT_EQ(V(notes.hostMemo), decl.Memo(0));
    EXPECT_EQ(V(decl.Memo(0)->descriptor), &b->memos[0]);
    // Host and block must share one buffer, or memo text written by one side would not reach the
    // other.
    ASSERT_EQ(V(decl.Memo(0)->buffer), V(notes.buffer));
    // The length is passed explicitly because the buffer is filled with 100 spaces and need not
    // end in a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(notes.buffer), 100), std::string(100, ' '));
    EXPECT_EQ(V(b->memos[1].size), 0u) << "a memo of size 0 is accepted";
    EXPECT_EQ(V(b->memos[1].flags), MEMO_BLOB);
}

TEST_F(Activation, OverlaysAndOverlaidGroups) {
    hv::RecordType type;
    int a = type.Field("A", hv::FieldType::Int32);
    int aBytes = type.Overlay(a, "A_BYTES", hv::FieldType::String, 4);
    int group = type.BeginGroup("G", {}, a);  // a group over A
    int inner1 = type.Field("G1", hv::FieldType::Int16);
    int inner2 = type.Field("G2", hv::FieldType::Int16);
    type.EndGroup();
    int after = type.Field("B", hv::FieldType::Int32);
    HostFieldDescriptor odd{};
    std::strcpy(odd.name, "ODD");
    // Type 99 is accepted here because the field lies over A at offset 0. The refusal table
    // further down places an unsupported type at the end of the record, where it needs bytes of
    // its own, and expects ERR_BAD_FIELD_TYPE.
    odd.type = 99;
    odd.offset = 0;
    odd.elementSize = 4;
    odd.level = 1;
    int unsupported = type.Raw(odd);  // overlays A, so it has no storage and is accepted
    hv::FileDecl decl(&type);
    hv::File file(Driver(), decl);
    ASSERT_EQ(Activate(file), 0);
    const FieldDesc* f = file.Block()->fields;
    struct Expect {
        int field;
        uint32_t overlaid;
        uint32_t firstAtOffset;
    };
    // All fields over A's bytes expect overlaid 1, including the members of group G, which take it
    // from their group. In firstAtOffset the three fields laid directly over A expect 1, while G1
    // expects 0 although it starts at the same byte.
    for (const Expect& e : {Expect{a, 0, 0}, Expect{aBytes, 1, 1}, Expect{group, 1, 1}, Expect{inner1, 1, 0},
                            Expect{inner2, 1, 0}, Expect{after, 0, 0}, Expect{unsupported, 1, 1}}) {
        EXPECT_EQ(V(f[e.field - 1].overlaid), e.overlaid) << e.field;
        EXPECT_EQ(V(f[e.field - 1].firstAtOffset), e.firstAtOffset) << e.field;
    }
}

TEST_F(Activation, DynamicIndexNeedsNoComponents) {
    SmallRecord record;
    hv::FileDecl decl(&record.type);
    // An index without components is marked as dynamic. The plain key below, equally empty but
    // without the index flag, is accepted too and gets no flags.
    decl.AddKey({"DYNAMIC", "", {}, HOSTKEY_INDEX});
    decl.AddKey({"PLAIN", "", {}, 0});
    hv::File file(Driver(), decl);
    ASSERT_EQ(Activate(file), 0);
    EXPECT_EQ(V(file.Block()->keys[0].flags), KEY_INDEX | KEY_DYNAMIC_INDEX);
    EXPECT_EQ(V(file.Block()->keys[1].flags), 0);
}

TEST_F(Activation, KeyLimit) {
    SmallRecord record;
    for (int keys : {240, 241}) {
        hv::FileDecl decl(&record.type);
        for (int k = 0; k < keys; ++k) decl.AddKey({"K" + std::to_string(k), "", {record.id}, 0});
        hv::File file(Driver(), decl);
        // The 240th key is the last one accepted; with 241 the whole declaration is refused, not
        // just the extra key.
        EXPECT_EQ(Activate(file), keys == 240 ? 0 : ERR_DECLARATION) << keys;
    }
}

// The record length and a memo's size are accepted up to their limits and
// refused one byte past them.
TEST_F(Activation, LimitsOfRecordLengthAndMemoSize) {
    // Each row tests one limit while the other value stays well inside its own, so an error can be
    // traced to a single cause.
    const struct {
        uint32_t recordLength;
        uint32_t memoSize;
        int32_t error;
    } cases[] = {{15000, 10, 0}, {15001, 10, ERR_DECLARATION}, {8, 64000, 0}, {8, 64001, ERR_DECLARATION}};
    for (const auto& c : cases) {
        hv::RecordType type;
        type.Field("ID", hv::FieldType::Int32);
        hv::FileDecl decl(&type);
        // The length set here counts, not the sum of the fields: ID takes 4 bytes, yet the block
        // must report 15000 in the first row.
        decl.SetRecordLength(c.recordLength);
        decl.AddMemo({"NOTES", "", c.memoSize, 0});
        hv::File file(Driver(), decl);
        const std::string where = std::to_string(c.recordLength) + " " + std::to_string(c.memoSize);
        ASSERT_EQ(Activate(file), c.error) << where;
        // A refused declaration has no block, so the checks below, which read through it, must be
        // skipped.
        if (c.error != 0) {
            EXPECT_EQ(file.Block(), nullptr) << where;
            continue;
        }
        ASSERT_NE(file.Block(), nullptr) << where;
        EXPECT_EQ(V(file.Block()->recordLength), c.recordLength) << where;
        EXPECT_EQ(V(file.Block()->memos[0].size), c.memoSize) << where;
    }
}

// Each declaration is refused with its error; the block and every link to it
// are gone afterwards.
TEST_F(Activation, RefusedDeclarationsLeaveNoBlock) {
    struct Case {
        const char* what;
        int32_t error;
        // A plain function pointer, so the lambdas in the table must not capture anything; they
        // get the type and declaration to spoil as arguments.
        void (*declare)(hv::RecordType& type, hv::FileDecl& decl);
    };
    const Case cases[] = {
        {"record length 15001", ERR_DECLARATION,
         [](hv::RecordType&, hv::FileDecl& d) { d.SetRecordLength(15001); }},
        {"memo of 64001 bytes", ERR_DECLARATION,
         [](hv::RecordType&, hv::FileDecl& d) {
             d.AddMemo({"BIG", "", 64001, 0});
         }},
        {"key on an array", ERR_BAD_DECLARATION,
         [](hv::RecordType&, hv::FileDecl& d) {
             // Component 2 is TAGS, declared with 2 elements in the loop below. Reordering the
             // fields there would make this case test something else.
             d.AddKey({"K", "", {1, 2}, 0});
         }},
        {"component 0", ERR_BAD_DECLARATION,
         [](hv::RecordType&, hv::FileDecl& d) {
             // Field numbers start at 1, so 0 names no field.
             d.AddKey({"K", "", {0}, 0});
         }},
        {"component beyond the fields", ERR_BAD_DECLARATION,
         [](hv::RecordType&, hv::FileDecl& d) {
             // The sign means descending and is dropped for the lookup: -6 asks for field 6, but
             // the record has 3.
             d.AddKey({"K", "", {-6}, 0});
         }},
        {"first descriptor not a group", ERR_BAD_DECLARATION,
         [](hv::RecordType& t, hv::FileDecl&) {
             HostFieldDescriptor notGroup{};
             notGroup.type = FIELD_LONG;
             t.SetRecordDescriptor(notGroup);
         }},
        {"unsupported type with storage", ERR_BAD_FIELD_TYPE,
         [](hv::RecordType& t, hv::FileDecl&) {
             HostFieldDescriptor odd{};
             odd.type = 21;
             // The current length is the first byte after the declared fields, so this field
             // overlays nothing and would need storage.
             odd.offset = t.Length();
             odd.elementSize = 4;
             odd.level = 1;
             t.Raw(odd);
         }},
        {"groups nested 101 deep", ERR_BAD_DECLARATION,
         [](hv::RecordType& t, hv::FileDecl&) {
             for (int depth = 0; depth < 101; ++depth) t.BeginGroup("G" + std::to_string(depth));
             t.Field("LEAF", hv::FieldType::Byte);
             for (int depth = 0; depth < 101; ++depth) t.EndGroup();
         }},
    };
    for (const Case& c : cases) {
        hv::RecordType type;
        type.Field("ID", hv::FieldType::Int32);
        type.Field("TAGS", hv::FieldType::Int16, 0, Dimensions({2}));
        type.Field("NAME", hv::FieldType::String, 8);
        hv::FileDecl decl(&type);
        // This key and memo are valid and come before whatever the case adds. They give the driver
        // something to link, so the null checks at the end can show that links are undone after a
        // failure.
        decl.AddKey({"BY_ID", "", {1}, 0});
        decl.AddMemo({"NOTES", "", 10, 0});
        // The spoiling step must run before the call, which is when the declaration is examined.
        c.declare(type, decl);
        hv::File file(Driver(), decl);
        hv::Result r = file.Call(OP_FILE_NAME);
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(file.Block(), nullptr) << c.what;
        EXPECT_EQ(V(decl.Key(0)->keyBlock), nullptr) << c.what;
        EXPECT_EQ(V(decl.Memo(0)->buffer), nullptr) << c.what;
    }
}

// The accepted side of the limit: one level fewer than the 101 refused in the table above.
TEST_F(Activation, GroupsNested100DeepAreAccepted) {
    hv::RecordType type;
    for (int depth = 0; depth < 100; ++depth) type.BeginGroup("G" + std::to_string(depth));
    type.Field("LEAF", hv::FieldType::Byte);
    for (int depth = 0; depth < 100; ++depth) type.EndGroup();
    hv::FileDecl decl(&type);
    hv::File file(Driver(), decl);
    EXPECT_EQ(Activate(file), 0);
}

}  // namespace
