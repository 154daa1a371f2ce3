#include "hvrunx/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/oem.h"

namespace pwk {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes DefaultTable() {
    Bytes table(HOST_COLLATION_SIZE);
    Hol$AccessColSeqInfo(table.data(), HOST_COLSEQ_DEFAULT);
    return table;
}

Bytes Collated(std::string text, int oem, const uint8_t* collation = nullptr) {
    Bytes bytes(text.begin(), text.end());
    Hol$isfxconvert(bytes.data(), static_cast<uint32_t>(bytes.size()), oem, collation);
    return bytes;
}

TEST(CollationTest, WeightTablesRankEveryByteOnce) {
    const Bytes table = DefaultTable();
    for (int set : {HOST_COLLATION_ANSI_WEIGHTS, HOST_COLLATION_OEM_WEIGHTS}) {
        SCOPED_TRACE(set);
        Bytes weights(table.begin() + set, table.begin() + set + 256);
        EXPECT_EQ(weights[0], 0);
        std::sort(weights.begin(), weights.end());
        for (int b = 0; b < 256; ++b) EXPECT_EQ(weights[b], b);
    }
}

// Texts in code page 1252 (¹ À à Ä ä æ Ç ç è é ê ë ñ ö ß ü), in the order the
// default collation gives them, in both character sets; the OEM set leaves
// out the characters it lacks (their best fit is their base character).
TEST(CollationTest, DefaultOrderOfWesternText) {
    const std::vector<std::string> ordered = {
        "",     " ",    "!", "0",    "1", "\xB9", "2",    "9",    "A", "a", "\xC0", "\xE0", "\xC4",
        "\xE4", "\xE6", "B", "b",    "C", "c",    "\xC7", "\xE7", "d", "e", "\xE8", "\xE9", "\xEA",
        "\xEB", "f",    "n", "\xF1", "o", "\xF6", "s",    "\xDF", "t", "u", "\xFC", "z",
    };
    auto inOem = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) {
            const uint8_t b = static_cast<uint8_t>(c);
            return os::FixedOemToAnsi()[os::FixedAnsiToOem()[b]] == b;
        });
    };
    for (int oem : {0, 1}) {
        SCOPED_TRACE(oem);
        std::vector<Bytes> collated;
        for (const std::string& text : ordered)
            if (oem == 0 || inOem(text)) collated.push_back(Collated(text, oem));
        EXPECT_EQ(collated.size(), oem == 0 ? ordered.size() : ordered.size() - 2);
        for (size_t i = 1; i < collated.size(); ++i) EXPECT_LT(collated[i - 1], collated[i]) << i;
    }
    // e < é < f, with the padding of a shorter text first.
    EXPECT_LT(Collated(std::string("e\0", 2), 0), Collated("\xE9\xE9", 0));
    EXPECT_LT(Collated("\xE9z", 0), Collated("fa", 0));
}

TEST(CollationTest, CaseMaps) {
    struct Case {
        uint8_t upper;
        uint8_t lower;
    } pairs[] = {{'A', 'a'},   {'Z', 'z'},   {0xC4, 0xE4}, {0xC9, 0xE9}, {0xDE, 0xFE},
                 {0x8A, 0x9A}, {0x8C, 0x9C}, {0x8E, 0x9E}, {0x9F, 0xFF}};
    for (const Case& c : pairs) {
        uint8_t byte = c.upper;
        Hol$isfxlower(&byte, 1, nullptr);
        EXPECT_EQ(byte, c.lower) << +c.upper;
        EXPECT_EQ(Hol$isftoupper(c.lower), c.upper) << +c.lower;
        EXPECT_EQ(Hol$isftoupper(c.upper), c.upper) << +c.upper;
    }
    // No other case: unchanged both ways.
    for (uint8_t alone : {uint8_t{0xDF}, uint8_t{0xB5}, uint8_t{0xD7}, uint8_t{0xF7}, uint8_t{'1'}}) {
        uint8_t byte = alone;
        Hol$isfxlower(&byte, 1, nullptr);
        EXPECT_EQ(byte, alone);
        EXPECT_EQ(Hol$isftoupper(alone), alone);
    }
}

TEST(CollationTest, ProgramInstallsItsOwnTable) {
    const Bytes standard = DefaultTable();
    Bytes custom = standard;
    // Code order: every byte its own weight.
    for (int b = 0; b < 256; ++b) custom[HOST_COLLATION_ANSI_WEIGHTS + b] = static_cast<uint8_t>(b);
    custom[HOST_COLLATION_ANSI_UPPER + 'q'] = 'X';
    HvHost_SetCollation(custom.data());
    Bytes current(HOST_COLLATION_SIZE);
    Hol$AccessColSeqInfo(current.data(), HOST_COLSEQ_CURRENT);
    EXPECT_EQ(current, custom);
    EXPECT_EQ(Hol$isftoupper('q'), 'X');
    // A null collation is the default table, not the program's.
    EXPECT_EQ(Collated("ab", 0), Collated("ab", 0, standard.data()));
    EXPECT_EQ(Collated("\xE9", 0, custom.data()), (Bytes{0xE9}));
    EXPECT_NE(Collated("\xE9", 0), (Bytes{0xE9}));

    HvHost_SetCollation(nullptr);
    Hol$AccessColSeqInfo(current.data(), HOST_COLSEQ_CURRENT);
    EXPECT_EQ(current, standard);
    EXPECT_EQ(Hol$isftoupper('q'), 'Q');
}

TEST(CollationTest, OemCollationConvertsThroughTheTable) {
    const Bytes table = DefaultTable();
    // é: 1252 0xE9 is 437 0x82; the OEM weight of 0x82 is the collating byte.
    EXPECT_EQ(table[HOST_COLLATION_ANSI_TO_OEM + 0xE9 - 0x80], 0x82);
    EXPECT_EQ(Collated("\xE9", 1), (Bytes{table[HOST_COLLATION_OEM_WEIGHTS + 0x82]}));
    EXPECT_EQ(Collated("e", 1), (Bytes{table[HOST_COLLATION_OEM_WEIGHTS + 'e']}));
}

// Characters that both code pages hold.
struct SharedCharacter {
    uint8_t ansi;
    uint8_t oem;
} const kShared[] = {
    {0xE9, 0x82}, {0xFC, 0x81}, {0xC4, 0x8E}, {0xC9, 0x90}, {0xF1, 0xA4}, {0xDF, 0xE1},
    {0xA3, 0x9C}, {0xA0, 0xFF}, {0xE6, 0x91}, {0xBF, 0xA8}, {0xB0, 0xF8}, {0x83, 0x9F},
};

TEST(OemConversionTest, SharedCharactersMapBothWays) {
    for (const SharedCharacter& c : kShared) {
        char byte = static_cast<char>(c.ansi);
        os::AnsiToOemBuffer(&byte, &byte, 1);
        EXPECT_EQ(static_cast<uint8_t>(byte), c.oem) << +c.ansi;
        os::OemToAnsiBuffer(&byte, &byte, 1);
        EXPECT_EQ(static_cast<uint8_t>(byte), c.ansi) << +c.oem;
        EXPECT_EQ(os::FixedAnsiToOem()[c.ansi], c.oem);
        EXPECT_EQ(os::FixedOemToAnsi()[c.oem], c.ansi);
    }
    const std::string ascii = "Plain ASCII text 0123 ~!";
    std::string converted(ascii.size(), '\0');
    os::AnsiToOemBuffer(ascii.data(), converted.data(), static_cast<uint32_t>(ascii.size()));
    EXPECT_EQ(converted, ascii);
}

// The platform's conversion agrees with the fixed tables for every character
// that survives their round trip (on win32 this checks the tables against the
// system's code pages 1252 and 437).
TEST(OemConversionTest, PlatformAgreesWithFixedTables) {
    for (int b = 0x20; b < 256; ++b) {
        const uint8_t oem = os::FixedAnsiToOem()[b];
        if (os::FixedOemToAnsi()[oem] != b) continue;
        char byte = static_cast<char>(b);
        os::AnsiToOemBuffer(&byte, &byte, 1);
        EXPECT_EQ(static_cast<uint8_t>(byte), oem) << b;
    }
}

TEST(OemConversionTest, BestFitForMissingCharacters) {
    struct Case {
        uint8_t from;
        uint8_t to;
    } toOem[] = {{0xC0, 'A'}, {0xD5, 'O'}, {0xF8, 'o'},  {0x8A, 'S'}, {0x9F, 'Y'}, {0x80, 'E'},
                 {0x93, '"'}, {0x96, '-'}, {0x95, 0xF9}, {0xA7, '?'}, {0x81, '?'}},
      toAnsi[] = {{0xB3, '|'}, {0xCD, '-'}, {0xC5, '+'},  {0xB1, '#'},  {0xE0, 'a'},
                  {0xE4, 'S'}, {0xF2, '>'}, {0xF9, 0xB7}, {0xA9, 0xAC}, {0xF4, '?'}};
    for (const Case& c : toOem) EXPECT_EQ(os::FixedAnsiToOem()[c.from], c.to) << +c.from;
    for (const Case& c : toAnsi) EXPECT_EQ(os::FixedOemToAnsi()[c.from], c.to) << +c.from;
#if !defined(_WIN32)
    // On Linux the conversion is the fixed tables.
    for (int b = 0; b < 256; ++b) {
        char byte = static_cast<char>(b);
        os::AnsiToOemBuffer(&byte, &byte, 1);
        EXPECT_EQ(static_cast<uint8_t>(byte), os::FixedAnsiToOem()[b]);
        byte = static_cast<char>(b);
        os::OemToAnsiBuffer(&byte, &byte, 1);
        EXPECT_EQ(static_cast<uint8_t>(byte), os::FixedOemToAnsi()[b]);
    }
#endif
}

}  // namespace
}  // namespace pwk
