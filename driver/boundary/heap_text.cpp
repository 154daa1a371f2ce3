/*
 * Turns host texts and fixed-size inline texts into malloc-owned, NUL-terminated copies;
 * ViewHostText resolves the length code first, and both copying functions end in CopyBytes.
 */
#include "boundary/heap_text.h"

#include <cstring>
#include <new>

namespace pwk {

namespace {

char* CopyBytes(const char* text, size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) throw std::bad_alloc();
    if (length > 0) std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

TextView ViewHostText(const char* text, int32_t length) {
    if (text == nullptr) return {nullptr, 0};
    if (length == -1) return {text, static_cast<int32_t>(std::strlen(text))};
    // The bytes 3, 'a', 'b', 'c' give text + 1 and length 3. The uint8_t cast keeps lengths of 128
    // to 255 from turning negative where char is signed.
    if (length == -2) return {text + 1, static_cast<uint8_t>(text[0])};
    if (length < 0) return {text, 0};
    return {text, length};
}

char* NewHeapText(const char* text, int32_t length) {
    TextView view = ViewHostText(text, length);
    if (view.text == nullptr) return nullptr;
    return CopyBytes(view.text, static_cast<size_t>(view.length));
}

char* NewHeapTextBounded(const char* text, size_t capacity) {
    if (text == nullptr) return nullptr;
    return CopyBytes(text, strnlen(text, capacity));
}

}  // namespace pwk
