/*
 * Converts text between the encoding used outside (UTF-8 or code page 1252) and the code page 1252
 * bytes that tables hold. Incoming values go through TextFromOutside, which decodes them, maps
 * each code point to its byte and, for an OEM table, tests that the bytes survive the OEM set;
 * outgoing bytes go through TextToOutside. Both follow one setting shared by the whole process, so
 * SetOutsideEncoding has to run before the first value is converted. ParseEncoding only turns the
 * option into a value and does not apply it.
 */
#include "text_encoding.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "blocks/control_blocks.h"
#include "platform/oem.h"

namespace pwk::tool {
namespace {

std::string CodePointName(uint32_t codePoint) {
    char text[16];
    snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(codePoint));
    return text;
}

// Three bytes are the longest form needed, because the callers pass 16-bit entries of
// os::AnsiCodePoints(). U+20AC, for example, becomes E2 82 AC.
void AppendUtf8(uint32_t codePoint, std::string* text) {
    if (codePoint < 0x80) {
        text->push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        text->push_back(static_cast<char>(0xC0 | codePoint >> 6));
        text->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        text->push_back(static_cast<char>(0xE0 | codePoint >> 12));
        text->push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
        text->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// The code point at `at` and the bytes it takes; 0 bytes when the text is
// not well-formed UTF-8 there (overlong forms and surrogates included).
size_t NextCodePoint(const std::string& text, size_t at, uint32_t* codePoint) {
    const uint8_t first = static_cast<uint8_t>(text[at]);
    if (first < 0x80) {
        *codePoint = first;
        return 1;
    }
    // A continuation byte (0x80 to 0xBF) cannot start a character and gets length 0. A first byte
    // above 0xF4 would lead past U+10FFFF, and the size test keeps the loop below from reading
    // beyond a sequence cut off at the end.
    size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
    if (length == 0 || first > 0xF4 || at + length > text.size()) return 0;
    // The shift drops the length marker: it leaves 5 payload bits for two bytes (0x1F), 4 for
    // three and 3 for four.
    uint32_t value = first & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = static_cast<uint8_t>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        value = value << 6 | (next & 0x3F);
    }
    // Indexed by length: the first code point that needs that many bytes. C0 80 decodes to 0,
    // which is below 0x80, so it is refused as overlong.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *codePoint = value;
    return length;
}

}  // namespace

bool ParseEncoding(const Arguments& parsed, OutsideEncoding* encoding, std::string* problem) {
    const std::string name = parsed.Value("encoding", "utf8");
    if (name == "utf8" || name == "utf-8") {
        *encoding = OutsideEncoding::kUtf8;
    } else if (name == "cp1252") {
        *encoding = OutsideEncoding::kCp1252;
    } else {
        *problem = "the encoding is utf8 or cp1252";
        return false;
    }
    return true;
}

std::string Cp1252ToUtf8(const std::string& bytes) {
    const uint16_t* codePoints = os::AnsiCodePoints();
    std::string text;
    text.reserve(bytes.size());
    // The cast to uint8_t matters where char is signed: byte 0xE9 would otherwise be a negative
    // index.
    for (const char byte : bytes) AppendUtf8(codePoints[static_cast<uint8_t>(byte)], &text);
    return text;
}

bool Utf8ToCp1252(const std::string& text, std::string* bytes, std::string* problem) {
    // The byte of each code point, -1 where code page 1252 has none.
    static const std::vector<int16_t> byteOf = [] {
        // Built once, on the first call, by inverting the driver's table. The entries are int16_t
        // because they must hold -1 as well as 0 to 255.
        std::vector<int16_t> table(0x10000, -1);
        for (int b = 0; b < 256; ++b) table[os::AnsiCodePoints()[b]] = static_cast<int16_t>(b);
        return table;
    }();
    // The two strings must be different objects, since this would empty the input. After a failure
    // the output still holds the part converted so far.
    bytes->clear();
    bytes->reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t codePoint = 0;
        const size_t length = NextCodePoint(text, at, &codePoint);
        if (length == 0) {
            char byte[8];
            snprintf(byte, sizeof byte, "0x%02X", static_cast<uint8_t>(text[at]));
            *problem = "not UTF-8 (byte " + std::string(byte) + " at byte " + std::to_string(at + 1) +
                       "); --encoding cp1252 takes the bytes as they are";
            return false;
        }
        // Code points above 0xFFFF lie outside the table, so the range is tested before the
        // lookup.
        const int found = codePoint <= 0xFFFF ? byteOf[codePoint] : -1;
        if (found < 0) {
            *problem = "'" + text.substr(at, length) + "' (" + CodePointName(codePoint) +
                       ") is not a character of code page 1252";
            return false;
        }
        bytes->push_back(static_cast<char>(found));
        at += length;
    }
    return true;
}

bool FitsOemSet(const std::string& bytes, std::string* problem) {
    for (const char byte : bytes) {
        char oem = 0;
        char back = 0;
        // Each byte makes the round trip alone, so the first one that changes can be named in the
        // message.
        os::AnsiToOemBuffer(&byte, &oem, 1);
        os::OemToAnsiBuffer(&oem, &back, 1);
        if (back != byte) {
            *problem = "'" + Cp1252ToUtf8(std::string(1, byte)) + "' (" +
                       CodePointName(os::AnsiCodePoints()[static_cast<uint8_t>(byte)]) +
                       ") is not a character of the table's OEM character set";
            return false;
        }
    }
    return true;
}

namespace {
OutsideEncoding outsideEncoding = OutsideEncoding::kUtf8;
}

void SetOutsideEncoding(OutsideEncoding encoding) { outsideEncoding = encoding; }
OutsideEncoding CurrentOutsideEncoding() { return outsideEncoding; }

bool IsTextColumn(const TableLayout& layout, const Column& column) {
    // A negative field number marks a memo column, and only then is column.memo used as an index.
    if (column.field < 0) return !layout.memos[column.memo].IsBlob();
    const uint8_t type = layout.fields[column.field].type;
    return type == FIELD_STRING || type == FIELD_CSTRING || type == FIELD_PSTRING;
}

bool TextFromOutside(const TableLayout& layout, const Column& column, const std::string& value,
                     std::string* bytes, std::string* problem) {
    // Collects the bare reason, so that the column name can be put in front of it. The conversion
    // to code page 1252 comes first because FitsOemSet expects those bytes.
    std::string why;
    if (outsideEncoding == OutsideEncoding::kCp1252) {
        *bytes = value;
    } else if (!Utf8ToCp1252(value, bytes, &why)) {
        *problem = column.name + ": " + why;
        return false;
    }
    // The driver stores the strings and memos of an OEM table in the OEM set,
    // except the raw memos, whose bytes it keeps as they are.
    const bool converted = column.field >= 0 || (layout.memos[column.memo].flags & MEMO_RAW) == 0;
    if (layout.oem && converted && !FitsOemSet(*bytes, &why)) {
        *problem = column.name + ": " + why;
        return false;
    }
    return true;
}

std::string TextToOutside(const std::string& bytes) {
    return outsideEncoding == OutsideEncoding::kCp1252 ? bytes : Cp1252ToUtf8(bytes);
}

}  // namespace pwk::tool
