// Heap texts: the NUL-terminated copies that the driver's blocks own.
//
// Every heap text of a Drv_FCB, Drv_KCB, FieldDesc or MemoDesc comes from the C
// heap (malloc), the same heap as the host's _drv_MakeCSTRING copies, so that a
// field may hold either and is always released with FreeHeapText.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace pwk {

// A copy of the host text (text, length): length -1 means NUL-terminated, -2
// means the first byte holds the length and the text follows it, any other
// negative length is an empty text. Null for a null text; throws std::bad_alloc
// when memory runs out.
char* NewHeapText(const char* text, int32_t length);
// A copy of an inline text of at most capacity bytes (it need not be terminated).
char* NewHeapTextBounded(const char* text, size_t capacity);
// The text and length that a host text (text, length) denotes, without copying.
struct TextView {
    const char* text;
    int32_t length;
};
TextView ViewHostText(const char* text, int32_t length);

inline void FreeHeapText(char* text) { std::free(text); }

}  // namespace pwk
