// The host's expression services as a key build uses them: a filter parsed
// from text, bound through a context to the fields of the table being built,
// evaluated over the record buffer and released.
#include "hvrunx/expressions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "hvrunx/collation.h"
#include "hvrunx/host_state.h"
#include "hvrunx/program.h"

namespace {

// A context like a key build's: it accepts the fields that lie in one record
// buffer and releases the others, and notes every call.
struct TableContext {
    HostExprContext base;
    const uint8_t* buffer;
    uint32_t length;
    std::vector<const uint8_t*> offered;   // addresses, operation 1
    std::vector<const uint8_t*> released;  // addresses, operation 4
};

int32_t AcceptsField(HostExprContext* context, HostUfo* field) {
    auto* table = reinterpret_cast<TableContext*>(context);
    const auto* at = static_cast<const uint8_t*>(Hol$AddressUfo(field));
    table->offered.push_back(at);
    return at >= table->buffer && at < table->buffer + table->length ? 1 : 0;
}

void ReleaseField(HostExprContext* context, HostUfo* field) {
    auto* table = reinterpret_cast<TableContext*>(context);
    table->released.push_back(static_cast<const uint8_t*>(Hol$AddressUfo(field)));
    Hol$FreeUfo(field);
}

void Nothing(HostExprContext*) {}

const HostExprContextOps kTableOps = {AcceptsField, Nothing, Nothing, ReleaseField};

hv::FieldOptions Digits(uint8_t digits) {
    hv::FieldOptions options;
    options.digits = digits;
    return options;
}

hv::FieldOptions Dimensions(uint32_t count) {
    hv::FieldOptions options;
    options.dimensions = {count};
    return options;
}

template <class T>
void Put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// A table with a field of every type a filter reads, a group and an array,
// and a second declared file that also has a field NAME.
class Filter : public ::testing::Test {
protected:
    Filter() {
        id = type.Field("ID", hv::FieldType::Int32);
        name = type.Field("NAME", hv::FieldType::String, 12);
        code = type.Field("CODE", hv::FieldType::CString, 12);
        tag = type.Field("TAG", hv::FieldType::PString, 12);
        type.Field("NOTAG", hv::FieldType::PString, 0);
        amount = type.Field("AMOUNT", hv::FieldType::Decimal, 0, Digits(9));
        big = type.Field("BIG", hv::FieldType::Decimal, 0, Digits(19));
        huge = type.Field("HUGE", hv::FieldType::Decimal, 0, Digits(19));
        price = type.Field("PRICE", hv::FieldType::Real32);
        rate = type.Field("RATE", hv::FieldType::Real64);
        count = type.Field("COUNT", hv::FieldType::Byte);
        delta = type.Field("DELTA", hv::FieldType::Int16);
        port = type.Field("PORT", hv::FieldType::UInt16);
        total = type.Field("TOTAL", hv::FieldType::UInt32);
        hired = type.Field("HIRED", hv::FieldType::Date);
        type.Field("ZIP_Z", hv::FieldType::UInt16);
        start = type.Field("START", hv::FieldType::Time);
        type.BeginGroup("ADDRESS");
        city = type.Field("CITY", hv::FieldType::String, 10);
        type.EndGroup();
        type.Field("SCORES", hv::FieldType::Int32, 0, Dimensions(3));
        // 9 digits, 2 of them after the point: the count carries the places as 32 x 2.
        cents = type.Field("CENTS", hv::FieldType::Decimal, 5, Digits(9 + 32 * 2));
        // Counts that carry no places: more places than digits, and digits
        // that do not fit the field's size. Both read as whole numbers.
        morePlaces = type.Field("MOREPLACES", hv::FieldType::Decimal, 2, Digits(3 + 32 * 4));
        otherSize = type.Field("OTHERSIZE", hv::FieldType::Decimal, 2, Digits(9 + 32 * 1));
        otherType.Field("NAME", hv::FieldType::String, 12);
        otherType.Field("OTHERONLY", hv::FieldType::Int32);

        // The other file is activated first, so its fields are offered too.
        Hol$activate_drv(other.Host(), 0, 1, 1, 1, 1, 1);
        Hol$activate_drv(decl.Host(), 0, 1, 1, 1, 1, 1);
        context.base.ops = &kTableOps;
        context.buffer = decl.Record();
        context.length = decl.RecordLength();
        Fill();
    }

    ~Filter() override {
        Hol$deactivate_drv(decl.Host());
        Hol$deactivate_drv(other.Host());
        HvHost_ForgetFile(decl.Host());
        HvHost_ForgetFile(other.Host());
        Hol$clearerror();
    }

    uint8_t* At(int field) { return decl.Record() + type.Offset(field); }

    void SetString(int field, const std::string& text) {
        std::memset(At(field), ' ', type.Size(field));
        std::memcpy(At(field), text.data(), text.size());
    }

    void Fill() {
        Put<int32_t>(At(id), 42);
        SetString(name, "Zo\xEB");  // Zoë in the program's character set
        std::memcpy(At(code), "O'Brien\0xyz", 11);
        At(tag)[0] = 9;
        std::memcpy(At(tag) + 1, "say \"hi\"!", 9);
        const uint8_t amountBytes[5] = {0xD0, 0x00, 0x01, 0x23, 0x45};  // -12345
        std::memcpy(At(amount), amountBytes, sizeof amountBytes);
        std::memcpy(At(cents), amountBytes, sizeof amountBytes);  // -123.45
        At(morePlaces)[0] = 0x01;                                 // 123
        At(morePlaces)[1] = 0x23;
        At(otherSize)[0] = 0x01;
        At(otherSize)[1] = 0x23;
        const uint8_t bigBytes[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45, 0x67, 0x89};
        std::memcpy(At(big), bigBytes, sizeof bigBytes);  // 1234567890123456789: 19 digits
        std::memset(At(huge), 0x99, 10);
        At(huge)[0] = 0xF9;  // -9999999999999999999: beyond 64 bits
        Put<float>(At(price), 0.1f);
        Put<double>(At(rate), 2.5);
        At(count)[0] = 7;
        Put<int16_t>(At(delta), -5);
        Put<uint16_t>(At(port), 65535);
        Put<uint32_t>(At(total), 4000000000u);
        Put<uint32_t>(At(hired), 80000);
        Put<uint32_t>(At(start), 360000);
        SetString(city, "Orléans");
    }

    // Parses and binds; the filter is released by the fixture's caller.
    HostParsed* Bound(const std::string& text) {
        HostParsed* parsed = Hol$ParseCString(text.c_str());
        EXPECT_NE(parsed, nullptr) << text << ": " << HvHost_ExpressionError(nullptr);
        if (parsed == nullptr) return nullptr;
        EXPECT_EQ(Hol$AnnotateParsed(parsed, &context.base), 0)
            << text << ": " << HvHost_ExpressionError(nullptr);
        return parsed;
    }

    // The filter's truth over the record as it is: 1, 0 or -1 (unknown).
    int Truth(const std::string& text) {
        HostParsed* parsed = Bound(text);
        const int truth = Hol$EvalS(parsed, 0);
        Hol$FreeParsed(parsed);
        return truth;
    }

    hv::RecordType type;
    hv::RecordType otherType;
    hv::FileDecl other{otherType};
    hv::FileDecl decl{type};
    TableContext context{};
    int id, name, code, tag, amount, big, huge, price, rate, count, delta, port, total, hired, start, city,
        cents, morePlaces, otherSize;
};

struct Fault {
    const char* text;
    int32_t position;
    const char* what;
};

TEST_F(Filter, TextThatDoesNotParseFailsWithItsPosition) {
    const std::string deep = std::string(101, '(') + "ID = 1" + std::string(101, ')');
    const std::string huge = "ID < 1" + std::string(5000, '0');
    const std::string signs = std::string(101, '-') + "1 = ID";
    const std::string blanks = std::string((1u << 20) + 1, ' ');
    const std::string limit = std::string(1u << 20, ' ');
    std::string nots;
    for (int i = 0; i < 101; ++i) nots += "NOT ";
    nots += "ID = 1";
    const Fault faults[] = {
        {"(ID = 1", 1, "'(' is not closed"},
        {"ID = (1 + (2)", 6, "'(' is not closed"},
        {"ID = 1)", 7, "')' has no matching '('"},
        {"()", 2, "unexpected ')'"},
        {"(ID = 1 NAME", 9, "unexpected 'NAME'"},
        {"ID = = 1", 6, "unexpected '='"},
        {"* ID", 1, "unexpected '*'"},
        {"ID = 1 AND", 11, "the filter ends where a value is expected"},
        {"ID = 1 OR OR ID = 2", 11, "unexpected 'OR'"},
        {"ID 1", 4, "unexpected '1'"},
        {"ID < 2 < 3", 8, "unexpected '<'"},
        {"ID # 1", 4, "unexpected '#'"},
        {"NAME = 'abc", 8, "the string is not closed"},
        {"NAME = \"it''s", 8, "the string is not closed"},
        {"NAME = 'a' 'b'", 12, "unexpected ''b''"},
        {"ID = 1.2.3", 9, "unexpected '.3'"},
        {"NAME = \xE9", 8, "unexpected byte 233"},
        {"", 1, "the filter is empty"},
        {"  \t ", 1, "the filter is empty"},
        {deep.c_str(), 101, "the filter nests too deeply"},
        {huge.c_str(), 6, "the number is too large"},
        {signs.c_str(), 101, "the filter nests too deeply"},
        {blanks.c_str(), 1, "the filter is longer than 1048576 bytes"},
        {limit.c_str(), 1, "the filter is empty"},
        {nots.c_str(), 401, "the filter nests too deeply"},
        {"ID = 1 XND ID = 2", 8, "unexpected 'XND'"},
        {"ID <=", 6, "the filter ends where a value is expected"},
        {"ID \x7F 1", 4, "unexpected byte 127"},
        {"ID 123456789012345678901234567890", 4, "unexpected '123456789012345678901234567890'"},
        {"ID 1234567890123456789012345678901", 4, "unexpected '123456789012345678901234567890...'"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.text);
        Hol$clearerror();
        EXPECT_EQ(Hol$ParseCString(fault.text), nullptr);
        int32_t position = -1;
        const std::string message = HvHost_ExpressionError(&position);
        EXPECT_EQ(position, fault.position);
        const std::string expected =
            "Filter error at position " + std::to_string(fault.position) + ": " + fault.what;
        EXPECT_EQ(message, expected);
        EXPECT_EQ(std::string(HvHost_FileErrorMessage()), expected);
    }
    EXPECT_EQ(Hol$ParseCString(nullptr), nullptr);
    EXPECT_EQ(std::string(HvHost_ExpressionError(nullptr)), "Filter error: no filter text");
    // A text that parses clears the last error.
    HostParsed* parsed = Hol$ParseCString("ID = 1");
    EXPECT_STREQ(HvHost_ExpressionError(nullptr), "");
    Hol$FreeParsed(parsed);
}

TEST_F(Filter, NamesAndTypesThatDoNotBindFailWithTheirPosition) {
    const Fault faults[] = {
        {"NAMEX = 1", 1, "unknown field NAMEX"},
        {"XD = 1", 1, "unknown field XD"},
        {"ID = 1 AND NOSUCH > 2", 12, "unknown field NOSUCH"},
        {"OTHERONLY = 1", 1, "unknown field OTHERONLY"},
        {"NAME = 1", 6, "cannot compare a string with a number"},
        {"1 <> CODE", 3, "cannot compare a number with a string"},
        {"(ID = 1) = (ID = 2)", 10, "'=' cannot compare conditions"},
        {"(NOT COUNT) = 1", 13, "'=' cannot compare conditions"},
        {"(ID = 1) = 1", 10, "'=' cannot compare conditions"},
        {"(ID AND COUNT) = 1", 16, "'=' cannot compare conditions"},
        {"NAME + 1 > 2", 6, "'+' needs numbers, not a string"},
        {"2 * TAG > 2", 3, "'*' needs numbers, not a string"},
        {"-NAME = 'x'", 1, "'-' needs a number, not a string"},
        {"-(ID = 1)", 1, "'-' needs a number, not a condition"},
        {"NOT NAME", 1, "NOT needs a condition, not a string"},
        {"NAME AND ID = 1", 6, "AND needs conditions, not a string"},
        {"ID = 1 OR 'x'", 8, "OR needs conditions, not a string"},
        {"NAME", 1, "the filter is a string, not a condition"},
        {"ADDRESS = 'x'", 1, "field ADDRESS is a group"},
        {"SCORES = 1", 1, "field SCORES is an array"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.text);
        HostParsed* parsed = Hol$ParseCString(fault.text);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(Hol$AnnotateParsed(parsed, &context.base), -1);
        int32_t position = -1;
        const std::string expected =
            "Filter error at position " + std::to_string(fault.position) + ": " + fault.what;
        EXPECT_EQ(std::string(HvHost_ExpressionError(&position)), expected);
        EXPECT_EQ(position, fault.position);
        EXPECT_EQ(std::string(HvHost_FileErrorMessage()), expected);
        // A filter that did not bind leaves every record out.
        EXPECT_EQ(Hol$EvalS(parsed, 1), 1);
        EXPECT_EQ(Hol$EvalS(parsed, 0), -1);
        Hol$FreeParsed(parsed);
    }
    // Names are matched without regard to case; a bind that succeeds clears
    // the last error.
    HostParsed* parsed = Hol$ParseCString("id = 42 AND City = 'Orléans'");
    EXPECT_EQ(Hol$AnnotateParsed(parsed, nullptr), -1);
    EXPECT_EQ(std::string(HvHost_ExpressionError(nullptr)), "Filter error: no context to bind the filter in");
    ASSERT_EQ(Hol$AnnotateParsed(parsed, &context.base), 0);
    int32_t position = -1;
    EXPECT_STREQ(HvHost_ExpressionError(&position), "");
    EXPECT_EQ(position, 0);
    EXPECT_EQ(Hol$EvalS(parsed, 0), 1);
    Hol$FreeParsed(parsed);
}

TEST_F(Filter, FieldsThatCannotBeReadAreRefused) {
    // Declarations a compiler would not make: a short int32, a field past the
    // record's end, a field of an unknown type.
    HostFieldDescriptor shortLong{};
    std::strcpy(shortLong.name, "SHORTLONG");
    shortLong.type = FIELD_LONG;
    shortLong.offset = 0;
    shortLong.elementSize = 2;
    HostFieldDescriptor beyond{};
    std::strcpy(beyond.name, "BEYOND");
    beyond.type = FIELD_STRING;
    beyond.offset = 8;
    beyond.elementSize = 8;
    HostFieldDescriptor noDigits{};
    std::strcpy(noDigits.name, "NODIGITS");
    noDigits.type = FIELD_DECIMAL;
    noDigits.offset = 4;
    HostFieldDescriptor odd{};
    std::strcpy(odd.name, "ODD");
    odd.type = 99;
    odd.elementSize = 4;
    hv::RecordType raw;
    raw.Raw(shortLong);
    raw.Raw(odd);
    raw.Raw(noDigits);
    raw.Raw(beyond);
    hv::FileDecl rawDecl(raw);
    rawDecl.SetRecordLength(12);
    Hol$activate_drv(rawDecl.Host(), 0, 1, 1, 1, 1, 1);
    TableContext rawContext{{&kTableOps}, rawDecl.Record(), 12, {}, {}};
    const Fault faults[] = {
        {"SHORTLONG = 1", 1, "field SHORTLONG has a size its type cannot have"},
        {"ODD = 1", 1, "field ODD has a type a filter cannot read"},
        {"NODIGITS = 1", 1, "field NODIGITS has no digits"},
        {"BEYOND = 'x'", 1, "field BEYOND lies outside the record"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.text);
        HostParsed* parsed = Hol$ParseCString(fault.text);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(Hol$AnnotateParsed(parsed, &rawContext.base), -1);
        EXPECT_EQ(std::string(HvHost_ExpressionError(nullptr)),
                  std::string("Filter error at position 1: ") + fault.what);
        Hol$FreeParsed(parsed);
    }
    Hol$deactivate_drv(rawDecl.Host());
    HvHost_ForgetFile(rawDecl.Host());
}

struct Case {
    const char* text;
    int truth;  // 1 true, 0 false, -1 unknown
};

TEST_F(Filter, EvaluatesOverEveryFieldType) {
    const Case cases[] = {
        // integers of every width, dates and times
        {"ID = 42", 1},
        {"ID <> 42", 0},
        {"ID > 41 AND ID < 43", 1},
        {"ID >= 42 AND ID <= 42", 1},
        {"ID <= 41", 0},
        {"ID >= 43", 0},
        {"NAME <= 'Zoe'", 0},
        {"ID > 42 OR ID < 42", 0},
        {"COUNT = 7", 1},
        {"DELTA = -5", 1},
        {"DELTA < -4.5", 1},
        {"PORT = 65535", 1},
        {"TOTAL = 4000000000", 1},
        {"TOTAL > ID", 1},
        {"HIRED = 80000", 1},
        {"START = 360000", 1},
        {"zip_z = 0 AND ZIP_z = 0", 1},
        // decimals, exact to their last digit
        {"AMOUNT = -12345", 1},
        {"AMOUNT / 100 = -123.45", 1},
        {"AMOUNT < 0", 1},
        {"CENTS = -123.45", 1},  // with its places
        {"CENTS < -123.44 AND CENTS > -123.46", 1},
        {"CENTS * 100 = AMOUNT", 1},
        {"MOREPLACES = 123 AND OTHERSIZE = 123", 1},
        {"BIG = 1234567890123456789", 1},
        {"BIG > 1234567890123456788", 1},
        {"BIG - 0.5 < 1234567890123456789", 1},
        {"HUGE < -9900000000000000000 AND HUGE > -10100000000000000000", 1},
        {"HUGE < -9999999999999999998", 1},
        // reals at their own precision
        {"PRICE = 0.1", 1},
        {"PRICE < 0.1000001", 1},
        {"RATE = 2.5", 1},
        {"RATE * 2 = 5", 1},
        {"RATE / 2 > 1.24", 1},
        // strings: padded, collated, with accents and embedded quotes
        {"NAME = 'Zo\xEB'", 1},
        {"NAME = 'Zo\xEB    '", 1},
        {"NAME = 'zo\xEB'", 0},
        {"NAME > 'Zoe'", 1},
        {"NAME < 'Zof'", 1},
        {"NAME <> 'Zo'", 1},
        {"'Zo\xEB' = NAME", 1},
        {"NAME > 'Zo'", 1},
        {"CITY = 'Orléans'", 1},
        {"CODE = 'O''Brien'", 1},
        {"CODE = \"O'Brien\"", 1},
        {"TAG = 'say \"hi\"!'", 1},
        {"TAG = \"say \"\"hi\"\"!\"", 1},
        // numbers as conditions
        {"COUNT", 1},
        {"COUNT - 7", 0},
        {"COUNT AND NOT DELTA + 5", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(Truth(c.text), c.truth) << c.text;
}

TEST_F(Filter, PrecedenceAndLogic) {
    const Case cases[] = {
        {"1 + 2 * 3 = 7", 1},
        {"(1 + 2) * 3 = 9", 1},
        {"10 - 4 - 3 = 3", 1},
        {"12 / 3 / 2 = 2", 1},
        {"7 / 2 = 3.5", 1},
        {"-2 * -3 = 6", 1},
        {"2 - -3 = 5", 1},
        {"- - 4 = +4", 1},
        {".5 + 0.25 = 0.75", 1},
        {"0.0625 * 16 = 1", 1},
        {"100000000000000000000 / 10 = 10000000000000000000", 1},
        {"9223372036854775807 + 1 > 9223372036854775807", 1},
        // AND binds tighter than OR, NOT looser than a comparison
        {"ID = 42 OR ID = 1 AND COUNT = 0", 1},
        {"(ID = 42 OR ID = 1) AND COUNT = 0", 0},
        {"NOT ID = 1", 1},
        {"NOT ID = 1 AND ID = 2", 0},
        {"NOT (ID = 1 AND ID = 2)", 1},
        {"NOT NOT ID = 42", 1},
        {"not id = 1 and id = 42 Or id = 3", 1},
        // division by zero is unknown, and only a true filter keeps a record
        {"ID / 0 = 1", -1},
        {"ID / 0 <> 1", -1},
        {"NOT ID / 0 = 1", -1},
        {"ID / (COUNT - 7) > 0", -1},
        {"ID / 0 + 1 = 1", -1},
        {"-(ID / 0) = 0", -1},
        {"1 - ID / 0 = 1", -1},
        {"ID / 0 = 1 OR ID = 42", 1},
        {"ID / 0 = 1 OR ID = 41", -1},
        {"ID / 0 = 1 AND ID = 41", 0},
        {"ID / 0 = 1 AND ID = 42", -1},
        {"2.5 / 0 > 1", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(Truth(c.text), c.truth) << c.text;
}

TEST_F(Filter, SelectAnswersOneForARecordToLeaveOut) {
    const Case cases[] = {{"ID = 42", 0}, {"ID = 41", 1}, {"ID / 0 = 1", 1}};
    for (const Case& c : cases) {
        HostParsed* parsed = Bound(c.text);
        EXPECT_EQ(Hol$EvalS(parsed, 1), c.truth) << c.text;
        Hol$FreeParsed(parsed);
    }
    EXPECT_EQ(Hol$EvalS(nullptr, 1), 1);
    EXPECT_EQ(Hol$EvalS(nullptr, 0), -1);
}

TEST_F(Filter, ReadsTheRecordBufferAtEachEvaluation) {
    HostParsed* parsed = Bound("ID > 10 AND CODE = 'x' AND TAG = '' AND NAME = ''");
    Put<int32_t>(At(id), 11);
    std::memcpy(At(code), "x\0", 2);
    At(tag)[0] = 0;
    SetString(name, "");
    EXPECT_EQ(Hol$EvalS(parsed, 0), 1);
    Put<int32_t>(At(id), 10);
    EXPECT_EQ(Hol$EvalS(parsed, 0), 0);
    Put<int32_t>(At(id), 11);
    At(tag)[0] = 1;
    EXPECT_EQ(Hol$EvalS(parsed, 0), 0);
    Hol$FreeParsed(parsed);

    // A pstring's length byte beyond the field is cut to the field; an empty
    // pstring field holds the empty string.
    At(tag)[0] = 200;
    std::memcpy(At(tag) + 1, "ABCDEFGHIJK", 11);
    EXPECT_EQ(Truth("TAG = 'ABCDEFGHIJK' AND NOTAG = ''"), 1);

    // A cstring without a terminator is the whole field.
    std::memcpy(At(code), "ABCDEFGHIJKL", 12);
    EXPECT_EQ(Truth("CODE = 'ABCDEFGHIJKL'"), 1);
    // A real that is no number and a decimal with a nibble above 9 are unknown.
    Put<float>(At(price), std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(Truth("PRICE = 1"), -1);
    EXPECT_EQ(Truth("PRICE <> 1"), -1);
    // Any sign nibble but 0 is negative; a real64 compares at double precision.
    At(amount)[0] = 0x10;
    Put<double>(At(rate), 0.1);
    EXPECT_EQ(Truth("AMOUNT = -12345 AND RATE = 0.1 AND RATE <> 0.1000000001"), 1);
    At(amount)[4] = 0x4A;
    EXPECT_EQ(Truth("AMOUNT = 0"), -1);
}

TEST_F(Filter, StringsCompareByTheCollationCurrentAtBinding) {
    SetString(name, "b");
    // By byte value "b" < "é", by the default collation "é" < "f" ... and "b" < "e".
    EXPECT_EQ(Truth("NAME < '\xE9'"), 1);
    EXPECT_EQ(Truth("'\xE9' < 'f'"), 1);
    uint8_t table[HOST_COLLATION_SIZE];
    Hol$AccessColSeqInfo(table, HOST_COLSEQ_DEFAULT);
    std::swap(table['a'], table['b']);
    HvHost_SetCollation(table);
    HostParsed* parsed = Bound("NAME < 'a'");
    HvHost_SetCollation(nullptr);
    EXPECT_EQ(Hol$EvalS(parsed, 0), 1);
    Hol$FreeParsed(parsed);
    EXPECT_EQ(Truth("NAME < 'a'"), 0);
}

TEST_F(Filter, BindingOffersEveryCandidateAndReleasesTheDeclined) {
    auto sorted = [](std::vector<const uint8_t*> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // A context that accepts nothing is offered both fields called NAME and
    // takes both back; the name is unknown.
    HostParsed* parsed = Hol$ParseCString("NAME = 'x' OR ID = 1 OR name = 'y'");
    ASSERT_NE(parsed, nullptr);
    TableContext none{{&kTableOps}, nullptr, 0, {}, {}};
    EXPECT_EQ(Hol$AnnotateParsed(parsed, &none.base), -1);
    const std::vector<const uint8_t*> names = sorted({other.Record(), At(name)});
    EXPECT_EQ(sorted(none.offered), names);
    EXPECT_EQ(sorted(none.released), names);

    // The table's context binds each of the three names to the table's field
    // and takes back every reference outside the table.
    ASSERT_EQ(Hol$AnnotateParsed(parsed, &context.base), 0);
    std::vector<const uint8_t*> accepted;
    for (const uint8_t* at : context.offered)
        if (at != other.Record()) accepted.push_back(at);
    EXPECT_EQ(accepted.size() + context.released.size(), context.offered.size());
    EXPECT_EQ(sorted(accepted), sorted({At(name), At(id), At(name)}));
    for (const uint8_t* at : context.released) EXPECT_EQ(at, other.Record());

    // Binding again releases the first binding (asan sees a leak otherwise)
    // and consults the context afresh.
    const size_t offeredBefore = context.offered.size();
    ASSERT_EQ(Hol$AnnotateParsed(parsed, &context.base), 0);
    EXPECT_EQ(context.offered.size(), 2 * offeredBefore);
    EXPECT_EQ(Hol$EvalS(parsed, 0), 0);
    Hol$FreeParsed(parsed);

    // Without an operation 4 the host releases declined references itself;
    // operations 2 and 3 are never called.
    const HostExprContextOps bare = {AcceptsField, nullptr, nullptr, nullptr};
    TableContext plain{{&bare}, decl.Record(), decl.RecordLength(), {}, {}};
    parsed = Hol$ParseCString("NAME = 'Zo\xEB'");
    ASSERT_EQ(Hol$AnnotateParsed(parsed, &plain.base), 0);
    EXPECT_EQ(Hol$EvalS(parsed, 0), 1);
    Hol$FreeParsed(parsed);

    // A file that is no longer active offers nothing.
    Hol$deactivate_drv(decl.Host());
    parsed = Hol$ParseCString("ID = 42");
    EXPECT_EQ(Hol$AnnotateParsed(parsed, &context.base), -1);
    Hol$FreeParsed(parsed);

    parsed = Hol$ParseCString("ID = 42");
    EXPECT_EQ(Hol$AnnotateParsed(parsed, nullptr), -1);
    EXPECT_EQ(Hol$AnnotateParsed(nullptr, &context.base), -1);
    EXPECT_EQ(std::string(HvHost_ExpressionError(nullptr)), "Filter error: no filter to bind");
    Hol$FreeParsed(parsed);
    Hol$FreeParsed(nullptr);
    Hol$FreeUfo(nullptr);
    EXPECT_EQ(Hol$AddressUfo(nullptr), nullptr);
}

TEST_F(Filter, AFailedBindReleasesWhatItBound) {
    // ID binds before NOSUCH fails: freeing the filter releases ID's
    // reference (asan sees a leak otherwise).
    HostParsed* parsed = Hol$ParseCString("ID = 1 AND NOSUCH = 2");
    ASSERT_EQ(Hol$AnnotateParsed(parsed, &context.base), -1);
    Hol$FreeParsed(parsed);
}

TEST_F(Filter, LongChainsEvaluateWithoutDeepRecursion) {
    std::string text = "ID = 0";
    for (int i = 1; i < 20000; ++i) text += " OR ID = " + std::to_string(i);
    EXPECT_EQ(Truth(text), 1);
    std::string sum = "0";
    for (int i = 0; i < 20000; ++i) sum += " + 1";
    EXPECT_EQ(Truth(sum + " = 20000"), 1);
}

}  // namespace
