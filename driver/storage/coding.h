// Fixed-width and base-128 encodings, written once for every on-disk structure.
//
// Numbers in headers, pages and values are little-endian; numbers in keys are
// big-endian, so that byte order is numeric order. Loads and stores go through
// single bytes, so they need no alignment and behave alike on every build.
//
// Base-128 counts (the run-length compression of page entry areas): 7 bits a
// byte, lowest first, bit 7 set when another byte follows; 300 is AC 02. A count
// of a 32-bit value takes at most 5 bytes; a reader refuses a longer one.
#pragma once

#include <cstdint>

namespace pwk {

inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t LoadBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
// Eight bytes as one number in their own order: comparing two such loads
// compares the bytes as memcmp does.
inline uint64_t LoadBE64(const uint8_t* p) {
    return (static_cast<uint64_t>(LoadBE32(p)) << 32) | LoadBE32(p + 4);
}

inline void StoreLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr int kMaxBase128Length = 5;

// Writes v as a base-128 count at p (room for kMaxBase128Length bytes) and
// returns the number of bytes written.
inline int StoreBase128(uint8_t* p, uint32_t v) {
    int n = 0;
    while (v >= 0x80) {
        p[n++] = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    p[n++] = static_cast<uint8_t>(v);
    return n;
}

// The number of bytes StoreBase128 writes for v.
inline int Base128Length(uint32_t v) {
    int n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Reads a base-128 count from [p, limit). Returns the position after it, or
// null when the input ends inside the count or the count runs longer than
// kMaxBase128Length bytes. Five bytes carry up to 35 bits, hence the 64-bit
// value: callers compare it with what they can accept.
inline const uint8_t* LoadBase128(const uint8_t* p, const uint8_t* limit, uint64_t* v) {
    uint64_t value = 0;
    for (int i = 0; i < kMaxBase128Length; ++i) {
        if (p == limit) return nullptr;
        uint8_t byte = *p++;
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            *v = value;
            return p;
        }
    }
    return nullptr;
}

}  // namespace pwk
