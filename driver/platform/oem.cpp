// ANSI <-> OEM conversion: the user services on win32, fixed code page 1252 /
// 437 tables on Linux (oem.h gives the rules of the best fit).
//
// The fixed tables are computed at compile time from the two code pages'
// Unicode assignments and the best-fit list below, so that no byte of them is
// written by hand.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <array>

#include "platform/oem.h"

namespace pwk::os {
namespace {

using CodePage = std::array<uint16_t, 256>;

// The upper halves of the two code pages; the lower halves are ASCII.
constexpr uint16_t kAnsiUpper[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // D0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // F0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // F8
};

constexpr uint16_t kOemUpper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Best fits for characters that one of the code pages lacks: the character
// and the one that stands for it in the other set. A character not listed
// (and not box drawing) becomes '?'.
struct BestFit {
    uint16_t from;
    uint16_t to;
};
constexpr BestFit kBestFits[] = {
    // Letters that lose their accent (code page 437 lacks them).
    {0x00C0, 'A'},
    {0x00C1, 'A'},
    {0x00C2, 'A'},
    {0x00C3, 'A'},
    {0x00C8, 'E'},
    {0x00CA, 'E'},
    {0x00CB, 'E'},
    {0x00CC, 'I'},
    {0x00CD, 'I'},
    {0x00CE, 'I'},
    {0x00CF, 'I'},
    {0x00D0, 'D'},
    {0x00D2, 'O'},
    {0x00D3, 'O'},
    {0x00D4, 'O'},
    {0x00D5, 'O'},
    {0x00D8, 'O'},
    {0x00D9, 'U'},
    {0x00DA, 'U'},
    {0x00DB, 'U'},
    {0x00DD, 'Y'},
    {0x00DE, 'T'},
    {0x00E3, 'a'},
    {0x00F0, 'd'},
    {0x00F5, 'o'},
    {0x00F8, 'o'},
    {0x00FD, 'y'},
    {0x00FE, 't'},
    {0x0152, 'O'},
    {0x0153, 'o'},
    {0x0160, 'S'},
    {0x0161, 's'},
    {0x0178, 'Y'},
    {0x017D, 'Z'},
    {0x017E, 'z'},
    // Greek letters of code page 437 (code page 1252 lacks them; ß and µ it has).
    {0x03B1, 'a'},
    {0x0393, 'G'},
    {0x03C0, 'p'},
    {0x03A3, 'S'},
    {0x03C3, 's'},
    {0x03C4, 't'},
    {0x03A6, 'F'},
    {0x0398, 'T'},
    {0x03A9, 'O'},
    {0x03B4, 'd'},
    {0x03C6, 'f'},
    {0x03B5, 'e'},
    // Punctuation and symbols of code page 1252.
    {0x20AC, 'E'},
    {0x201A, ','},
    {0x201E, '"'},
    {0x2026, '.'},
    {0x2020, '+'},
    {0x2021, '+'},
    {0x02C6, '^'},
    {0x2030, '%'},
    {0x2039, '<'},
    {0x2018, '\''},
    {0x2019, '\''},
    {0x201C, '"'},
    {0x201D, '"'},
    {0x2022, 0x2219},
    {0x2013, '-'},
    {0x2014, '-'},
    {0x02DC, '~'},
    {0x2122, 'T'},
    {0x203A, '>'},
    {0x00A6, '|'},
    {0x00A8, '"'},
    {0x00A9, 'c'},
    {0x00AD, '-'},
    {0x00AE, 'r'},
    {0x00AF, '-'},
    {0x00B3, '3'},
    {0x00B4, '\''},
    {0x00B8, ','},
    {0x00B9, '1'},
    {0x00D7, 'x'},
    // Symbols of code page 437.
    {0x20A7, 'P'},
    {0x2310, 0x00AC},
    {0x221E, '8'},
    {0x2229, 'n'},
    {0x2261, '='},
    {0x2265, '>'},
    {0x2264, '<'},
    {0x2248, '~'},
    {0x2219, 0x00B7},
    {0x221A, 'v'},
    {0x207F, 'n'},
    {0x25A0, '#'},
};

constexpr CodePage MakeCodePage(const uint16_t (&upper)[128]) {
    CodePage page{};
    for (int b = 0; b < 128; ++b) page[b] = static_cast<uint16_t>(b);
    for (int b = 0; b < 128; ++b) page[128 + b] = upper[b];
    return page;
}

constexpr CodePage kAnsi = MakeCodePage(kAnsiUpper);
constexpr CodePage kOem = MakeCodePage(kOemUpper);

constexpr int Find(const CodePage& page, uint16_t codePoint) {
    for (int b = 0; b < 256; ++b)
        if (page[b] == codePoint) return b;
    return -1;
}

// Box drawing (U+2500..U+257F): only vertical lines, only horizontal lines, or
// a corner or junction; shades and blocks (U+2580..U+259F).
constexpr uint16_t BoxFit(uint16_t c) {
    if (c == 0x2502 || c == 0x2551) return '|';
    if (c == 0x2500 || c == 0x2550) return '-';
    if (c >= 0x2500 && c <= 0x257F) return '+';
    if (c >= 0x2580 && c <= 0x259F) return '#';
    return 0;
}

constexpr uint16_t Fit(uint16_t c) {
    for (const BestFit& fit : kBestFits)
        if (fit.from == c) return fit.to;
    return BoxFit(c);
}

constexpr std::array<uint8_t, 256> MakeConversion(const CodePage& from, const CodePage& to) {
    std::array<uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        int target = Find(to, from[b]);
        if (target < 0 && Fit(from[b]) != 0) target = Find(to, Fit(from[b]));
        table[b] = static_cast<uint8_t>(target < 0 ? '?' : target);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kAnsiToOem = MakeConversion(kAnsi, kOem);
constexpr std::array<uint8_t, 256> kOemToAnsi = MakeConversion(kOem, kAnsi);

// Every best fit names a character of the other set, so none falls to '?'
// by a slip in the list above.
constexpr bool FitsResolve() {
    for (const BestFit& fit : kBestFits)
        if (Find(kAnsi, fit.to) < 0 && Find(kOem, fit.to) < 0) return false;
    return true;
}
static_assert(FitsResolve(), "a best fit names a character of neither code page");
static_assert(kAnsiToOem[0xE9] == 0x82 && kOemToAnsi[0x82] == 0xE9, "é in both sets");

[[maybe_unused]] void Convert(const std::array<uint8_t, 256>& table, const char* source, char* target,
                              uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        target[i] = static_cast<char>(table[static_cast<uint8_t>(source[i])]);
}

}  // namespace

#if defined(_WIN32)
void AnsiToOemBuffer(const char* source, char* target, uint32_t length) {
    if (length != 0) ::CharToOemBuffA(source, target, length);
}
void OemToAnsiBuffer(const char* source, char* target, uint32_t length) {
    if (length != 0) ::OemToCharBuffA(source, target, length);
}
#else
void AnsiToOemBuffer(const char* source, char* target, uint32_t length) {
    Convert(kAnsiToOem, source, target, length);
}
void OemToAnsiBuffer(const char* source, char* target, uint32_t length) {
    Convert(kOemToAnsi, source, target, length);
}
#endif

const uint8_t* FixedAnsiToOem() { return kAnsiToOem.data(); }
const uint8_t* FixedOemToAnsi() { return kOemToAnsi.data(); }
const uint16_t* AnsiCodePoints() { return kAnsi.data(); }
const uint16_t* OemCodePoints() { return kOem.data(); }

}  // namespace pwk::os
