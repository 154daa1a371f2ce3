// Helpers for the storage engine's tests: opening files, a std::map model of
// the tree's contents, and a checker that walks a whole record tree and
// verifies every invariant the engine promises.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/allocation.h"
#include "storage/commit.h"
#include "storage/internal_error.h"
#include "storage/page_cache.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/savepoint.h"

namespace engine_test {

using Bytes = std::vector<uint8_t>;
using Model = std::map<Bytes, Bytes>;

// Direct opens, read and write, without or with sharing.
constexpr uint32_t kSharedMode = 0x102;
constexpr uint32_t kExclusiveMode = 0x112;

inline Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The internal error an action raises, 0 when it raises none.
inline int32_t InternalErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const pwk::InternalError& error) {
        return error.code;
    }
    return 0;
}

// Opens a file and ends the operation the open began.
inline std::unique_ptr<pwk::PwkFile> OpenFile(const std::string& name, uint32_t mode = kSharedMode) {
    auto file = std::make_unique<pwk::PwkFile>();
    uint32_t error = file->Open(name.c_str(), mode, nullptr);
    EXPECT_EQ(error, 0u) << name;
    file->EndOperation();
    return file;
}

inline pwk::TreeEntry* MakeEntry(const Bytes& key, const Bytes& value) {
    return pwk::NewEntry(key.data(), static_cast<uint32_t>(key.size()), value.data(),
                         static_cast<uint32_t>(value.size()));
}

inline pwk::TreeEntry* Find(pwk::PwkFile& file, const Bytes& key) {
    return pwk::FindExact(file, key.data(), static_cast<uint32_t>(key.size()));
}

// Inserts or replaces (write mode).
inline void Put(pwk::PwkFile& file, const Bytes& key, const Bytes& value) {
    pwk::DeleteEntry(file, Find(file, key));
    pwk::InsertEntry(file, MakeEntry(key, value));
}

inline void Erase(pwk::PwkFile& file, const Bytes& key) { pwk::DeleteEntry(file, Find(file, key)); }

// Every entry but the empty key, walked in key order with NextEntry.
inline Model ReadAll(pwk::PwkFile& file) {
    Model model;
    const pwk::TreeEntry* entry = pwk::FindExact(file, nullptr, 0);
    EXPECT_NE(entry, nullptr) << "the empty-key entry is missing";
    while (entry != nullptr) {
        entry = pwk::NextEntry(file, entry);
        if (entry == nullptr) break;
        model.emplace(Bytes(entry->Key(), entry->Key() + entry->keyLength),
                      Bytes(entry->Value(), entry->Value() + entry->ValueLength()));
    }
    return model;
}

// A random key of 1 to maxLength bytes from a small alphabet (so that keys
// share prefixes), and a value of the given length.
inline Bytes RandomKey(std::mt19937& random, int maxLength = 12) {
    Bytes key(std::uniform_int_distribution<int>(1, maxLength)(random));
    for (uint8_t& b : key) b = static_cast<uint8_t>(std::uniform_int_distribution<int>('a', 'h')(random));
    return key;
}
inline Bytes RandomValue(std::mt19937& random, size_t length) {
    Bytes value(length);
    for (uint8_t& b : value) b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 3)(random));
    return value;
}

struct TreeShape {
    int levels = 0;
    std::vector<int32_t> pages;   // every page, the root first
    std::vector<int32_t> leaves;  // in key order
};

// Walks the whole tree and checks: levels fall by one per step; each upper
// entry is a key-only separator equal to its child's first key; keys rise
// strictly across the whole tree and the first is the empty key; each page's
// entry tree has correct subtree sizes and parent links; each size estimate
// equals the one recomputed from the entries; no page exceeds a split
// threshold. Returns the entries (without the empty key) in *contents.
TreeShape CheckTree(pwk::PwkFile& file, Model* contents);

// After a commit: every page's block lies in the region of its class, the
// blocks of each region are all in use, and Compact left no gap of one block
// of class 2 or more below a region (none at all below a one-block region).
void CheckRegions(pwk::PwkFile& file, const TreeShape& shape);

// The whole file as bytes.
Bytes ReadFileBytes(const std::string& name);
void WriteFileBytes(const std::string& name, const Bytes& bytes);

}  // namespace engine_test
