/*
 * Checks that a key's fields turn into bytes whose plain unsigned comparison gives the order of
 * the field values, and tests what surrounds that: the tree entry, null keys, the stored collation
 * and the OEM conversion of record strings. A test adds fields to a KeyTable, completes it with
 * Finish, puts raw bytes into the record image with Set and then calls the code under test on the
 * image. Expected string bytes come from the collating function itself, so the string tests pin
 * what enters that step and not the weights. Numbers are compared with literal bytes first and
 * then by sorting random values.
 */
#include "tables/key_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hvrunx/collation.h"
#include "key_table.h"
#include "storage/internal_error.h"

namespace pwk {
namespace {

using Bytes = std::vector<uint8_t>;
using test::KeyTable;

// The buffer is sized by KeyComponentBytes before EncodeKey fills it, so the two must agree on the
// key's width. The result holds the components alone, without the leading bytes and record number
// of a tree entry.
Bytes Encode(KeyTable& t) {
    Bytes out(KeyComponentBytes(&t.key));
    EncodeKey(&t.fcb, &t.key, out.data(), t.image.data());
    return out;
}

// The encoding of one field of the type holding the bytes.
Bytes EncodeField(uint8_t type, const Bytes& bytes, bool descending = false, uint8_t keyFlags = 0,
                  uint8_t attributes = 0) {
    KeyTable t;
    // The length of the bytes is also the field's size, so a case chooses its field width by how
    // many bytes it lists.
    const size_t field = t.AddField(type, static_cast<uint32_t>(bytes.size()));
    t.Finish(keyFlags, {{field, descending}}, attributes);
    t.Set(field, bytes);
    return Encode(t);
}

// Copies the value in the host's own byte order; on a little-endian machine int16_t 1 becomes 01
// 00, the form the literal cases use too.
template <typename T>
Bytes BytesOf(T value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// What the string step makes of bytes: the collating bytes of the default table.
Bytes Collated(Bytes bytes, int oem = 0) {
    Hol$isfxconvert(bytes.data(), static_cast<uint32_t>(bytes.size()), oem, nullptr);
    return bytes;
}

// Returns 0 when the call throws nothing, so a test expecting a code also fails if the error is
// missing. Other exceptions are not caught here.
int32_t InternalErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const InternalError& error) {
        return error.code;
    }
    return 0;
}

// Integers are stored with the high byte first, and signed ones have their top bit flipped so that
// negatives sort below zero: short -1 is FF FF and becomes 7F FF, while 0 becomes 80 00.
TEST(KeyEncodingTest, NumberVectors) {
    struct Case {
        const char* name;
        uint8_t type;
        Bytes field;
        // A descending component is the ascending encoding with every bit inverted: long -1 gives
        // 7F FF FF FF ascending and so 80 00 00 00 here.
        bool descending;
        // Reals of zero or more get the sign bit set, so 1.0, 3F F0, becomes BF F0. Negative ones
        // are inverted whole, so that a larger magnitude sorts lower: -1.0, BF F0, becomes 40 0F
        // followed by FF bytes. Decimals work alike once the sign nibble is replaced: 123 becomes
        // 81 23, and -123 is its inverse, 7E DC.
        Bytes expected;
    } cases[] = {
        {"short -1", FIELD_SHORT, BytesOf<int16_t>(-1), false, {0x7F, 0xFF}},
        {"short 0", FIELD_SHORT, BytesOf<int16_t>(0), false, {0x80, 0x00}},
        {"short 1", FIELD_SHORT, BytesOf<int16_t>(1), false, {0x80, 0x01}},
        {"ushort 34 12", FIELD_USHORT, {0x34, 0x12}, false, {0x12, 0x34}},
        {"ulong", FIELD_ULONG, {0x78, 0x56, 0x34, 0x12}, false, {0x12, 0x34, 0x56, 0x78}},
        {"long -1 descending", FIELD_LONG, BytesOf<int32_t>(-1), true, {0x80, 0x00, 0x00, 0x00}},
        {"real8 1.0", FIELD_REAL8, BytesOf(1.0), false, {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"real8 -1.0", FIELD_REAL8, BytesOf(-1.0), false, {0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"real8 0.0", FIELD_REAL8, BytesOf(0.0), false, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"real8 2.5", FIELD_REAL8, BytesOf(2.5), false, {0xC0, 0x04, 0, 0, 0, 0, 0, 0}},
        {"real8 1.0 descending",
         FIELD_REAL8,
         BytesOf(1.0),
         true,
         {0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"real8 -1.0 descending", FIELD_REAL8, BytesOf(-1.0), true, {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"real8 0.0 descending",
         FIELD_REAL8,
         BytesOf(0.0),
         true,
         {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"real8 2.5 descending",
         FIELD_REAL8,
         BytesOf(2.5),
         true,
         {0x3F, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"real4 1.0", FIELD_REAL4, BytesOf(1.0f), false, {0xBF, 0x80, 0x00, 0x00}},
        {"decimal +123", FIELD_DECIMAL, {0x01, 0x23}, false, {0x81, 0x23}},
        {"decimal -123", FIELD_DECIMAL, {0xF1, 0x23}, false, {0x7E, 0xDC}},
        {"decimal -5", FIELD_DECIMAL, {0xF0, 0x05}, false, {0x7F, 0xFA}},
        {"decimal -123 descending", FIELD_DECIMAL, {0xF1, 0x23}, true, {0x81, 0x23}},
        {"decimal +123 descending", FIELD_DECIMAL, {0x01, 0x23}, true, {0x7E, 0xDC}},
        {"byte unchanged", FIELD_BYTE, {0xC3}, false, {0xC3}},
        {"byte descending", FIELD_BYTE, {0xC3}, true, {0x3C}},
    };
    for (const Case& c : cases) EXPECT_EQ(EncodeField(c.type, c.field, c.descending), c.expected) << c.name;
}

// The encoded width stays the field's size whatever the text's length. A pstring loses its length
// byte and moves up by one, which leaves at least one zero at the end: 2 A B X Y enters as A B 0 0
// 0.
TEST(KeyEncodingTest, StringsEnterTheStringStepPaddedWithZeros) {
    struct Case {
        const char* name;
        uint8_t type;
        Bytes field;
        Bytes beforeStep;
    } cases[] = {
        {"string", FIELD_STRING, {'A', 'B', ' ', ' ', ' '}, {'A', 'B', ' ', ' ', ' '}},
        {"group", FIELD_GROUP, {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
        {"cstring: bytes after the zero ignored",
         FIELD_CSTRING,
         {'A', 'B', 0, 'X', 'Y'},
         {'A', 'B', 0, 0, 0}},
        {"cstring filling its field", FIELD_CSTRING, {'A', 'B', 'C'}, {'A', 'B', 'C'}},
        {"pstring", FIELD_PSTRING, {2, 'A', 'B', 'X', 'Y'}, {'A', 'B', 0, 0, 0}},
        {"pstring full", FIELD_PSTRING, {4, 'A', 'B', 'C', 'D'}, {'A', 'B', 'C', 'D', 0}},
        // A length byte beyond the field keeps to the bytes the field holds.
        {"pstring length 200 in 5 bytes", FIELD_PSTRING, {200, 'A', 'B', 'C', 'D'}, {'A', 'B', 'C', 'D', 0}},
        {"pstring length 5 in 5 bytes", FIELD_PSTRING, {5, 'A', 'B', 'C', 'D'}, {'A', 'B', 'C', 'D', 0}},
        {"pstring of one byte", FIELD_PSTRING, {9}, {0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeField(c.type, c.field), Collated(c.beforeStep)) << c.name;
        Bytes descending = Collated(c.beforeStep);
        // The inversion comes after collating and covers the padding too. Inverting first would
        // look up the weights of different characters.
        for (uint8_t& b : descending) b = static_cast<uint8_t>(0xFF - b);
        EXPECT_EQ(EncodeField(c.type, c.field, true), descending) << c.name;
    }
}

TEST(KeyEncodingTest, CaseInsensitiveKeysEqualAcrossCase) {
    const Bytes upper = {0xC4, 'B', 'C', ' '};  // "ÄBC " in code page 1252
    const Bytes lower = {0xE4, 'b', 'c', ' '};  // "äbc "
    for (uint8_t attributes : {uint8_t{0}, uint8_t{ATTR_OEM}}) {
        SCOPED_TRACE(attributes);
        EXPECT_EQ(EncodeField(FIELD_STRING, upper, false, KEY_NOCASE, attributes),
                  EncodeField(FIELD_STRING, lower, false, KEY_NOCASE, attributes));
        // Without the flag the same two texts must differ, which shows that the equality above
        // comes from KEY_NOCASE and not from the collation.
        EXPECT_NE(EncodeField(FIELD_STRING, upper, false, 0, attributes),
                  EncodeField(FIELD_STRING, lower, false, 0, attributes));
    }
    EXPECT_EQ(EncodeField(FIELD_STRING, lower, false, 0, ATTR_OEM), Collated(lower, 1));
}

TEST(KeyEncodingTest, ComponentsFollowEachOtherInOrder) {
    KeyTable t;
    const size_t number = t.AddField(FIELD_SHORT, 2);
    t.AddField(FIELD_BYTE, 1);  // not in the key
    const size_t name = t.AddField(FIELD_CSTRING, 3);
    t.Finish(0, {{name, false}, {number, true}});
    t.Set(number, {0x01, 0x00});
    t.Set(name, {'a', 0, 'z'});
    Bytes expected = Collated({'a', 0, 0});
    // Components follow the key's order and not the record's: three bytes of name, where the z
    // after the terminator counts as zero, then the number 1 as 80 01 inverted to 7F FE. The
    // unused byte field leaves no gap.
    expected.insert(expected.end(), {0x7F, 0xFE});
    EXPECT_EQ(KeyComponentBytes(&t.key), 5u);
    EXPECT_EQ(Encode(t), expected);
}

// An entry here has 11 bytes: five leading ones, two of components and four for the record number.
// With duplicates allowed the number counts as part of the key, so entries with equal components
// still differ; in a unique key it is the value.
TEST(KeyEncodingTest, KeyEntryLayout) {
    for (uint8_t flags : {uint8_t{0}, uint8_t{KEY_DUPLICATES}}) {
        SCOPED_TRACE(flags);
        KeyTable t;
        const size_t field = t.AddField(FIELD_USHORT, 2);
        t.Finish(flags, {{field, false}});
        t.Set(field, {0x34, 0x12});
        const bool duplicates = flags == KEY_DUPLICATES;
        for (bool withImage : {true, false}) {
            // The caller owns the entry, so FreeEntry serves as the deleter.
            std::unique_ptr<TreeEntry, void (*)(TreeEntry*)> entry(
                BuildKeyEntry(&t.fcb, &t.key, withImage ? t.image.data() : nullptr), FreeEntry);
            EXPECT_EQ(entry->keyLength, duplicates ? 11 : 7);
            EXPECT_EQ(entry->ValueLength(), duplicates ? 0 : 4);
            const Bytes all(entry->Bytes(), entry->Bytes() + entry->totalLength);
            // Without a record image the component bytes are left zero, but the entry keeps its
            // full length.
            const Bytes components = withImage ? Bytes{0x12, 0x34} : Bytes{0, 0};
            Bytes expected = {0x00, 0x00, 0x01, 0x2C, 0x03};
            expected.insert(expected.end(), components.begin(), components.end());
            expected.insert(expected.end(), 4, 0);  // the record number, for the caller
            EXPECT_EQ(all, expected);
        }
    }
}

// Blank means all spaces for a string or group, a zero first byte for a cstring, a zero length
// byte for a pstring and all bytes zero for a number. That is why -0.0, whose sign bit is set, is
// not blank, and why long 256 needs more than its first byte examined.
TEST(KeyEncodingTest, NullKeys) {
    struct Case {
        const char* name;
        uint8_t type;
        Bytes field;
        bool blank;
    } cases[] = {
        {"string of spaces", FIELD_STRING, {' ', ' ', ' '}, true},
        {"string with one non-space", FIELD_STRING, {' ', 'x', ' '}, false},
        {"string of zeros", FIELD_STRING, {0, 0, 0}, false},
        {"group of spaces", FIELD_GROUP, {' ', ' '}, true},
        {"empty cstring", FIELD_CSTRING, {0, 'x', 'y'}, true},
        {"cstring", FIELD_CSTRING, {'x', 0, 0}, false},
        {"empty pstring", FIELD_PSTRING, {0, 'x', 'y'}, true},
        {"pstring", FIELD_PSTRING, {1, 'x', 0}, false},
        {"long 0", FIELD_LONG, {0, 0, 0, 0}, true},
        {"long 256", FIELD_LONG, {0, 1, 0, 0}, false},
        {"real8 -0.0", FIELD_REAL8, BytesOf(-0.0), false},
    };
    for (const Case& c : cases) {
        KeyTable t;
        const size_t field = t.AddField(c.type, static_cast<uint32_t>(c.field.size()));
        const size_t other = t.AddField(FIELD_STRING, 2);
        // The second component starts blank, so the result depends on the case's field alone.
        t.Finish(KEY_EXCLUDE_NULL, {{field, false}, {other, false}});
        t.Set(field, c.field);
        t.Set(other, {' ', ' '});
        EXPECT_EQ(IsNullKey(&t.key, t.image.data()), c.blank) << c.name;
        // Null only when every component is blank.
        t.Set(other, {' ', 'x'});
        EXPECT_FALSE(IsNullKey(&t.key, t.image.data())) << c.name;
        // Without the exclude-null flag no key is null.
        t.Set(other, {' ', ' '});
        t.key.flags = 0;
        EXPECT_FALSE(IsNullKey(&t.key, t.image.data())) << c.name;
    }
}

TEST(KeyEncodingTest, FieldOutsideTheRecordIsAnInternalError) {
    KeyTable t;
    const size_t field = t.AddField(FIELD_STRING, 4);
    // Both flags are needed to reach the field at all: IsNullKey answers false without
    // KEY_EXCLUDE_NULL, and ConvertRecordStrings changes nothing without ATTR_OEM.
    t.Finish(KEY_EXCLUDE_NULL, {{field, false}}, ATTR_OEM);
    t.Field(field).offset = 2;  // reaches two bytes past the record
    Bytes out(4);
    EXPECT_EQ(InternalErrorOf([&] { EncodeKey(&t.fcb, &t.key, out.data(), t.image.data()); }), 2520);
    EXPECT_EQ(InternalErrorOf([&] { IsNullKey(&t.key, t.image.data()); }), 2520);
    EXPECT_EQ(InternalErrorOf([&] { ConvertRecordStrings(&t.fcb, t.image.data(), 1); }), 2520);
}

// Random values of each numeric type: the unsigned byte order of the encodings
// is the numeric order, reversed for a descending component.
template <typename T>
void CheckOrder(uint8_t type, const std::function<T(std::mt19937&)>& random,
                const std::function<Bytes(T)>& fieldBytes) {
    // A fixed seed per type makes a failure repeatable.
    std::mt19937 generator(20261222u + type);
    std::vector<T> values;
    for (int i = 0; i < 400; ++i) values.push_back(random(generator));
    std::sort(values.begin(), values.end());
    for (bool descending : {false, true}) {
        SCOPED_TRACE(descending ? "descending" : "ascending");
        std::vector<Bytes> encoded;
        for (T v : values) encoded.push_back(EncodeField(type, fieldBytes(v), descending));
        for (size_t i = 1; i < values.size(); ++i) {
            // The values are sorted, so comparing neighbours is enough to prove the whole order.
            // Equal values must give equal bytes, not merely bytes in some order.
            const int order = std::memcmp(encoded[i - 1].data(), encoded[i].data(), encoded[i].size());
            if (values[i - 1] == values[i]) {
                EXPECT_EQ(order, 0) << +type << " at " << i;
            } else {
                EXPECT_TRUE(descending ? order > 0 : order < 0) << +type << " at " << i;
            }
        }
    }
}

template <typename T>
std::function<T(std::mt19937&)> UniformOver(T low, T high) {
    return [low, high](std::mt19937& g) { return std::uniform_int_distribution<T>(low, high)(g); };
}
template <typename T>
std::function<Bytes(T)> LittleEndian() {
    return [](T v) { return BytesOf(v); };
}

// A packed decimal of three bytes: sign nibble, then five digits; a negative
// value takes any nonzero sign nibble.
Bytes PackedDecimal(int32_t value, uint8_t negativeSign) {
    uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
    Bytes bytes(3);
    // Digits go in from the last nibble backwards, odd nibbles into the low half of a byte and
    // even ones into the high half. Nibble 0 is left for the sign, so -123 with sign 15 becomes F0
    // 01 23.
    for (int nibble = 5; nibble >= 1; --nibble) {
        const uint8_t digit = static_cast<uint8_t>(magnitude % 10);
        magnitude /= 10;
        bytes[nibble / 2] |= static_cast<uint8_t>(nibble % 2 == 1 ? digit : digit << 4);
    }
    if (value < 0) bytes[0] |= static_cast<uint8_t>(negativeSign << 4);
    return bytes;
}

TEST(KeyEncodingTest, RandomNumbersSortByValue) {
    CheckOrder<int16_t>(FIELD_SHORT, UniformOver<int16_t>(-32768, 32767), LittleEndian<int16_t>());
    CheckOrder<uint16_t>(FIELD_USHORT, UniformOver<uint16_t>(0, 65535), LittleEndian<uint16_t>());
    CheckOrder<int32_t>(FIELD_LONG, UniformOver<int32_t>(INT32_MIN, INT32_MAX), LittleEndian<int32_t>());
    for (uint8_t type : {FIELD_ULONG, FIELD_DATE, FIELD_TIME})
        CheckOrder<uint32_t>(type, UniformOver<uint32_t>(0, UINT32_MAX), LittleEndian<uint32_t>());
    // Small ranges too, so that equal values and neighbours around zero occur.
    CheckOrder<int32_t>(FIELD_LONG, UniformOver<int32_t>(-40, 40), LittleEndian<int32_t>());

    auto real = [](std::mt19937& g) {
        const double magnitude = std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(g),
                                            std::uniform_int_distribution<int>(-60, 60)(g));
        // One draw in ten gives zero, four a negative value and five a positive one. The magnitude
        // is never zero, so -0.0 cannot occur; it compares equal to 0.0 but has different bytes,
        // which would upset the check for equal values.
        const int pick = std::uniform_int_distribution<int>(0, 9)(g);
        return pick == 0 ? 0.0 : pick % 2 == 0 ? -magnitude : magnitude;
    };
    CheckOrder<double>(FIELD_REAL8, real, LittleEndian<double>());
    CheckOrder<float>(
        FIELD_REAL4, [&](std::mt19937& g) { return static_cast<float>(real(g)); }, LittleEndian<float>());

    std::mt19937 signs(7);
    // Each negative value gets a random sign nibble from 1 to 15, so the order must not depend on
    // which one is used.
    CheckOrder<int32_t>(FIELD_DECIMAL, UniformOver<int32_t>(-99999, 99999), [&](int32_t v) {
        return PackedDecimal(v, static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 15)(signs)));
    });
}

TEST(KeyEncodingTest, CollationRecordRoundTrip) {
    KeyTable t;
    t.AddField(FIELD_STRING, 2);
    t.Finish(0, {}, ATTR_OEM);
    std::unique_ptr<TreeEntry, void (*)(TreeEntry*)> record(NewEntry(6, kCollationRecordValueLength),
                                                            FreeEntry);
    // Storing fills two places: the table's own collation buffer, and the record's value, which is
    // one byte for the OEM flag followed by the collation table.
    StoreCollation(&t.fcb, record.get());
    Bytes current(HOST_COLLATION_SIZE);
    Hol$AccessColSeqInfo(current.data(), HOST_COLSEQ_CURRENT);
    const uint8_t* buffer = t.fcb.collationBuffer;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Bytes(buffer, buffer + HOST_COLLATION_SIZE), current);
    EXPECT_EQ(record->Value()[0], 1);
    EXPECT_EQ(Bytes(record->Value() + 1, record->Value() + kCollationRecordValueLength), current);

    // Another table takes the flag and the table from the record.
    KeyTable other;
    other.Finish(0, {});
    // Marks the first byte of the stored table so that it can be recognised in the buffer after
    // loading.
    record->Value()[1] = 0x5A;
    LoadCollation(&other.fcb, record.get());
    EXPECT_EQ(other.fcb.attributes & ATTR_OEM, ATTR_OEM);
    buffer = other.fcb.collationBuffer;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer[0], 0x5A);
    // Loading must clear the OEM flag as well as set it, so a table that had it before does not
    // keep it.
    record->Value()[0] = 0;
    LoadCollation(&other.fcb, record.get());
    EXPECT_EQ(other.fcb.attributes & ATTR_OEM, 0);

    // A value of the wrong length is refused with its own error code.
    std::unique_ptr<TreeEntry, void (*)(TreeEntry*)> damaged(NewEntry(6, 1000), FreeEntry);
    EXPECT_EQ(InternalErrorOf([&] { LoadCollation(&other.fcb, damaged.get()); }), 2521);
}

TEST(KeyEncodingTest, RecordStringsConvertToOemAndBack) {
    KeyTable t;
    const size_t string = t.AddField(FIELD_STRING, 3);
    const size_t cstring = t.AddField(FIELD_CSTRING, 4);
    const size_t pstring = t.AddField(FIELD_PSTRING, 4);
    const size_t number = t.AddField(FIELD_USHORT, 2);
    // A string laid over the number's two bytes. It must be skipped in conversion, or the number
    // beneath it would change.
    const size_t overlay = t.AddField(FIELD_STRING, 2, t.Field(number).offset, true);
    const size_t group = t.AddField(FIELD_GROUP, 2);
    // Its length byte claims 250 but only two bytes follow, so the conversion has to stop at the
    // end of the field, which is also the end of the record.
    const size_t tail = t.AddField(FIELD_PSTRING, 3);  // the last bytes of the record
    t.Finish(0, {}, ATTR_OEM);
    t.Set(string, {0xE9, 'a', 0xFC});       // é a ü
    t.Set(cstring, {0xE9, 0, 0xE9, 0xE9});  // é, then bytes after the terminator
    t.Set(pstring, {1, 0xE9, 0xE9, 0xE9});  // length 1: é
    t.Set(number, {0xE9, 0xE9});
    t.Set(group, {0xE9, 0xE9});
    t.Set(tail, {250, 0xE9, 0xE9});  // a length byte far beyond the field
    const Bytes program = t.image;

    ConvertRecordStrings(&t.fcb, t.image.data(), 1);
    EXPECT_EQ(t.Get(string), (Bytes{0x82, 'a', 0x81}));
    EXPECT_EQ(t.Get(cstring), (Bytes{0x82, 0, 0xE9, 0xE9}));
    EXPECT_EQ(t.Get(pstring), (Bytes{1, 0x82, 0xE9, 0xE9}));
    EXPECT_EQ(t.Get(number), (Bytes{0xE9, 0xE9}));
    EXPECT_EQ(t.Get(overlay), (Bytes{0xE9, 0xE9}));
    EXPECT_EQ(t.Get(group), (Bytes{0xE9, 0xE9}));
    EXPECT_EQ(t.Get(tail), (Bytes{250, 0x82, 0x82}));
    // The way back restores the image because é and ü exist in both code pages; a character
    // replaced by a best fit would not return.
    ConvertRecordStrings(&t.fcb, t.image.data(), 0);
    EXPECT_EQ(t.image, program);

    // With the OEM flag clear the program's bytes stay as they are.
    t.fcb.attributes = 0;
    ConvertRecordStrings(&t.fcb, t.image.data(), 1);
    EXPECT_EQ(t.image, program);
}

// Each element of an array of strings is a string of its own: every one is
// converted up to its own terminator or by its own length byte. A field whose
// element size does not cut it into its element count converts as one string.
TEST(KeyEncodingTest, ArraysOfStringsConvertEveryElement) {
    KeyTable t;
    const size_t string = t.AddField(FIELD_STRING, 6);
    const size_t cstring = t.AddField(FIELD_CSTRING, 9);
    const size_t pstring = t.AddField(FIELD_PSTRING, 9);
    const size_t uneven = t.AddField(FIELD_CSTRING, 8);
    const size_t pair = t.AddField(FIELD_CSTRING, 4);
    for (size_t field : {string, cstring, pstring}) {
        t.Field(field).elementCount = 3;
        // The sizes 6, 9 and 9 divide evenly into three elements of 2, 3 and 3 bytes.
        t.Field(field).extra.elementSize = t.Field(field).size / 3;
    }
    t.Field(pair).elementCount = 2;
    t.Field(pair).extra.elementSize = 2;
    t.Field(uneven).elementCount = 3;
    t.Field(uneven).extra.elementSize = 3;  // 3 x 3 is not its 8 bytes
    t.Finish(0, {}, ATTR_OEM);
    t.Set(string, {0xE9, 'a', 'b', 0xFC, 0xE9, 0xE9});
    // The elements are E9 0 E9, then x FC 0, then E9 E9 E9. The first stops at its zero and leaves
    // the byte after it alone; the last has no terminator and converts to its end.
    t.Set(cstring, {0xE9, 0, 0xE9, 'x', 0xFC, 0, 0xE9, 0xE9, 0xE9});
    t.Set(pstring, {1, 0xE9, 0xE9, 2, 'x', 0xFC, 5, 0xE9, 0xE9});
    // Taken as one string, this ends at the zero in its fifth byte, so the three bytes after it
    // stay unconverted.
    t.Set(uneven, {'a', 'b', 'c', 0xE9, 0, 0xE9, 0xE9, 0xE9});
    // The second element starts right after the first one's terminator and fills its two bytes, so
    // conversion must neither stop at that zero nor run past the element.
    t.Set(pair, {0xE9, 0, 0xFC, 0xE9});
    const Bytes program = t.image;

    ConvertRecordStrings(&t.fcb, t.image.data(), 1);
    EXPECT_EQ(t.Get(string), (Bytes{0x82, 'a', 'b', 0x81, 0x82, 0x82}));
    EXPECT_EQ(t.Get(cstring), (Bytes{0x82, 0, 0xE9, 'x', 0x81, 0, 0x82, 0x82, 0x82}));
    EXPECT_EQ(t.Get(pstring), (Bytes{1, 0x82, 0xE9, 2, 'x', 0x81, 5, 0x82, 0x82}));
    EXPECT_EQ(t.Get(uneven), (Bytes{'a', 'b', 'c', 0x82, 0, 0xE9, 0xE9, 0xE9}));
    EXPECT_EQ(t.Get(pair), (Bytes{0x82, 0, 0x81, 0x82}));
    ConvertRecordStrings(&t.fcb, t.image.data(), 0);
    EXPECT_EQ(t.image, program);
}

}  // namespace
}  // namespace pwk
