// Checks and walks an arbitrary file image. The input is written as a file,
// then `pwk check`'s walk runs on it, and the engine opens it read-only and
// walks every entry from the first to the last. A damaged image may only end
// in a reported problem or a numbered internal error: no crash, no read outside
// a buffer, no leak, no endless loop.
//
// One more oracle: an image that the check finds sound must be read in full by
// the engine, without an internal error and with as many entries as the check
// counted.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_check.h"
#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"

namespace {

// A directory of its own, made unpredictably, removed at exit.
class ImageFile {
public:
    ImageFile() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/pwk-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) abort();
        dir_ = pattern;
        path_ = dir_ + "/image.pwk";
    }
    ~ImageFile() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::string& Write(const uint8_t* data, size_t size) {
        FILE* out = fopen(path_.c_str(), "wb");
        if (out == nullptr) abort();
        if (size != 0 && fwrite(data, 1, size, out) != size) abort();
        fclose(out);
        return path_;
    }

private:
    std::string dir_;
    std::string path_;
};

// Entries a walk may meet in an image of this many bytes: a block of 256
// bytes decodes to at most 65535 entries (the entry count is a u16), and the
// tree has no more pages than the image has blocks.
uint64_t EntryBound(size_t size) { return (size / 256 + 1) * 65536; }

// The engine's own road through the file: open read-only and shared, then
// every entry in key order. Returns the entries walked, or -1 when the open
// failed or an internal error was raised.
int64_t WalkWithEngine(const std::string& path, size_t size) {
    pwk::PwkFile file;
    try {
        if (file.Open(path.c_str(), 0x100, nullptr) != 0) return -1;
        pwk::FetchRoot(file);
        const uint8_t emptyKey[1] = {};
        const pwk::TreeEntry* entry = pwk::FindExact(file, emptyKey, 0);
        int64_t count = 0;
        const uint64_t bound = EntryBound(size);
        while (entry != nullptr && static_cast<uint64_t>(count) < bound) {
            ++count;
            entry = pwk::NextEntry(file, entry);
        }
        if (entry != nullptr) abort();  // more entries than the image can hold: the walk loops
        file.Close();
        return count;
    } catch (const pwk::InternalError&) {
        return -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ImageFile image;
    const std::string& path = image.Write(data, size);
    const pwk::tool::CheckReport report = pwk::tool::CheckFile(path, nullptr);
    const int64_t walked = WalkWithEngine(path, size);
    if (report.Sound() && report.treeWalked) {
        const uint64_t counted = report.levels.empty() ? 0 : report.levels[0].entries;
        if (walked < 0 || static_cast<uint64_t>(walked) != counted) abort();
    }
    return 0;
}
