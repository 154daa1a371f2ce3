// Collation services: the default 1152-byte table (layout and sequence in
// hvrunx/collation.h), the program's current table, and the in-place
// rewrites that key encoding relies on.
//
// The default table is derived, not written out: each set's weights rank its
// 256 characters (by their Unicode code points) in the sequence that
// CollationKey gives, and the case maps pair each character with its other
// case inside the same set.
#include "hvrunx/collation.h"

#include <array>
#include <cstring>

#include "platform/oem.h"

namespace {

using Table = std::array<uint8_t, HOST_COLLATION_SIZE>;

// The digits and letters in collating order (hvrunx/collation.h).
constexpr char16_t kDigits[] = u"01¹2²3³456789";
constexpr char16_t kLetters[] =
    u"AaªÀàÁáÂâÃãÄäÅåÆæBbCcÇçDdÐðEeÈèÉéÊêËëFfƒGgHhIiÌìÍíÎîÏïJjKkLlMmNnⁿÑñ"
    u"OoºÒòÓóÔôÕõÖöØøŒœPpQqRrSsŠšßTtÞþUuÙùÚúÛûÜüVvWwXxYyÝýŸÿZzŽž"
    u"αΓδεΘµπΣστΦφΩ";

template <size_t N>
int IndexIn(const char16_t (&sequence)[N], uint16_t c) {
    for (size_t i = 0; i + 1 < N; ++i)
        if (sequence[i] == c) return static_cast<int>(i);
    return -1;
}

// The character's place in the collating sequence: its group in the high half,
// its rank inside the group in the low half. Distinct characters get distinct
// keys.
uint32_t CollationKey(uint16_t c) {
    enum : uint32_t { kZero, kControl, kSpace, kSymbol, kDigit, kLetter };
    if (c == 0) return kZero << 16;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return kControl << 16 | c;
    if (c == 0x20) return kSpace << 16;
    if (c == 0xA0) return kSpace << 16 | 1;
    if (const int digit = IndexIn(kDigits, c); digit >= 0) return kDigit << 16 | digit;
    if (const int letter = IndexIn(kLetters, c); letter >= 0) return kLetter << 16 | letter;
    return kSymbol << 16 | c;
}

uint16_t LowerCase(uint16_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    if (c == 0x0152 || c == 0x0160 || c == 0x017D) return c + 1;     // Œ Š Ž
    if (c == 0x0178) return 0x00FF;                                  // Ÿ
    if (c >= 0x0391 && c <= 0x03A9 && c != 0x03A2) return c + 0x20;  // Greek
    return c;
}

uint16_t UpperCase(uint16_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
    if (c == 0x0153 || c == 0x0161 || c == 0x017E) return c - 1;     // œ š ž
    if (c == 0x00FF) return 0x0178;                                  // ÿ
    if (c >= 0x03B1 && c <= 0x03C9 && c != 0x03C2) return c - 0x20;  // Greek
    return c;
}

void FillWeights(uint8_t* weights, const uint16_t* codePoints) {
    for (int b = 0; b < 256; ++b) {
        const uint32_t key = CollationKey(codePoints[b]);
        int rank = 0;
        for (int other = 0; other < 256; ++other)
            if (CollationKey(codePoints[other]) < key) ++rank;
        weights[b] = static_cast<uint8_t>(rank);
    }
}

// Maps each byte to the byte of the same set whose character is
// caseOf(its character), or to itself when the set has none.
void FillCaseMap(uint8_t* map, const uint16_t* codePoints, uint16_t (*caseOf)(uint16_t)) {
    for (int b = 0; b < 256; ++b) {
        map[b] = static_cast<uint8_t>(b);
        const uint16_t target = caseOf(codePoints[b]);
        if (target == codePoints[b]) continue;
        for (int other = 0; other < 256; ++other)
            if (codePoints[other] == target) map[b] = static_cast<uint8_t>(other);
    }
}

Table BuildDefault() {
    Table table{};
    const uint16_t* ansi = pwk::os::AnsiCodePoints();
    FillWeights(table.data() + HOST_COLLATION_ANSI_WEIGHTS, ansi);
    FillCaseMap(table.data() + HOST_COLLATION_ANSI_LOWER, ansi, LowerCase);
    FillCaseMap(table.data() + HOST_COLLATION_ANSI_UPPER, ansi, UpperCase);
    FillWeights(table.data() + HOST_COLLATION_OEM_WEIGHTS, pwk::os::OemCodePoints());
    std::memcpy(table.data() + HOST_COLLATION_ANSI_TO_OEM, pwk::os::FixedAnsiToOem() + 0x80, 0x80);
    return table;
}

const Table& DefaultTable() {
    static const Table table = BuildDefault();
    return table;
}

// The program's current table: the default until a program installs another.
Table& CurrentTable() {
    static Table table = DefaultTable();
    return table;
}

const uint8_t* TableOrDefault(const uint8_t* collation) {
    return collation != nullptr ? collation : DefaultTable().data();
}

}  // namespace

extern "C" {

HVRUNX_API void Hol$AccessColSeqInfo(uint8_t* buffer, int32_t flags) {
    if (buffer == nullptr) return;
    const Table& source = flags == HOST_COLSEQ_DEFAULT ? DefaultTable() : CurrentTable();
    std::memcpy(buffer, source.data(), source.size());
}

HVRUNX_API void Hol$isfxconvert(uint8_t* bytes, uint32_t size, int32_t oem, const uint8_t* collation) {
    const uint8_t* table = TableOrDefault(collation);
    if (oem != 0) {
        const uint8_t* toOem = table + HOST_COLLATION_ANSI_TO_OEM;
        const uint8_t* weights = table + HOST_COLLATION_OEM_WEIGHTS;
        for (uint32_t i = 0; i < size; ++i)
            bytes[i] = weights[bytes[i] < 0x80 ? bytes[i] : toOem[bytes[i] - 0x80]];
    } else {
        const uint8_t* weights = table + HOST_COLLATION_ANSI_WEIGHTS;
        for (uint32_t i = 0; i < size; ++i) bytes[i] = weights[bytes[i]];
    }
}

HVRUNX_API void Hol$isfxlower(uint8_t* bytes, uint32_t size, const uint8_t* collation) {
    const uint8_t* lower = TableOrDefault(collation) + HOST_COLLATION_ANSI_LOWER;
    for (uint32_t i = 0; i < size; ++i) bytes[i] = lower[bytes[i]];
}

HVRUNX_API int32_t Hol$isftoupper(int32_t c) {
    return CurrentTable()[HOST_COLLATION_ANSI_UPPER + (c & 0xFF)];
}

HVRUNX_API void HvHost_SetCollation(const uint8_t* table) {
    if (table != nullptr)
        std::memcpy(CurrentTable().data(), table, HOST_COLLATION_SIZE);
    else
        CurrentTable() = DefaultTable();
}

}  // extern "C"
