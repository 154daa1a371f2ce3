// Checks and walks an arbitrary file image. The input is written as a file,
// then `pwk check`'s walk runs on it, and the engine opens it read-only and
// walks every entry from the first to the last. A damaged image may only end
// in a reported problem or a numbered internal error: no crash, no read outside
// a buffer, no leak, no endless loop (a walk step that does not move to a
// greater key is one).
//
// One more oracle: an image that the check finds sound must be read in full by
// the engine, forward and backward, without an internal error and with as many
// entries as the check counted.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_check.h"
#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"
#include "work_dir.h"

namespace {

// The image written as a file in a directory of its own.
class ImageFile {
public:
    const std::string& Write(const uint8_t* data, size_t size) {
        FILE* out = fopen(path_.c_str(), "wb");
        if (out == nullptr) abort();
        if (size != 0 && fwrite(data, 1, size, out) != size) abort();
        fclose(out);
        return path_;
    }

private:
    pwk::fuzz::WorkDir dir_;
    std::string path_ = dir_.File("image.pwk");
};

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "fuzz_file_image: %s\n", what);
    abort();
}

// Entries a walk may meet in an image of this many bytes: a block of 256
// bytes decodes to at most 65535 entries (the entry count is a u16), and the
// tree has no more pages than the image has blocks.
uint64_t EntryBound(size_t size) { return (size / 256 + 1) * 65536; }

using Key = std::vector<uint8_t>;

Key KeyOf(const pwk::TreeEntry* entry) { return Key(entry->Key(), entry->Key() + entry->keyLength); }

// What the engine's walks met: -1 when the open failed or an internal error
// was raised.
struct EngineWalk {
    int64_t forward = -1;   // entries from the empty key to the last, by NextEntry
    int64_t backward = -1;  // entries from the last down to the empty key, by PreviousEntry
};

// The engine's own roads through the file: open read-only and shared, then
// every entry in key order, then back again. Each step must move to a greater
// (or smaller) key, or a reader going over a damaged page would circle for ever.
EngineWalk WalkWithEngine(const std::string& path, size_t size) {
    EngineWalk walk;
    pwk::PwkFile file;
    try {
        if (file.Open(path.c_str(), 0x100, nullptr) != 0) return walk;
        pwk::FetchRoot(file);
        const uint64_t bound = EntryBound(size);
        const uint8_t emptyKey[1] = {};
        const pwk::TreeEntry* entry = pwk::FindExact(file, emptyKey, 0);
        Key last;
        int64_t count = 0;
        for (; entry != nullptr && static_cast<uint64_t>(count) < bound; ++count) {
            last = KeyOf(entry);
            const pwk::TreeEntry* next = pwk::NextEntry(file, entry);
            if (next != nullptr && pwk::CompareKeys(entry, next) >= 0) Fail("NextEntry did not move forward");
            entry = next;
        }
        if (entry != nullptr) Fail("the forward walk met more entries than the image can hold");
        walk.forward = count;

        // PreviousEntry never gives the empty-key entry: it and the last entry
        // are counted without it (they are one entry in a tree of one).
        count = last.empty() ? 1 : 2;
        Key key = last;
        while (!key.empty() && static_cast<uint64_t>(count) < bound) {
            const pwk::TreeEntry* previous =
                pwk::PreviousEntry(file, key.data(), static_cast<uint32_t>(key.size()));
            if (previous == nullptr) break;
            if (pwk::CompareKeys(previous->Key(), previous->keyLength, key.data(),
                                 static_cast<uint32_t>(key.size())) >= 0) {
                Fail("PreviousEntry did not move backward");
            }
            key = KeyOf(previous);
            ++count;
        }
        if (static_cast<uint64_t>(count) >= bound)
            Fail("the backward walk met more entries than the image can hold");
        walk.backward = count;
        file.Close();
    } catch (const pwk::InternalError&) {
    }
    return walk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ImageFile image;
    const std::string& path = image.Write(data, size);
    const pwk::tool::CheckReport report = pwk::tool::CheckFile(path, nullptr);
    const EngineWalk walk = WalkWithEngine(path, size);
    if (report.Sound() && report.treeWalked) {
        const int64_t counted = report.levels.empty() ? 0 : static_cast<int64_t>(report.levels[0].entries);
        if (walk.forward < 0 || walk.backward < 0)
            Fail("the check finds the image sound, but the engine cannot walk it");
        if (walk.forward != counted || walk.backward != counted)
            Fail("the engine walks other entries than the check counts");
    }
    return 0;
}
