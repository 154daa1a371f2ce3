// Shared by the layout and definition tests: a record tree in memory, raw
// numbers, and a view of a tree's entries as byte strings.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "tables/entry_layout.h"

namespace pwk::test {

using Bytes = std::vector<uint8_t>;
using Raw = std::array<uint8_t, 4>;

inline Raw RawNumber(uint32_t value) {
    Raw raw{};
    NativeToRaw(value, raw.data());
    return raw;
}

inline Bytes KeyOf(const TreeEntry* entry) { return Bytes(entry->Key(), entry->Key() + entry->keyLength); }
inline Bytes ValueOf(const TreeEntry* entry) {
    return Bytes(entry->Value(), entry->Value() + entry->ValueLength());
}

// A file that is never opened on disk: its tree lives in its page cache.
struct MemoryFile : ::testing::Test {
    PwkFile file;
    void SetUp() override { file.EnterWriteMode(); }

    void Insert(OwnedEntry entry) { InsertEntry(file, entry.release()); }

    // Every entry after the empty key, in tree order, as key and value.
    std::vector<std::pair<Bytes, Bytes>> Entries() {
        std::vector<std::pair<Bytes, Bytes>> entries;
        OwnedEntry start(NewEntry(0, 0));
        for (TreeEntry* e = NextEntry(file, start.get()); e != nullptr; e = NextEntry(file, e)) {
            entries.emplace_back(KeyOf(e), ValueOf(e));
        }
        return entries;
    }
};

// The code of the internal error the call raises, or 0 when it raises none.
inline int32_t InternalErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const InternalError& error) {
        return error.code;
    }
    return 0;
}

}  // namespace pwk::test
