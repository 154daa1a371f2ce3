// The host's string stack and the services that fit strings into buffers.
//
// A pushed string is a (text, length) pair that the stack does not copy: the
// pusher keeps the text alive until the string is popped. Hol$StackHeap gives
// the top string a heap copy of its own, so that the pusher may release its
// text at once. A popped string hands its copy, if it has one, to the
// descriptor (owned = 1); Hol$freestr releases it. Heap texts are malloc'd, so
// that the driver and the host may free them on either side.
#include <cstring>

#include "host_process.h"

using namespace hvrunx;

namespace {

// Fits length bytes of text into a buffer of size bytes: as many bytes as fit,
// then spaces to the end.
void Fit(void* buffer, uint32_t size, const char* text, uint32_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t copied = length < size ? length : size;
    if (copied > 0) std::memcpy(out, text, copied);
    if (size > copied) std::memset(out + copied, ' ', size - copied);
}

// The length of a text by the host's length convention: -1 NUL-terminated,
// -2 the first byte holds the length (the text follows it). Other negative
// lengths describe no text. Returns false for no text.
bool Measure(const char*& text, int32_t& length) {
    if (text == nullptr) return false;
    if (length == -1) {
        length = static_cast<int32_t>(std::strlen(text));
    } else if (length == -2) {
        length = static_cast<uint8_t>(text[0]);
        ++text;
    } else if (length < 0) {
        return false;
    }
    return true;
}

StackEntry Pop() {
    auto& stack = Process().stack;
    if (stack.empty()) return {kEmptyText, 0, nullptr};
    StackEntry top = stack.back();
    stack.pop_back();
    return top;
}

}  // namespace

extern "C" HVRUNX_API void Hol$PopTemp(HostString* out) {
    Guarded([&] {
        StackEntry top = Pop();
        if (out == nullptr) {
            std::free(top.heap);
            return;
        }
        out->text = top.text;
        out->length = top.length;
        out->owned = top.heap != nullptr ? 1 : 0;
    });
}

// A null text pushes an empty string; a length of -1 or -2 is measured as
// _drv_MakeCSTRING does, other negative lengths give an empty string.
extern "C" HVRUNX_API void Hol$PushString(const char* text, int32_t length) {
    Guarded([&] {
        if (!Measure(text, length)) {
            text = kEmptyText;
            length = 0;
        }
        Process().stack.push_back({text, length, nullptr});
    });
}

extern "C" HVRUNX_API void Hol$PushCString(const char* text) { Hol$PushString(text, -1); }

extern "C" HVRUNX_API void Hol$StackHeap(void) {
    Guarded([] {
        auto& stack = Process().stack;
        if (stack.empty() || stack.back().heap != nullptr) return;
        StackEntry& top = stack.back();
        // One byte more, so that the copy is also NUL-terminated.
        char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(top.length) + 1));
        if (copy == nullptr) return;
        if (top.length > 0) std::memcpy(copy, top.text, static_cast<size_t>(top.length));
        copy[top.length] = 0;
        top.text = copy;
        top.heap = copy;
    });
}

extern "C" HVRUNX_API void Hol$freestr(HostString* string) {
    Guarded([&] {
        if (string == nullptr) return;
        if (string->owned) std::free(const_cast<char*>(string->text));
        string->text = kEmptyText;
        string->length = 0;
        string->owned = 0;
    });
}

extern "C" HVRUNX_API void Hol$PopString(void* buffer, uint32_t size) {
    Guarded([&] {
        StackEntry top = Pop();
        if (buffer != nullptr) Fit(buffer, size, top.text, static_cast<uint32_t>(top.length));
        std::free(top.heap);
    });
}

// Fill codes without text: 0 spaces, -1 the lowest byte 0x00, 1 the highest
// byte 0xFF, any other code that byte value (its low 8 bits).
extern "C" HVRUNX_API void Hol$storestr(void* buffer, uint32_t size, const char* text, int32_t fill) {
    Guarded([&] {
        if (buffer == nullptr) return;
        if (text != nullptr) {
            Fit(buffer, size, text, static_cast<uint32_t>(std::strlen(text)));
            return;
        }
        int byte;
        switch (fill) {
            case 0:
                byte = ' ';
                break;
            case -1:
                byte = 0x00;
                break;
            case 1:
                byte = 0xFF;
                break;
            default:
                byte = fill & 0xFF;
                break;
        }
        std::memset(buffer, byte, size);
    });
}

// Lengths follow the host's convention (see Measure): -1 NUL-terminated, -2
// a leading length byte; null text or another negative length gives null.
extern "C" HVRUNX_API char* _drv_MakeCSTRING(const char* text, int32_t length) {
    return Guarded(static_cast<char*>(nullptr), [&]() -> char* {
        if (!Measure(text, length)) return nullptr;
        char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        if (copy == nullptr) return nullptr;
        if (length > 0) std::memcpy(copy, text, static_cast<size_t>(length));
        copy[length] = 0;
        return copy;
    });
}

extern "C" HVRUNX_API uint32_t HvHost_StackDepth(void) {
    return Guarded(0u, [] { return static_cast<uint32_t>(Process().stack.size()); });
}
