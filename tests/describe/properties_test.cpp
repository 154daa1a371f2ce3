// The numbered properties of a declared table, as a host asks for them: the
// table's, its fields', memos' and keys', the settings a program may change,
// and the answers to numbers and indexes that name nothing.
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/operations.h"
#include "boundary/driver_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr intptr_t kShared = 0x42;  // read-write, others may read and write

// Fields of every kind: numbers, a string with a label and picture, a decimal,
// an array, a group with two members and an overlay of the first field.
struct Shop {
    hv::RecordType type;
    int id = type.Field("ID", hv::FieldType::Int32);
    int name = type.Field("NAME", hv::FieldType::String, 20, Labelled("Customer", "@s20"));
    int amount = type.Field("AMOUNT", hv::FieldType::Decimal, 0, Digits(9));
    int tags = type.Field("TAGS", hv::FieldType::Int16, 0, Dimensions({2, 3}));
    int address = type.BeginGroup("ADDRESS");
    int street = type.Field("STREET", hv::FieldType::String, 30);
    int city = type.Field("CITY", hv::FieldType::CString, 20);
    int endGroup = (type.EndGroup(), 0);
    int code = type.Overlay(id, "CODE", hv::FieldType::UInt32);

    static hv::FieldOptions Labelled(const std::string& label, const std::string& picture) {
        hv::FieldOptions options = Picture(picture);
        options.label = label;
        return options;
    }
};

// Keys of every kind, in this order.
enum : int {
    kUnique,       // BY_ID: unique, case-insensitive
    kDuplicates,   // BY_NAME: duplicates, NAME descending then ID
    kExcludeNull,  // BY_CITY: excludes null values, flag 0x10
    kIndex,        // IX_AMOUNT: an index on AMOUNT
    kDynamic,      // IX_ANY: an index without components
};

// Memos: a BLOB first, then two text memos (the second raw).
class Declared {
public:
    Declared(const hv::Driver& driver, const std::string& name) : decl_(shop_.type) {
        decl_.SetName(name);
        decl_.SetOwner("owner text");
        decl_.SetOptions("/A=1");
        decl_.SetFlags(HOSTFILE_CREATE | HOSTFILE_OEM);
        decl_.AddKey({"BY_ID", "By id", {shop_.id}, HOSTKEY_NOCASE});
        decl_.AddKey({"BY_NAME", "", {-shop_.name, shop_.id}, HOSTKEY_DUPLICATES});
        decl_.AddKey({"BY_CITY", "", {shop_.city}, HOSTKEY_EXCLUDE_NULL | HOSTKEY_FLAG10});
        decl_.AddKey({"IX_AMOUNT", "", {shop_.amount}, HOSTKEY_INDEX});
        decl_.AddKey({"IX_ANY", "", {}, HOSTKEY_INDEX});
        decl_.AddMemo({"PHOTO", "Photo", 0, MEMO_BLOB});
        decl_.AddMemo({"NOTES", "Notes label", 40, 0});
        decl_.AddMemo({"RAW", "", 8, MEMO_RAW});
        file_ = std::make_unique<hv::File>(driver, decl_);
    }

    // The answer of operation 72; it must not fail.
    std::string Get(intptr_t index, const std::string& number) {
        const hv::Result r = file_->Call(OP_GET_PROPERTY, {index}, {number});
        EXPECT_EQ(r.error, 0) << number << " at " << index;
        return r.text.value_or("<none>");
    }
    std::string GetKey(int key, intptr_t component, const std::string& number) {
        const hv::Result r = file_->CallKey(OP_GET_KEY_PROPERTY, key, {component}, {number});
        EXPECT_EQ(r.error, 0) << number << " of key " << key << " at " << component;
        return r.text.value_or("<none>");
    }
    // String 1 is the value, string 2 the number: the last string is pushed last.
    int32_t Set(intptr_t index, const std::string& number, const std::string& value) {
        return file_->Call(OP_SET_PROPERTY, {index}, {number, value}).error;
    }

    const Shop& Fields() const { return shop_; }
    hv::FileDecl& Decl() { return decl_; }
    hv::File& File() { return *file_; }

private:
    Shop shop_;
    hv::FileDecl decl_;
    std::unique_ptr<hv::File> file_;
};

std::string AddressOf(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

class Properties : public LoadedDriver {
protected:
    std::string Path(const std::string& leaf) const { return dir_.File(leaf); }

    pwk::test::TempDir dir_;
};

struct Case {
    intptr_t index;
    const char* number;
    std::string answer;
};

TEST_F(Properties, TableFieldAndMemoPropertiesRowByRow) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    const Shop& s = t.Fields();
    const std::string address = AddressOf(t.Decl().Key(kIndex));
    const std::vector<Case> cases = {
        // The table.
        {0, "29440", ""},  // no key used yet
        {0, "29441", "0"},
        {0, "29443", ""},
        {0, "29444", ""},
        {0, "29445", ""},
        {0, "29446", ""},
        {0, "29447", "0"},
        {0, "29453", "PINEWICK"},
        {0, "29454", "1"},
        {0, "29455", "5"},
        {0, "29456", "1"},
        {0, "29457", "2"},
        {0, "29458", "8"},
        {0, "29459", ""},
        {0, "29460", "/A=1"},
        {0, "29461", "owner text"},
        {0, "29462", Path("shop.pwk\\!S")},
        {0, "29463", ""},
        {0, "29464", "1"},
        {0, "29465", ""},
        {0, "29481", ""},
        {0, "29508", ""},
        {0, "29510", ""},
        {0, "31893", ""},
        {0, "31942", "1"},
        {0, "31935", ""},  // a memo's number, not the table's
        {0, "12345", ""},
        // Capabilities, whatever the index.
        {72, "29512", "1"},
        {86, "29512", "1"},
        {35, "29512", ""},
        {0, "29512", ""},
        {10, "29513", "1"},
        {22, "29513", "1"},
        {11, "29513", ""},
        // Fields.
        {s.id, "29462", ""},  // the name equals the label
        {s.id, "29463", "ID"},
        {s.name, "29462", "NAME"},
        {s.name, "29463", "Customer"},
        {s.name, "31929", "20"},
        {s.name, "31745", "string"},
        {s.name, "29474", ""},
        {s.name, "29458", "1"},
        {s.name, "29475", "0"},
        {s.name, "29476", "0"},
        {s.amount, "29474", "9"},
        {s.amount, "31745", "decimal"},
        {s.amount, "31929", std::to_string(s.type.Size(s.amount))},
        {s.tags, "29475", "6"},
        {s.tags, "31929", "12"},
        {s.tags, "31745", "int16"},
        {s.address, "29458", "2"},
        {s.address, "31745", "group"},
        {s.address, "31929", "50"},
        {s.city, "31745", "cstring"},
        {s.code, "29476", "1"},
        {s.code, "31745", "uint32"},
        {s.id, "31745", "int32"},
        {s.id, "29440", ""},  // a table's number, not a field's
        {4, "31851", address},
        {9, "31929", ""},  // beyond the fields
        {6, "31851", ""},  // beyond the keys
        // Memos: -1 is NOTES (the BLOB before it is skipped), -2 RAW.
        {-1, "29462", "NOTES"},
        {-1, "29463", "Notes label"},
        {-1, "29473", ""},
        {-1, "31929", "40"},
        {-1, "31935", std::string(40, ' ')},
        {-1, "31744", std::string(40, ' ')},
        {-2, "29462", "RAW"},
        {-2, "29473", "1"},
        {-2, "31929", "8"},
        {-1, "29458", ""},  // not a memo's number
        {-3, "29462", ""},  // past the memos
        {-3, "31929", ""},
        {INT32_MIN, "29462", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t.Get(c.index, c.number), c.answer) << c.number << " at " << c.index;
}

// The other attribute bits and the state bits, each answered by its own flag.
TEST_F(Properties, FlagsFollowTheirOwnBits) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    t.Decl().SetFlags(HOSTFILE_TRACE_DETAILS | HOSTFILE_ATTR2 | HOSTFILE_THREADED);
    ASSERT_EQ(t.Get(0, "29459"), "1");
    EXPECT_EQ(t.Get(0, "29465"), "1");
    EXPECT_EQ(t.Get(0, "31893"), "1");
    EXPECT_EQ(t.Get(0, "31942"), "");
    EXPECT_EQ(t.Get(0, "29464"), "");
    Drv_FCB* block = t.File().Block();
    block->stateWord = block->stateWord | STATE_BIT10;
    EXPECT_EQ(t.Get(0, "29444"), "1");
    EXPECT_EQ(t.Get(0, "29445"), "");
    block->stateWord = (block->stateWord & ~STATE_BIT10) | STATE_BIT12 | STATE_DEFERRED_RUNNING;
    EXPECT_EQ(t.Get(0, "29444"), "");
    EXPECT_EQ(t.Get(0, "29445"), "1");
    EXPECT_EQ(t.Get(0, "29446"), "1");
    block->stateWord = block->stateWord & ~(STATE_BIT12 | STATE_DEFERRED_RUNNING);
}

struct KeyCase {
    int key;
    intptr_t component;
    const char* number;
    std::string answer;
};

TEST_F(Properties, KeyPropertiesRowByRow) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    const Shop& s = t.Fields();
    const std::vector<KeyCase> cases = {
        {kUnique, 0, "29466", "1"},
        {kUnique, 0, "29467", ""},
        {kUnique, 0, "29462", "BY_ID"},
        {kUnique, 0, "29463", "By id"},
        {kUnique, 0, "29468", ""},
        {kUnique, 0, "29469", "1"},
        {kUnique, 0, "29470", ""},
        {kUnique, 0, "31745", "KEY"},
        {kUnique, 1, "29471", std::to_string(s.id)},
        {kUnique, 1, "29472", "1"},
        {kDuplicates, 0, "29466", "2"},
        {kDuplicates, 0, "29467", "1"},
        {kDuplicates, 0, "29469", ""},
        {kDuplicates, 1, "29471", std::to_string(s.name)},
        {kDuplicates, 1, "29472", ""},  // descending
        {kDuplicates, 2, "29471", std::to_string(s.id)},
        {kDuplicates, 2, "29472", "1"},
        {kDuplicates, 3, "29471", ""},  // past the components
        {kDuplicates, 0, "29472", ""},
        {kDuplicates, -1, "29471", ""},
        {kExcludeNull, 0, "29468", "1"},
        {kExcludeNull, 0, "29470", "1"},
        {kExcludeNull, 0, "29467", ""},
        {kIndex, 0, "29467", "1"},
        {kIndex, 0, "31745", "INDEX"},
        {kIndex, 1, "29471", std::to_string(s.amount)},
        {kDynamic, 0, "29466", "0"},
        {kDynamic, 0, "31745", "INDEX"},
        {kDynamic, 1, "29471", ""},
        {kUnique, 0, "29458", ""},  // no key property
        {kUnique, 0, "29466x", ""},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(t.GetKey(c.key, c.component, c.number), c.answer)
            << c.number << " of key " << c.key << " at " << c.component;
    }
}

// A key property without a key of the table's is refused and answers empty.
TEST_F(Properties, KeyPropertyWithoutAKeyIsRefused) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    const hv::Result r = t.File().Call(OP_GET_KEY_PROPERTY, {0, 0}, {"29462"});
    EXPECT_EQ(r.error, ERR_NOT_SUPPORTED);
    EXPECT_EQ(r.text.value_or("<none>"), "");
}

// A property number is decimal digits and nothing else.
TEST_F(Properties, NumbersThatAreNotAllDigitsAreNoNumbers) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    for (const char* number :
         {"29455x", " 29455", "29455 ", "+29455", "-29455", "", "x", "0x7307", "2945500000"}) {
        EXPECT_EQ(t.Get(0, number), "") << number;
        EXPECT_EQ(t.Set(0, number, "1"), 0) << number;  // no number: ignored
    }
    EXPECT_EQ(t.Get(0, "029455"), "5");
    EXPECT_EQ(t.Set(0, "29462x", "elsewhere.pwk"), 0);
    EXPECT_EQ(t.Get(0, "29462"), Path("shop.pwk\\!S"));
}

// A program that names the file, owner or options through properties opens
// the file it named, with the owner it gave.
TEST_F(Properties, SettingTheNameOwnerAndOptionsActs) {
    {
        Declared created(Driver(), Path("real.pwk\\!S"));
        ASSERT_EQ(created.File().Call(OP_CREATE).error, 0);
        ASSERT_EQ(created.File().Call(OP_CLOSE).error, 0);
    }
    Declared t(Driver(), Path("missing.pwk\\!S"));
    // On a closed table the next open starts from a fresh block unless the
    // program keeps it: a setting that would be lost is refused.
    for (const char* number : {"29462", "29461", "29460", "29464", "29446"})
        EXPECT_EQ(t.Set(0, number, Path("real.pwk\\!S")), ERR_NOT_SUPPORTED) << number;
    EXPECT_EQ(t.Set(t.Fields().name, "29462", "OTHER"), ERR_NOT_SUPPORTED);
    EXPECT_EQ(t.Set(-1, "31935", "text"), ERR_NOT_SUPPORTED);
    EXPECT_EQ(t.Get(0, "29462"), Path("missing.pwk\\!S"));
    t.File().SetKeepBlock(true);
    ASSERT_EQ(t.Set(0, "29462", Path("real.pwk\\!S")), 0);
    ASSERT_EQ(t.Set(0, "29460", "/B=2"), 0);
    EXPECT_EQ(t.Get(0, "29462"), Path("real.pwk\\!S"));
    EXPECT_EQ(t.Get(0, "29460"), "/B=2");
    EXPECT_EQ(V(t.File().Block()->changedNames), 5u);
    EXPECT_EQ(t.File().Call(OP_OPEN, {kShared}).error, 0);
    EXPECT_EQ(t.File().Call(OP_FILE_NAME).text.value_or(""), Path("real.pwk\\!S"));
    EXPECT_EQ(t.File().Call(OP_CLOSE).error, 0);

    // The owner is the file's password: another one does not open it.
    Declared other(Driver(), Path("real.pwk\\!S"));
    other.File().SetKeepBlock(true);
    ASSERT_EQ(other.Set(0, "29461", "another owner"), 0);
    EXPECT_EQ(other.Get(0, "29461"), "another owner");
    EXPECT_EQ(V(other.File().Block()->changedNames), 2u);
    EXPECT_EQ(other.File().Call(OP_OPEN, {kShared}).error, ERR_INVALID_FILE);
}

TEST_F(Properties, SettingsOfTheTableFieldsAndMemos) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    t.File().SetKeepBlock(true);
    const Shop& s = t.Fields();
    EXPECT_EQ(t.Set(0, "29464", "0"), 0);
    EXPECT_EQ(t.Get(0, "29464"), "");
    EXPECT_EQ(t.Set(0, "29464", "7"), 0);
    EXPECT_EQ(t.Get(0, "29464"), "1");

    EXPECT_EQ(t.Set(s.name, "29462", "CUSTOMER_NAME"), 0);
    EXPECT_EQ(t.Get(s.name, "29462"), "CUSTOMER_NAME");
    EXPECT_EQ(t.Set(s.id, "29462", "ID"), 0);  // the name becomes the label again
    EXPECT_EQ(t.Get(s.id, "29462"), "");

    EXPECT_EQ(t.Set(-1, "31935", "hello"), 0);
    EXPECT_EQ(t.Get(-1, "31935"), "hello" + std::string(35, ' '));
    EXPECT_EQ(t.Set(-2, "31744", "longer than eight"), 0);  // fitted to the buffer
    EXPECT_EQ(t.Get(-2, "31744"), "longer t");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.Decl().Memo(2)->buffer), 8), "longer t");
}

// A value is taken with the length it was given: a memo's contents keep a NUL
// and what follows it, a name ends at its first NUL.
TEST_F(Properties, ValuesWithANul) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    t.File().SetKeepBlock(true);
    const std::string nul(1, '\0');
    struct Case {
        intptr_t index;
        const char* number;
        std::string value;
        std::string answer;
    };
    const Case cases[] = {
        {-1, "31935", "he" + nul + "llo", "he" + nul + "llo" + std::string(34, ' ')},
        {-2, "31744", "a" + nul + "bcdefghij", "a" + nul + "bcdefg"},
        {0, "29460", "/A=1" + nul + "/B=2", "/A=1"},
        {0, "29461", "owner" + nul + "more", "owner"},
        {0, "29462", Path("other.pwk\\!S") + nul + "x", Path("other.pwk\\!S")},
        {t.Fields().name, "29462", "CUSTOMER" + nul + "NAME", "CUSTOMER"},
        {t.Fields().name, "29462", nul + "X", ""},  // empty: the name is the label
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.Set(c.index, c.number, c.value), 0) << c.number;
        EXPECT_EQ(t.Get(c.index, c.number), c.answer) << c.number << " at " << c.index;
    }
}

// 29446 arms the progress option of the next key build.
TEST_F(Properties, ProgressOptionFlipsAndSetsTheRate) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    t.File().SetKeepBlock(true);
    auto armed = [&] { return (t.File().Block()->stateWord & STATE_DEFER_NEXT) != 0; };
    struct Step {
        const char* value;
        bool armed;
        uint16_t rate;
    };
    for (const Step& step : {Step{"250", true, 1}, Step{"40", false, 61}, Step{"-5", true, 100},
                             Step{"0", false, 100}, Step{"0", false, 100}, Step{"100", true, 1}}) {
        ASSERT_EQ(t.Set(0, "29446", step.value), 0) << step.value;
        EXPECT_EQ(armed(), step.armed) << step.value;
        EXPECT_EQ(V(t.File().Block()->progressRate), step.rate) << step.value;
    }
    EXPECT_EQ(t.Get(0, "29446"), "");  // no build runs
}

// Every number that describes the table is acted on or refused: never a
// success without effect.
TEST_F(Properties, SettingsWithoutEffectAreRefused) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    const Shop& s = t.Fields();
    const std::vector<Case> refused = {
        {0, "29455", "9"},                             // the key count is read only
        {0, "29453", "OTHER"},                         // so is the driver name
        {0, "29443", "trace.log"},                     // the open would lose the trace file
        {0, "29481", "1"},                             // and the details level
        {s.name, "31929", "5"},                        // a field's size
        {99, "29462", "X"},                            // beyond the fields
        {-1, "29462", "X"},                            // a memo's name
        {-3, "31935", "X"},                            // past the memos
        {INT32_MIN, "31935", "X"}, {0, "31935", "X"},  // a memo's number on the table
        {0, "29471", "1"},                             // a key's number
    };
    for (const Case& c : refused) {
        EXPECT_EQ(t.Set(c.index, c.number, c.answer), ERR_NOT_SUPPORTED) << c.number << " at " << c.index;
    }
    EXPECT_EQ(t.Get(0, "29455"), "5");
    EXPECT_EQ(t.Get(0, "29443"), "");
    EXPECT_EQ(t.Set(0, "29442", "a line"), 0);    // tracing is off: nothing to append
    EXPECT_EQ(t.Set(0, "12345", "anything"), 0);  // nobody's number: ignored
}

TEST_F(Properties, OpenTableStateAndClosedTableErrors) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    hv::Result size = t.File().Call(OP_GET_PROPERTY, {0}, {"29511"});
    EXPECT_EQ(size.error, ERR_NOT_OPEN);
    EXPECT_EQ(t.Set(0, "29441", "0"), ERR_NOT_OPEN);

    ASSERT_EQ(t.File().Call(OP_CREATE).error, 0);
    ASSERT_EQ(t.File().Call(OP_OPEN, {kShared}).error, 0);
    size = t.File().Call(OP_GET_PROPERTY, {0}, {"29511"});
    EXPECT_EQ(size.error, 0);
    EXPECT_EQ(size.text.value_or(""), std::to_string(t.File().Call(OP_SIZE).value));
    EXPECT_NE(V(t.File().Block()->controlWord) & CONTROL_CLEAR_ERROR, 0u);

    EXPECT_EQ(t.Get(0, "29440"), "");
    ASSERT_EQ(t.File().CallKey(OP_ORDER_KEY, kDuplicates).error, 0);
    EXPECT_EQ(t.Get(0, "29440"), AddressOf(t.Decl().Key(kDuplicates)));

    EXPECT_EQ(t.Set(0, "29464", "0"), 0);  // an open table keeps its block
    EXPECT_EQ(t.Get(0, "29464"), "");
    EXPECT_EQ(t.Set(0, "29441", "0"), 0);
    EXPECT_EQ(t.Get(0, "29441"), "1");
    EXPECT_EQ(t.Set(0, "29441", "-1"), 0);
    EXPECT_EQ(t.Get(0, "29441"), "0");
    EXPECT_EQ(t.File().Call(OP_CLOSE).error, 0);
}

// Operation 79 answers the description first and the BLOB's own numbers
// (its length among them) from the BLOB.
TEST_F(Properties, BlobPropertyOperationAsksTheDescriptionFirst) {
    Declared t(Driver(), Path("shop.pwk\\!S"));
    auto blob = [&](intptr_t index, const std::string& number) {
        const hv::Result r = t.File().Call(OP_GET_BLOB_PROPERTY, {index}, {number});
        EXPECT_EQ(r.error, 0) << number;
        return r.text.value_or("<none>");
    };
    EXPECT_EQ(blob(t.Fields().name, "29463"), "Customer");
    EXPECT_EQ(blob(0, "29455"), "5");
    EXPECT_EQ(blob(1, "31929"), "0");  // the BLOB's length, not field 1's size
    EXPECT_EQ(blob(1, "3x1929"), "");
}

}  // namespace
