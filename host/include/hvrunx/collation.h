// The host's collation services: the collating sequence of the program's text
// and the key bytes that follow it.
//
// A collation table is 1152 bytes. For a byte b:
//
//   offset  bytes  content
//   0       256    ANSI weights: the collating byte of program-charset byte b
//   256     256    ANSI lower-case map: the lower-case form of b (b itself
//                  when it has none in the set)
//   512     256    ANSI upper-case map: the upper-case form of b
//   768     256    OEM weights: the collating byte of OEM byte b
//   1024    128    ANSI -> OEM map of the bytes 0x80..0xFF (entry b - 0x80);
//                  the bytes below 0x80 are the same in both sets
//
// Each weight table gives 0x00 the weight 0 and every other byte a weight above
// it (padding zeros sort before any text) and gives distinct bytes distinct
// weights, so a case-sensitive key keeps "a" and "A" apart. Because keys keep
// one byte per character, "next to its base letter" means adjacent weights.
//
// The default table (Western European text, code pages 1252 and 437): its
// weights rank the characters of each set in one sequence:
//   1. the zero byte; the control characters, by code;
//   2. space, then no-break space;
//   3. punctuation and symbols, by their Unicode code point;
//   4. digits, each superscript after its digit: 0 1 ¹ 2 ² 3 ³ 4 5 6 7 8 9;
//   5. letters: each base letter, upper case before lower, then its accented
//      forms, each upper case before its lower case:
//        A a ª À à Á á Â â Ã ã Ä ä Å å Æ æ   B b   C c Ç ç   D d Ð ð
//        E e È è É é Ê ê Ë ë   F f ƒ   G g   H h   I i Ì ì Í í Î î Ï ï
//        J j  K k  L l  M m   N n ⁿ Ñ ñ   O o º Ò ò Ó ó Ô ô Õ õ Ö ö Ø ø Œ œ
//        P p  Q q  R r   S s Š š ß   T t Þ þ   U u Ù ù Ú ú Û û Ü ü
//        V v  W w  X x   Y y Ý ý Ÿ ÿ   Z z Ž ž
//      then the Greek letters of code page 437: α Γ δ ε Θ µ π Σ σ τ Φ φ Ω.
// So e < é < f, and after the lower-case map "ÄBC" and "äbc" give one key.
// The case maps pair the letters above (Ÿ with ÿ, Σ with σ, ...); ß, µ, ª,
// º, ⁿ and ƒ have no other case. The ANSI -> OEM map is the fixed code page
// 1252 -> 437 conversion (platform/oem.h), on both builds, so that a table
// orders keys the same way wherever the file is opened.
//
// Like every service these have C linkage and never let an exception out.
#pragma once

#include <stdint.h>

#include "hvrunx/services.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_COLLATION_SIZE 1152
#define HOST_COLLATION_ANSI_WEIGHTS 0
#define HOST_COLLATION_ANSI_LOWER 256
#define HOST_COLLATION_ANSI_UPPER 512
#define HOST_COLLATION_OEM_WEIGHTS 768
#define HOST_COLLATION_ANSI_TO_OEM 1024

// Hol$AccessColSeqInfo flags.
#define HOST_COLSEQ_CURRENT 0 /* the program's current table */
#define HOST_COLSEQ_DEFAULT 1 /* the default table */

// Copies a table into buffer (1152 bytes): the program's current one for flags
// 0, the default one for flags 1. Other flags copy the current table too.
HVRUNX_API void Hol$AccessColSeqInfo(uint8_t* buffer, int32_t flags);

// Rewrites size bytes in place into their collating bytes, by the table's ANSI
// weights (oem 0), or by its ANSI -> OEM map and then its OEM weights (oem
// nonzero: the text is kept in the OEM set, so it collates as OEM text).
// The bytes are program-charset text either way. A null collation means the
// default table. The number of bytes never changes, and the unsigned byte
// order of the output is the collating order of the input.
HVRUNX_API void Hol$isfxconvert(uint8_t* bytes, uint32_t size, int32_t oem, const uint8_t* collation);

// Rewrites size bytes of program-charset text in place into lower case by the
// table's ANSI lower-case map (the default table when collation is null).
HVRUNX_API void Hol$isfxlower(uint8_t* bytes, uint32_t size, const uint8_t* collation);

// The upper-case form, by the program's current table, of the byte c & 0xFF.
HVRUNX_API int32_t Hol$isftoupper(int32_t c);

// Program side (the driver never calls it): makes a copy of the 1152-byte
// table the program's current collation; null restores the default.
HVRUNX_API void HvHost_SetCollation(const uint8_t* table);

#ifdef __cplusplus
}
#endif
