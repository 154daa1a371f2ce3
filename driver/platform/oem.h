// Conversion between the program's character set (ANSI) and the OEM one.
//
// AnsiToOemBuffer and OemToAnsiBuffer keep the number of bytes and may convert
// in place (source == target). On win32 they call the user services
// CharToOemBuffA and OemToCharBuffA, so they follow the system's code pages. On
// Linux they use fixed tables for Windows code page 1252 (ANSI) and code page
// 437 (OEM).
//
// The fixed tables: a character that both code pages hold maps to itself, so
// that every such character survives the round trip (code page 1252 0xE9 "é"
// is 437 0x82 and back); bytes below 0x80 are the same in both. A character
// that the target lacks takes a best fit, chosen so that text stays readable:
//   - an accented letter becomes its base letter, case kept (À -> A, õ -> o,
//     Š -> S, Ÿ -> Y, Œ -> O, Þ -> T, ð -> d, Greek α -> a, Σ -> S);
//   - typographic punctuation becomes its ASCII form (‘ ’ ´ -> ', “ ” „ ¨ -> ",
//     – — ¯ soft hyphen -> -, ‚ ¸ -> ,, … -> ., ‹ › -> < >, † ‡ -> +, ˆ -> ^,
//     ˜ -> ~, ‰ -> %), the bullet the middle dot of the other set;
//   - a box-drawing character becomes |, - or + by its lines, a shade or
//     block #; some other symbols a look-alike (€ -> E, © -> c, ® -> r,
//     ™ -> T, × -> x, ¹ ³ -> 1 3, ⌐ -> ¬, ≤ ≥ ≡ ≈ -> < > = ~, ∞ -> 8, √ -> v,
//     ₧ -> P, ∩ ⁿ -> n);
//   - anything else (¤ § ¶ ¾, ⌠ ⌡, the five bytes 1252 leaves undefined)
//     becomes ?.
// Such characters do not survive a round trip; the table's comment in
// oem.cpp lists every one.
#pragma once

#include <cstdint>

namespace pwk::os {

// Converts length bytes from source (program character set) into target (OEM).
void AnsiToOemBuffer(const char* source, char* target, uint32_t length);
// Converts length bytes from source (OEM) into target (program character set).
void OemToAnsiBuffer(const char* source, char* target, uint32_t length);

// The fixed tables behind the Linux conversions, on both builds (the host's
// default collation is built from them, so that it is the same everywhere):
// 256 bytes each, indexed by the source byte.
const uint8_t* FixedAnsiToOem();
const uint8_t* FixedOemToAnsi();
// The Unicode code point of each of the 256 bytes of code page 1252 (the five
// undefined bytes stand for the control characters of their own value) and of
// code page 437 (0x00..0x1F and 0x7F as control characters).
const uint16_t* AnsiCodePoints();
const uint16_t* OemCodePoints();

}  // namespace pwk::os
