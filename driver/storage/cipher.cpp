// The file cipher: every 64-byte unit of an enciphered file is 16 little-endian
// words mixed with a 64-byte key derived from the password. The unit format,
// the key derivation and the permutation below are part of the file format:
// a file written by one version must read with every other, so none of them
// may ever change.
//
// One encipher step i mixes the words B[i] and B[j], j = K[i] & 15: the bits
// set in K[i] are swapped between the two words, then K[i] is added to both.
// Deciphering runs the steps backwards, subtracting first and swapping back;
// a step with j = i reduces to adding (or subtracting) K[i].
#include <cstring>

#include "storage/os_file.h"

namespace pwk {
namespace {

// Key byte n of the password walk is stored at key position
// kKeyPermutation[n] (n * 29 + 7 modulo 64). Part of the file format: never
// change it.
constexpr uint8_t kKeyPermutation[64] = {
    7,  36, 1,  30, 59, 24, 53, 18, 47, 12, 41, 6,  35, 0,  29, 58,  //
    23, 52, 17, 46, 11, 40, 5,  34, 63, 28, 57, 22, 51, 16, 45, 10,  //
    39, 4,  33, 62, 27, 56, 21, 50, 15, 44, 9,  38, 3,  32, 61, 26,  //
    55, 20, 49, 14, 43, 8,  37, 2,  31, 60, 25, 54, 19, 48, 13, 42,  //
};

void LoadWords(const uint8_t bytes[64], uint32_t words[16]) {
    for (int i = 0; i < 16; ++i) {
        words[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
                   uint32_t{bytes[4 * i + 2]} << 16 | uint32_t{bytes[4 * i + 3]} << 24;
    }
}

void StoreWords(const uint32_t words[16], uint8_t bytes[64]) {
    for (int i = 0; i < 16; ++i) {
        bytes[4 * i] = static_cast<uint8_t>(words[i]);
        bytes[4 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        bytes[4 * i + 2] = static_cast<uint8_t>(words[i] >> 16);
        bytes[4 * i + 3] = static_cast<uint8_t>(words[i] >> 24);
    }
}

// key may be block itself (the key derivation): each step reads key[i] as it
// starts, seeing the words that earlier steps changed.
void EncipherWords(uint32_t block[16], const uint32_t* key) {
    for (int i = 0; i < 16; ++i) {
        const uint32_t k = key[i];
        const int j = static_cast<int>(k & 15);
        const uint32_t a = block[i];
        const uint32_t b = block[j];
        block[j] = ((b & k) | (a & ~k)) + k;
        block[i] = ((a & k) | (b & ~k)) + k;
    }
}

void DecipherWords(uint32_t block[16], const uint32_t key[16]) {
    for (int i = 15; i >= 0; --i) {
        const uint32_t k = key[i];
        const int j = static_cast<int>(k & 15);
        const uint32_t a = block[i] - k;
        const uint32_t b = block[j] - k;
        block[i] = (a & k) | (b & ~k);
        block[j] = (b & k) | (a & ~k);
    }
}

}  // namespace

void EncipherUnit(uint8_t unit[64], const uint32_t key[16]) {
    uint32_t words[16];
    LoadWords(unit, words);
    EncipherWords(words, key);
    StoreWords(words, unit);
}

void DecipherUnit(uint8_t unit[64], const uint32_t key[16]) {
    uint32_t words[16];
    LoadWords(unit, words);
    DecipherWords(words, key);
    StoreWords(words, unit);
}

void DeriveCipherKey(const char* password, uint32_t key[16]) {
    const auto* start = reinterpret_cast<const uint8_t*>(password);
    const uint8_t* walk = start;
    uint8_t bytes[64];
    // The walk takes the password with its terminating zero, repeated, from
    // its second byte on.
    for (int n = 0; n < 64; ++n) {
        walk = *walk != 0 ? walk + 1 : start;
        bytes[kKeyPermutation[n]] = static_cast<uint8_t>(*walk + n);
    }
    LoadWords(bytes, key);
    EncipherWords(key, key);
    EncipherWords(key, key);
}

}  // namespace pwk
